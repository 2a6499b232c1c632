#pragma once
// The built service binary run as a child process, with its output captured and a gRPC channel
// to it.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"

namespace veldra::test_support {

// The store client the services started by the tests use: STORE_CLIENT is set from the test
// process's VELDRA_TEST_STORE_CLIENT, "h2" (the service's own link) when that is unset. The suite
// runs once per client, so each implementation checks the other.
std::string store_client_under_test();

// The gRPC server the services started by the tests use: SERVER_IMPL is set from the test process's
// VELDRA_TEST_SERVER_IMPL ("own", the service's server on libnghttp2, or "grpc", gRPC C++'s, the
// reference); when that is unset SERVER_IMPL is left out and the service's default applies, which
// is "own".
std::string server_impl_under_test();
// True when the server under test is gRPC C++'s, whose answers to some malformed requests differ
// from the service's own server (the tests assert each server's own known answer).
bool reference_server_under_test();

class ServiceProcess {
 public:
  using Env = ChildProcess::Env;

  // PATH alone: the child sees nothing of the test's own environment.
  static Env base_env();
  // base_env() plus STORE_URL, REDIS_URL, PORT, LISTEN_HOST=127.0.0.1, STORE_CLIENT and, when
  // VELDRA_TEST_SERVER_IMPL is set, SERVER_IMPL.
  static Env env(const std::string& store_url, const std::string& redis_url, uint16_t port);

  // Starts the binary with exactly `env` and `args`, run through `wrapper` when one is given (a
  // program and its arguments that then runs the binary, such as prlimit). Its channels use
  // `credentials` (a service with TLS on), plaintext when none. Throws std::runtime_error if it
  // cannot run.
  explicit ServiceProcess(Env env, std::vector<std::string> args = {}, std::vector<std::string> wrapper = {},
                          std::shared_ptr<grpc::ChannelCredentials> credentials = nullptr);
  // Ends the service with SIGUSR2, which sanitizer builds of the service answer with a leak check
  // before they exit (other builds simply end); SIGKILL if it has not exited 10 s later.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // PORT of the environment as a number; 0 when unset or not a number.
  uint16_t port() const { return port_; }
  const Env& environment() const { return env_; }
  ChildProcess& process() { return *process_; }

  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = 15s) const {
    return process_->wait_for_line(ChildProcess::Stream::Err, needle, timeout);
  }
  // The exit status once the process has ended, with all it wrote captured (a service that fails at
  // once may end before its last line has been read); nullopt if it runs past `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) {
    const auto status = process_->wait_exit(timeout);
    if (status) process_->wait_for_streams_closed(5s);
    return status;
  }
  bool running() { return process_->running(); }
  void kill() { process_->kill(); }
  std::vector<std::string> stderr_lines() const { return process_->lines(ChildProcess::Stream::Err); }
  std::string stderr_text() const { return process_->text(ChildProcess::Stream::Err); }
  std::string stdout_text() const { return process_->text(ChildProcess::Stream::Out); }
  // Everything captured, for failure messages.
  std::string diagnostics() const;

  // The address it listens on as a client reaches it: LISTEN_HOST (IPv6 in brackets), or
  // 127.0.0.1 when that is unset or 0.0.0.0; then ":" and port().
  std::string address() const;
  // A channel to address() (made once, whichever thread asks first), with retries off so statuses
  // arrive as sent.
  std::shared_ptr<grpc::Channel> channel();
  // A channel of its own (a separate connection), with the credentials it was started with.
  std::shared_ptr<grpc::Channel> new_channel() const;
  std::unique_ptr<reconfig::v1::Reconfig::Stub> stub() { return reconfig::v1::Reconfig::NewStub(channel()); }

  // One Noop with its own deadline.
  grpc::Status noop(std::chrono::milliseconds timeout = 5s);
  // Polls Noop until it succeeds (true), the process ends or `timeout` passes (false).
  bool wait_until_serving(std::chrono::milliseconds timeout = 15s);

 private:
  Env env_;
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::mutex channel_mutex_;  // callers on many threads may ask for the channel first at once
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace veldra::test_support
