#pragma once
// The own server's I/O edge put together for tests, on a loop thread of its own: an acceptor on
// 127.0.0.1, a ServerConnection per accepted socket, and an echo service behind them. What the
// test asks of it runs on the loop.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_loop/loop_thread.h"
#include "h2_server/acceptor.h"
#include "h2_server/server_connection.h"

namespace veldra::h2_server::testing {

inline constexpr std::string_view ECHO_NOW = "/test.Echo/Now";      // answered at once, with its request
inline constexpr std::string_view ECHO_LATER = "/test.Echo/Later";  // the same, 100 ms later
inline constexpr std::string_view NEVER = "/test.Echo/Never";       // kept, never answered

class EchoRouter final : public CallRouter {
 public:
  explicit EchoRouter(event_base* base) : base_(base) {}
  Route route(std::string_view path) override;
  void unary(ServerCallPtr call) override;
  void stream_opened(const ServerCallPtr& call) override { call->fail(grpc::Status::CANCELLED); }
  void stream_message(ServerCall& /*call*/, std::string /*message*/) override {}
  void stream_half_closed(ServerCall& /*call*/) override {}

  std::atomic<int> answered{0};
  std::atomic<int> kept{0};
  std::atomic<int> gone{0};  // kept calls told their stream went away

 private:
  event_base* base_;
  std::vector<ServerCallPtr> kept_;
};

class TestServer {
 public:
  // `tls` null: plaintext.
  explicit TestServer(SSL_CTX* tls = nullptr, ConnectionOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  EchoRouter& router() { return *router_; }
  // Runs `task` on the loop and waits for it.
  void on_loop(const std::function<void()>& task);
  void drain_all();
  // Runs `outside` on the calling thread while the loop is held, doing nothing.
  void while_loop_waits(const std::function<void()>& outside);
  // Connections accepted from now on begin their drain as soon as they are made, as the own
  // server does with one handed to a loop that is draining.
  void drain_on_accept();
  size_t open_connections();
  // The sum of what the open connections hold for their clients.
  size_t held_bytes();
  // problem() of each connection closed so far, in order.
  std::vector<std::string> closed();
  // Waits until `count` connections have closed.
  bool wait_closed(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  std::unique_ptr<event_loop::LoopThread> loop_;
  std::unique_ptr<EchoRouter> router_;
  std::unique_ptr<Acceptor> acceptor_;
  std::map<ServerConnection*, std::unique_ptr<ServerConnection>> connections_;  // loop thread only
  uint16_t port_ = 0;
  bool drain_on_accept_ = false;  // loop thread only
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

}  // namespace veldra::h2_server::testing
