#pragma once
// A real Prometheus server for a test: on 127.0.0.1 at a free port, scraping one target every
// second, its database in a temporary directory that goes away with it. The constructor throws
// std::runtime_error when the server cannot be run or is not ready in time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "harness/child_process.h"

namespace veldra::test_support {

class PrometheusServer {
 public:
  static constexpr const char* BINARY = "/usr/bin/prometheus";

  // Scrapes http://`target`/metrics (target as "HOST:PORT") under the job name `job`.
  PrometheusServer(const std::string& job, const std::string& target);
  // Ends the server (SIGTERM, then SIGKILL), waits for it and removes its directory.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  uint16_t port() const { return port_; }
  // The value of an instant query whose answer is one sample (wrap it in sum() to make it so);
  // nullopt when the answer holds no sample or the query fails.
  std::optional<double> value(const std::string& query);
  // What the server wrote, for failure messages.
  std::string diagnostics() const;

 private:
  uint16_t port_ = 0;
  std::filesystem::path directory_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace veldra::test_support
