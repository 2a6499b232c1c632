/*
 * Runs the service binary as a child process with an explicit environment and gives tests gRPC
 * access to it. The port and host that clients connect to are read from the same environment the
 * process receives, so the two agree. Construction returns without waiting; wait_until_serving()
 * then polls with noop() until a call succeeds. Two variables of the test's own environment select
 * the server and store client under test.
 */
#include "harness/service_process.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace veldra::test_support {
namespace {

// Gives 0 for anything that is not a port: "8080" gives 8080, while "70000", "80a" and the empty
// string give 0. The limit of five digits is checked first, so std::stol cannot overflow and
// throw.
uint16_t port_number(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  const long value = digits ? std::stol(text) : 0;
  return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

ServiceProcess::Env ServiceProcess::base_env() { return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; }

ServiceProcess::Env ServiceProcess::env(const std::string& store_url, const std::string& redis_url, uint16_t port) {
  Env env = base_env();
  env["STORE_URL"] = store_url;
  env["REDIS_URL"] = redis_url;
  env["PORT"] = std::to_string(port);
  env["LISTEN_HOST"] = "127.0.0.1";
  env["STORE_CLIENT"] = store_client_under_test();
  // SERVER_IMPL is set only when a choice was made, whereas STORE_CLIENT above always gets a
  // value. An empty variable counts as no choice.
  if (const char* server = std::getenv("VELDRA_TEST_SERVER_IMPL"); server != nullptr && *server != '\0') {
    env["SERVER_IMPL"] = server;
  }
  return env;
}

std::string server_impl_under_test() {
  const char* chosen = std::getenv("VELDRA_TEST_SERVER_IMPL");
  return chosen != nullptr && *chosen != '\0' ? chosen : "own";
}

bool reference_server_under_test() { return server_impl_under_test() == "grpc"; }

std::string store_client_under_test() {
  const char* chosen = std::getenv("VELDRA_TEST_STORE_CLIENT");
  return chosen != nullptr && *chosen != '\0' ? chosen : "h2";
}

ServiceProcess::ServiceProcess(Env env, std::vector<std::string> args, std::vector<std::string> wrapper,
                               std::shared_ptr<grpc::ChannelCredentials> credentials)
    : env_(std::move(env)), credentials_(std::move(credentials)) {
  if (auto it = env_.find("PORT"); it != env_.end()) port_ = port_number(it->second);
  // The wrapper comes first, so it receives the binary and its arguments as its own: {"prlimit",
  // "--nofile=64"} runs prlimit, which then runs the service.
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(RECONFIG_SERVER_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  // env_ is copied, not moved, because address() still looks up LISTEN_HOST in it.
  process_ = std::make_unique<ChildProcess>(std::move(argv), env_);
}

ServiceProcess::~ServiceProcess() {
  if (process_) process_->end(SIGUSR2, std::chrono::seconds(10));
}

std::string ServiceProcess::address() const {
  std::string host = "127.0.0.1";
  if (auto it = env_.find("LISTEN_HOST"); it != env_.end() && it->second != "0.0.0.0") {
    // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 becomes "[::1]:8080". One already in brackets is left alone.
    host = it->second.find(':') != std::string::npos && it->second.front() != '[' ? "[" + it->second + "]" : it->second;
  }
  return host + ":" + std::to_string(port_);
}

std::string ServiceProcess::diagnostics() const {
  return "--- service stderr ---\n" + stderr_text() + "--- service stdout ---\n" + stdout_text();
}

std::shared_ptr<grpc::Channel> ServiceProcess::new_channel() const {
  grpc::ChannelArguments args;
  // With retries off, a failed call reaches the test as it happened instead of being repeated by
  // gRPC.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // gRPC normally waits about a second or more after a failed connect. Short backoffs let a
  // channel first used before the service listens connect soon after it does.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  return grpc::CreateCustomChannel(address(), credentials_ ? credentials_ : grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> ServiceProcess::channel() {
  // Lets several threads ask at once and still share a single channel.
  std::lock_guard lock(channel_mutex_);
  if (!channel_) channel_ = new_channel();
  return channel_;
}

grpc::Status ServiceProcess::noop(std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  reconfig::v1::NoopResponse response;
  return stub()->Noop(&context, reconfig::v1::NoopRequest(), &response);
}

bool ServiceProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round, so a service that exits during start-up is reported at once and not
    // after the whole timeout.
    if (!running()) return false;
    // A call begun just before the deadline may run past it by up to 500 ms.
    if (noop(500ms).ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace veldra::test_support
