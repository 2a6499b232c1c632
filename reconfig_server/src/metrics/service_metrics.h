#pragma once
// The service's metrics, registered once at start-up with every label combination they can take,
// so that recording is a pointer dereference and atomic updates, never a lookup nor a lock:
// counters and gauges are prometheus-cpp's (a compare-and-swap on an atomic double), histograms
// our own (an atomic count per bucket and an atomic sum, see atomic_histogram.h), as
// prometheus-cpp's Histogram locks a mutex on every observation.
// Nothing of a call's content (no device id) becomes a label.
#include <grpcpp/support/status.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "grpc_status/status_text.h"
#include "redis/notice_outcome.h"
#include "store/store_call_observer.h"
#include "v1/call_observer.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

namespace veldra::metrics {

class AtomicHistogram;

// Hears the calls, their store calls and their notices through the observer interfaces those
// report to; depends on nothing above them.
class ServiceMetrics final : public StoreCallObserver, public v1::CallObserver, public NoticeObserver {
 public:
  // `version` as --version prints it; `started` is the process start.
  ServiceMetrics(const std::string& version, std::chrono::system_clock::time_point started);
  ~ServiceMetrics() override;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  void reconfigure_started() noexcept override;
  void reconfigure_succeeded(v1::Decision decision, std::chrono::steady_clock::duration took) noexcept override;
  void reconfigure_failed(grpc::StatusCode code, std::chrono::steady_clock::duration took) noexcept override;
  void noop_called() noexcept override;
  void notice_ended(const NoticeOutcome& outcome) noexcept override;
  void record(StoreMethod method, grpc::StatusCode code, double seconds) noexcept override;

 private:
  void reconfigure_ended(prometheus::Counter* result, std::chrono::steady_clock::duration took) noexcept;

  std::shared_ptr<prometheus::Registry> registry_;

  std::array<prometheus::Counter*, 3> reconfigure_decisions_{};                 // indexed by v1::Decision
  std::array<prometheus::Counter*, STATUS_CODE_COUNT> reconfigure_failures_{};  // [0] unused
  AtomicHistogram* reconfigure_duration_ = nullptr;
  prometheus::Gauge* reconfigure_in_flight_ = nullptr;
  prometheus::Counter* noop_calls_ = nullptr;

  std::array<std::array<prometheus::Counter*, STATUS_CODE_COUNT>, STORE_METHOD_COUNT> store_calls_{};
  std::array<AtomicHistogram*, STORE_METHOD_COUNT> store_durations_{};

  prometheus::Counter* notices_published_ = nullptr;
  prometheus::Counter* notices_unheard_ = nullptr;
  std::array<prometheus::Counter*, NOTICE_FAILURE_COUNT> notices_failed_{};  // indexed by NoticeFailure
  AtomicHistogram* notice_exchange_duration_ = nullptr;
};

}  // namespace veldra::metrics
