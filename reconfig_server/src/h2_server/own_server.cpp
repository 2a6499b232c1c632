/*
 * Accepts connections on the first loop and spreads them over all loops, each of which builds,
 * serves and frees its own. A loop's map and its drain flag are touched only by tasks posted to
 * that loop, so they need no lock; the counts and the server-wide drain flag are atomics, being
 * read across threads. A connection passes through hand_out into its loop's map, and on closing
 * leaves the map, lowers the count and wakes whoever waits for the last one.
 */
#include "h2_server/own_server.h"

#include <unistd.h>

#include <future>
#include <unordered_map>

#include "event_loop/loop_thread.h"
#include "h2_server/acceptor.h"
#include "store/h2/rules/least_by.h"

namespace veldra::h2_server {

struct OwnServer::PerLoop {
  event_loop::LoopThread* thread = nullptr;
  CallRouter* router = nullptr;
  std::atomic<size_t> count{0};  // connections handed to this loop and not yet closed
  // Loop thread only.
  std::unordered_map<ServerConnection*, std::unique_ptr<ServerConnection>> connections;
  bool draining = false;
};

StatusOr<std::unique_ptr<OwnServer>> OwnServer::start(std::vector<event_loop::LoopThread*> loops,
                                                      const RouterFor& router_for, const ServerTls* tls,
                                                      OwnServerOptions options, Abandoned abandoned) {
  if (loops.empty()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the server has no event loops");
  auto listening = listen_on(options.host, options.port);
  if (!listening.ok()) return listening.status();
  std::unique_ptr<OwnServer> server(new OwnServer());
  server->tls_ = tls;
  server->connection_options_ = std::move(options.connection);
  server->port_ = listening->port;
  for (event_loop::LoopThread* thread : loops) {
    auto per_loop = std::make_unique<PerLoop>();
    per_loop->thread = thread;
    per_loop->router = &router_for(*thread);
    server->loops_.push_back(std::move(per_loop));
  }
  // The acceptor lives on the first loop, made there.
  OwnServer* self = server.get();
  // The task refers to this local promise, so start must not return before the task has set it;
  // the wait below sees to that.
  std::promise<grpc::Status> started;
  loops.front()->post([self, socket = *listening, abandoned = std::move(abandoned), &started]() mutable {
    auto acceptor = Acceptor::start(
        self->loops_.front()->thread->base(), socket, [self](int fd) { self->hand_out(fd); },
        [abandoned](const std::string& reason) {
          if (abandoned) abandoned(reason);
        });
    if (!acceptor.ok()) return started.set_value(acceptor.status());
    self->acceptor_ = std::move(*acceptor);
    started.set_value(grpc::Status::OK);
  });
  if (const grpc::Status status = started.get_future().get(); !status.ok()) return status;
  return server;
}

OwnServer::~OwnServer() {
  // Stops accepting and frees every connection on its own loop, waiting for each loop in turn.
  for (size_t i = 0; i < loops_.size(); ++i) {
    PerLoop* loop = loops_[i].get();
    // The first loop goes first: with its acceptor gone, nothing more is handed out while the
    // later loops are cleared.
    std::promise<void> done;
    loop->thread->post([this, loop, first = i == 0, &done] {
      if (first) acceptor_.reset();
      loop->connections.clear();  // closes the sockets; their calls are told they are gone
      done.set_value();
    });
    done.get_future().wait();
  }
}

void OwnServer::hand_out(int fd) {
  // Accepting stops only when the drain's task runs on the first loop, so a socket can still
  // arrive after the flag is set; it is closed before any loop counts it.
  if (draining_.load(std::memory_order_acquire)) {
    ::close(fd);
    return;
  }
  auto chosen = store::h2::least_by(
      loops_, [](const std::unique_ptr<PerLoop>& loop) { return loop->count.load(std::memory_order_relaxed); });
  PerLoop* loop = chosen->get();
  // Raised here rather than when the connection is built, so the next accept already sees it:
  // counts of 2, 0 and 1 choose the second loop and become 2, 1 and 1. It also makes
  // wait_until_closed wait for a connection still on its way to its loop.
  loop->count.fetch_add(1, std::memory_order_relaxed);
  SslContext context = tls_ != nullptr ? tls_->context() : nullptr;
  loop->thread->post([this, loop, fd, context = std::move(context)] {
    auto connection = std::make_unique<ServerConnection>(loop->thread->base(), fd, context.get(), connection_options_,
                                                         *loop->router, [this, loop](ServerConnection* closed) {
                                                           // This function is held by the connection it
                                                           // frees: nothing of it is used after.
                                                           OwnServer* server = this;
                                                           PerLoop* on = loop;
                                                           on->connections.erase(closed);
                                                           // Lowered after the erase, so a connection being
                                                           // freed still counts as open.
                                                           on->count.fetch_sub(1, std::memory_order_relaxed);
                                                           server->connection_closed();
                                                         });
    ServerConnection* raw = connection.get();
    loop->connections.emplace(raw, std::move(connection));
    // Catches a connection whose task runs after this loop's drain task, which could not find it
    // in the map.
    if (loop->draining) raw->begin_drain();
  });
}

void OwnServer::connection_closed() {
  // The count changes outside the mutex, so taking it here closes the gap between a waiter seeing
  // a count above zero and going to sleep; without it the last wake-up could be lost.
  std::lock_guard lock(mutex_);
  all_closed_.notify_all();
}

void OwnServer::begin_drain() {
  draining_.store(true, std::memory_order_release);
  for (size_t i = 0; i < loops_.size(); ++i) {
    PerLoop* loop = loops_[i].get();
    loop->thread->post([this, loop, first = i == 0] {
      if (first && acceptor_) acceptor_->stop();
      loop->draining = true;
      // Copied first: a connection may close, and leave the map, as its drain begins.
      std::vector<ServerConnection*> open;
      for (auto& [raw, owned] : loop->connections) open.push_back(raw);
      for (ServerConnection* connection : open) {
        if (loop->connections.contains(connection)) connection->begin_drain();
      }
    });
  }
}

size_t OwnServer::connections() const {
  size_t total = 0;
  for (const auto& loop : loops_) total += loop->count.load(std::memory_order_relaxed);
  return total;
}

bool OwnServer::wait_until_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // At the deadline the count is looked at once more, and that decides the result.
  return all_closed_.wait_until(lock, deadline, [this] { return connections() == 0; });
}

}  // namespace veldra::h2_server
