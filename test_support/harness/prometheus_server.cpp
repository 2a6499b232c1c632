#include "harness/prometheus_server.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "harness/http_get.h"

namespace veldra::test_support {
namespace {

// Prometheus opens its database and loads its configuration before it reports ready; on a busy
// machine that takes seconds.
constexpr auto READY_BOUND = 60s;

std::filesystem::path make_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldra-prometheus.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory for Prometheus");
  return pattern;
}

}  // namespace

PrometheusServer::PrometheusServer(const std::string& job, const std::string& target) : directory_(make_directory()) {
  const auto config = directory_ / "prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: "
                        << job
                        << "\n"
                           "    static_configs:\n"
                           "      - targets: ['"
                        << target << "']\n";
  // A port taken between choosing and binding makes Prometheus exit; choose again then.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = free_port();
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{BINARY, "--config.file=" + config.string(),
                                 "--storage.tsdb.path=" + (directory_ / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        ChildProcess::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", directory_.string()}});
    const auto deadline = std::chrono::steady_clock::now() + READY_BOUND;
    bool ready = false;
    while (!ready && process->running() && std::chrono::steady_clock::now() < deadline) {
      const auto answer = http_get(port_, "/-/ready", 1s);
      ready = answer && answer->status == 200;
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    if (ready) {
      process_ = std::move(process);
    } else if (process->running()) {
      const std::string output = process->text(ChildProcess::Stream::Err);
      process->kill();
      std::filesystem::remove_all(directory_);
      throw std::runtime_error("Prometheus was not ready within 60 s:\n" + output);
    }
  }
  if (!process_) {
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("Prometheus did not start");
  }
}

PrometheusServer::~PrometheusServer() {
  if (process_) process_->end(SIGTERM, 10s);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::optional<double> PrometheusServer::value(const std::string& query) {
  const auto answer = http_get(port_, "/api/v1/query?query=" + url_encode(query));
  if (!answer || answer->status != 200) return std::nullopt;
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[T,"V"]}]}}
  static const std::regex sample(R"re("value":\[[0-9.e+-]+,"([^"]+)"\])re");
  std::smatch match;
  if (!std::regex_search(answer->body, match, sample)) return std::nullopt;
  return std::strtod(match[1].str().c_str(), nullptr);
}

std::string PrometheusServer::diagnostics() const {
  return "--- prometheus stderr ---\n" + process_->text(ChildProcess::Stream::Err);
}

}  // namespace veldra::test_support
