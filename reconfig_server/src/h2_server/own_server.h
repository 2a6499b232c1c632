#pragma once
// The service's own gRPC server: one listening socket, accepted on the first loop, each
// connection handed to the loop with the fewest and served there to its end (server_connection.h),
// its calls routed by that loop's router. The drain sends every connection's GOAWAYs and lets
// each close once its calls are answered and its peer has read them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h2_server/server_call.h"
#include "h2_server/server_connection.h"
#include "h2_server/server_tls.h"
#include "runtime/status_or.h"

namespace veldra::event_loop {
class LoopThread;
}

namespace veldra::h2_server {

class Acceptor;

struct OwnServerOptions {
  std::string host;
  std::string port;
  ConnectionOptions connection;
};

class OwnServer {
 public:
  // The router of the calls on a loop: made once per loop before serving starts.
  using RouterFor = std::function<CallRouter&(event_loop::LoopThread&)>;
  // Once, from a loop's thread, when accepting had to stop (no descriptors, ...).
  using Abandoned = std::function<void(const std::string& reason)>;

  // Binds (failing when the port is taken) and starts accepting. `loops` run already and outlive
  // the server; `tls` (null: plaintext) too.
  static StatusOr<std::unique_ptr<OwnServer>> start(std::vector<event_loop::LoopThread*> loops,
                                                    const RouterFor& router_for, const ServerTls* tls,
                                                    OwnServerOptions options, Abandoned abandoned);
  // Closes whatever is still open, on the loops' threads, and waits for it.
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  uint16_t port() const { return port_; }
  // From any thread but a loop's: no new connections, and every connection's drain begins.
  void begin_drain();
  // True once every connection has closed; false if some are open at `deadline`.
  bool wait_until_closed(std::chrono::steady_clock::time_point deadline);
  size_t connections() const;

  struct PerLoop;

 private:
  OwnServer() = default;
  void hand_out(int fd);
  void connection_closed();

  std::vector<std::unique_ptr<PerLoop>> loops_;
  const ServerTls* tls_ = nullptr;
  ConnectionOptions connection_options_;
  std::unique_ptr<Acceptor> acceptor_;  // on the first loop
  uint16_t port_ = 0;
  std::atomic<bool> draining_{false};
  mutable std::mutex mutex_;
  std::condition_variable all_closed_;
};

}  // namespace veldra::h2_server
