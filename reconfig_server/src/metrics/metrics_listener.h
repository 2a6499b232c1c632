#pragma once
// The HTTP listener of METRICS_ADDR: /metrics (Prometheus text format), /healthz (200 once the
// service serves) and /readyz (200 when the store link is connected or connects within a
// second; 503 with the reason otherwise). Two worker threads and civetweb's master thread:
// scrapes and probes are a few requests a minute.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "metrics/metrics_address.h"
#include "runtime/status_or.h"

namespace prometheus {
class Registry;
}

namespace veldra::metrics {

// OK when the store can be reached now, waiting at most the given time for a connection;
// otherwise a status whose message says why not.
using StoreReadiness = std::function<grpc::Status(std::chrono::milliseconds)>;

class MetricsListener {
 public:
  // Listens on `address`, or says why it cannot.
  static StatusOr<std::unique_ptr<MetricsListener>> start(const MetricsAddress& address,
                                                          std::shared_ptr<prometheus::Registry> registry,
                                                          StoreReadiness store_readiness);
  // Stops listening and joins the listener's threads.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // From now on /healthz answers 200.
  void serving();

  struct Impl;

 private:
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldra::metrics
