#pragma once
// The HTTP listener of METRICS_ADDR: /metrics (Prometheus text format), /healthz (200 once the
// service serves) and /readyz (200 when the store link is connected or connects within a
// second; 503 with the reason otherwise). Two worker threads and civetweb's master thread:
// scrapes and probes are a few requests a minute.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/metrics_address.h"

namespace prometheus {
class Registry;
}

namespace veldra::metrics {

// Why the store cannot be reached now, waiting at most the given time for a connection; nullopt
// when it can.
using StoreReadiness = std::function<std::optional<std::string>(std::chrono::milliseconds)>;

class MetricsListener {
 public:
  // Listens on `address`; nullptr with `error` set when it cannot.
  static std::unique_ptr<MetricsListener> start(const MetricsAddress& address,
                                                std::shared_ptr<prometheus::Registry> registry,
                                                StoreReadiness store_not_ready, std::string& error);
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
