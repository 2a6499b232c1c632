#pragma once
// What the service's calls report as they arrive and end (the metrics listen): the handler and
// the server report through this header, so the metrics need nothing of theirs.
#include <grpcpp/support/status.h>

#include <chrono>

#include "v1/decision.h"

namespace veldra::v1 {

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // These run on the threads that serve the calls: they must not block.
  virtual void reconfigure_started() noexcept = 0;
  virtual void reconfigure_succeeded(Decision decision, std::chrono::steady_clock::duration took) noexcept = 0;
  virtual void reconfigure_failed(grpc::StatusCode code, std::chrono::steady_clock::duration took) noexcept = 0;
  virtual void noop_called() noexcept = 0;
};

}  // namespace veldra::v1
