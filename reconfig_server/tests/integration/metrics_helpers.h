#pragma once
// Starting the service with its metrics listener on, and reading what the listener answers.
#include <sstream>
#include <thread>

#include "harness/http_get.h"
#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {

class MetricsTest : public ReconfigureTest {
 protected:
  // Starts the service with METRICS_ADDR on a free loopback port and waits until /healthz
  // answers 200, without calling the service (so that every call counted is the test's own).
  // nullptr, with a test failure showing the service's output, when it does not come up.
  ServiceProcess* start_metered(Launch launch = {}) {
    metrics_port_ = free_port();
    launch.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    ServiceProcess& service = spawn(environment(launch), launch.args);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (service.running() && std::chrono::steady_clock::now() < deadline) {
      const auto health = get("/healthz", 1s);
      if (health && health->status == 200) {
        store().clear_calls();
        return &service;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the metrics listener did not answer /healthz with 200\n" << service.diagnostics();
    return nullptr;
  }

  uint16_t metrics_port() const { return metrics_port_; }
  std::string metrics_address() const { return "127.0.0.1:" + std::to_string(metrics_port_); }
  std::optional<HttpAnswer> get(const std::string& path, std::chrono::milliseconds timeout = 5s) const {
    return http_get(metrics_port_, path, timeout);
  }

  // The value of `series` (a metric's name with its labels, as the text format writes them) in
  // what /metrics answers now; nullopt when it is not there or the listener does not answer.
  std::optional<double> sample(const std::string& series) const {
    const auto answer = get("/metrics", 3s);
    if (!answer || answer->status != 200) return std::nullopt;
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
        return std::stod(line.substr(series.size() + 1));
      }
    }
    return std::nullopt;
  }

  // Polls /metrics until `series` reads `value` (true) or `timeout` passes (false).
  bool wait_for_sample(const std::string& series, double value, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (sample(series) == value) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Polls `path` until it answers `status` (true) or `timeout` passes (false); `last` holds the
  // last answer's body, for failure messages.
  bool wait_for_status(const std::string& path, int status, std::string& last, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto answer = get(path, 3s);
      last = answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
      if (answer && answer->status == status) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  uint16_t metrics_port_ = 0;
};

}  // namespace veldra::test_support::reconfigure
