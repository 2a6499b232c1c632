#pragma once
// What both servers do alike around a ReconfigureDevice call: how the metrics see it, and the
// statuses of a call that did not get to run.
#include <grpcpp/support/status.h>

#include <chrono>

#include "v1/call_observer.h"
#include "v1/decision.h"

namespace veldra::v1 {

// One ReconfigureDevice call as the metrics see it: in flight from its arrival to its answer.
// Without metrics nothing is done, not even reading the clock.
class CallRecord {
 public:
  explicit CallRecord(CallObserver* metrics) : metrics_(metrics) {
    if (metrics_ == nullptr) return;
    started_ = std::chrono::steady_clock::now();
    metrics_->reconfigure_started();
  }
  void succeeded(Decision decision) const {
    if (metrics_ != nullptr) metrics_->reconfigure_succeeded(decision, std::chrono::steady_clock::now() - started_);
  }
  void failed(const grpc::Status& status) const {
    if (metrics_ != nullptr)
      metrics_->reconfigure_failed(status.error_code(), std::chrono::steady_clock::now() - started_);
  }

 private:
  CallObserver* metrics_;
  std::chrono::steady_clock::time_point started_;
};

// A call cut by the drain, waiting or in progress.
inline grpc::Status shutting_down() {
  return {grpc::StatusCode::CANCELLED, "Call cancelled: the service is shutting down"};
}

inline grpc::Status too_many_waiting() { return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls waiting"}; }

inline grpc::Status cancelled_while_waiting() {
  return {grpc::StatusCode::CANCELLED, "Call cancelled while waiting for its turn"};
}

}  // namespace veldra::v1
