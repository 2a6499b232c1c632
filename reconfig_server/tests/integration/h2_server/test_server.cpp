#include "h2_server/test_server.h"

#include <event2/event.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace veldra::h2_server::testing {

Route EchoRouter::route(std::string_view path) {
  if (path == ECHO_NOW || path == ECHO_LATER || path == NEVER) return Route::unary;
  return Route::unimplemented;
}

void EchoRouter::unary(ServerCallPtr call) {
  if (call->path() == ECHO_NOW) {
    call->finish(std::move(call->message()));
    ++answered;
    return;
  }
  if (call->path() == ECHO_LATER) {
    auto* held = new ServerCallPtr(std::move(call));
    const timeval soon{0, 100'000};
    event_base_once(
        base_, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
          std::unique_ptr<ServerCallPtr> later(static_cast<ServerCallPtr*>(arg));
          (*later)->finish(std::move((*later)->message()));
        },
        held, &soon);
    ++answered;
    return;
  }
  call->on_gone([this] { ++gone; });
  kept_.push_back(std::move(call));
  ++kept;
}

TestServer::TestServer(SSL_CTX* tls, ConnectionOptions options) {
  auto loop = event_loop::LoopThread::create("/nonexistent");
  if (!loop.ok()) throw std::runtime_error(loop.status().error_message());
  loop_ = std::move(*loop);
  router_ = std::make_unique<EchoRouter>(loop_->base());
  auto socket = listen_on("127.0.0.1", "0");
  if (!socket.ok()) throw std::runtime_error(socket.status().error_message());
  port_ = socket->port;
  if (!loop_->start().ok()) throw std::runtime_error("cannot start the loop");
  on_loop([&, socket = *socket] {
    auto closed = [this](ServerConnection* connection) {
      {
        std::lock_guard lock(mutex_);
        closed_.push_back(connection->problem());
      }
      connections_.erase(connection);
    };
    auto accepted = [this, tls, options, closed](int fd) {
      auto connection = std::make_unique<ServerConnection>(loop_->base(), fd, tls, options, *router_, closed);
      ServerConnection* raw = connection.get();
      connections_.emplace(raw, std::move(connection));
      if (drain_on_accept_) raw->begin_drain();
    };
    auto acceptor = Acceptor::start(loop_->base(), socket, accepted, [](const std::string&) {});
    if (acceptor.ok()) acceptor_ = std::move(*acceptor);
  });
  if (!acceptor_) throw std::runtime_error("cannot accept");
}

TestServer::~TestServer() {
  loop_->stop([this] {
    acceptor_.reset();
    connections_.clear();
  });
}

void TestServer::on_loop(const std::function<void()>& task) {
  std::promise<void> done;
  loop_->post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void TestServer::while_loop_waits(const std::function<void()>& outside) {
  std::promise<void> holding;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  loop_->post([&holding, release] {
    holding.set_value();
    release.wait();
  });
  holding.get_future().wait();
  outside();
  released.set_value();
}

void TestServer::drain_all() {
  on_loop([this] {
    for (const auto& [key, connection] : connections_) connection->begin_drain();
  });
}

void TestServer::drain_on_accept() {
  on_loop([this] { drain_on_accept_ = true; });
}

size_t TestServer::open_connections() {
  size_t open = 0;
  on_loop([&] { open = connections_.size(); });
  return open;
}

size_t TestServer::held_bytes() {
  size_t held = 0;
  on_loop([&] {
    for (const auto& [key, connection] : connections_) held += connection->held_bytes();
  });
  return held;
}

std::vector<std::string> TestServer::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool TestServer::wait_closed(size_t count, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (closed().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace veldra::h2_server::testing
