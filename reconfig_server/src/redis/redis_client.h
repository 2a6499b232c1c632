#pragma once
// Redis access for device notices. A libevent loop does the Redis I/O, on a thread of its own or
// on a loop thread it is given (the store link's, so that a call's notice runs on the call's own
// thread: notice_loops.h): it resolves host names without blocking (libevent's DNS), and makes
// connections (with rediss://, TLS over them: see redis_tls.h, redis_connection.h). Per notice (the default), each
// notice opens its own connection, authenticates and selects the database when the settings say so, publishes, reads
// the reply and closes. Persistent (REDIS_CONNECTIONS=persistent), one connection kept open carries the notices'
// PUBLISHes one after another (see redis_pipeline.h), one such connection per loop. At most a configured number of
// notices exchange with Redis at once, counted over every loop that shares the budget (notice_budget.h); the others
// wait in arrival order on their loop. The protocol is spoken by this code (see redis_protocol.h), so nothing a peer
// sends can do more than fail the notices it was asked.
#include <grpcpp/alarm.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "redis/notice_outcome.h"
#include "redis/redis_tls.h"
#include "runtime/grpc_await.h"
#include "runtime/status_or.h"
#include "settings/settings.h"
#include "text/urls.h"

namespace veldra::event_loop {
class LoopThread;
}

namespace veldra {

class NoticeBudget;
class NoticeLoops;

class RedisEventLoop {
 public:
  // Starts a loop thread of its own, or FAILED_PRECONDITION saying why that is impossible. Name
  // servers and search domains come from `resolv_conf` (tests name their own), host names also
  // from the hosts file. Its notices take turns from a budget of their own.
  static StatusOr<std::unique_ptr<RedisEventLoop>> start(const std::string& resolv_conf = "/etc/resolv.conf");
  // Runs on `thread`, which it does not own and which must keep running until this is destroyed,
  // taking its notices' turns from `budget` (shared with other loops, joined here).
  static std::unique_ptr<RedisEventLoop> on(event_loop::LoopThread& thread, std::shared_ptr<NoticeBudget> budget);
  // Its own thread: stops and joins it. A loop given: leaves it, waiting for that loop to run the
  // leaving (at once on that loop's own thread). Either way notices still in progress are
  // abandoned, their connections closed.
  ~RedisEventLoop();
  RedisEventLoop(const RedisEventLoop&) = delete;
  RedisEventLoop& operator=(const RedisEventLoop&) = delete;

  // Set once before the first publish; with a shared budget, it is that budget's.
  void set_max_in_progress(size_t max);

  using Done = std::function<void(NoticeOutcome)>;
  // Thread-safe. The notice waits its turn, then its exchange gets `timeout` from its start to its
  // end (name resolution and any TLS handshake included). `done` runs once, on the loop thread:
  // keep it short. `tls` is needed when the settings ask for TLS. With `persistent`, the notice goes
  // on the connection kept for these settings, its bound running from its turn to its reply.
  void publish(const RedisSettings& settings, const std::shared_ptr<RedisTls>& tls, const std::string& channel,
               const std::string& payload, std::chrono::milliseconds timeout, RedisConnections connections, Done done);

  // The loop thread, so tests can tell that nothing else runs there.
  std::thread::id thread_id() const;

  struct Impl;

 private:
  friend class NoticeLoops;
  RedisEventLoop() = default;
  // Runs the leaving on the loop and waits for it; again, just a round on the loop.
  void leave_thread();
  std::unique_ptr<Impl> impl_;
};

// The service's Redis settings plus the loops that carry their connections. Holds no connection.
struct RedisClient {
  RedisSettings settings;
  RedisEventLoop* loop = nullptr;
  // When set, a notice goes to the loop of the thread that publishes it (and `loop` is unused).
  const NoticeLoops* loops = nullptr;
  std::chrono::milliseconds timeout{5000};  // bound on one exchange: resolve, connect, TLS, commands, reply
  std::shared_ptr<RedisTls> tls;            // with settings.tls
  RedisConnections connections = RedisConnections::per_notice;
};

// co_await publish(client, channel, payload) -> NoticeOutcome.
// A coroutine awaiting on the loop thread that carried its notice resumes there, inline, as the
// notice ends. Any other resumes on one of gRPC's threads, never on a Redis loop's thread.
class PublishAwaitable {
 public:
  PublishAwaitable(const RedisClient& client, std::string channel, std::string payload)
      : client_(client), channel_(std::move(channel)), payload_(std::move(payload)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  NoticeOutcome await_resume() { return std::move(outcome_); }

 private:
  const RedisClient& client_;
  std::string channel_;
  std::string payload_;
  NoticeOutcome outcome_;
  // Made only for a resumption off the awaiting loop: an Alarm holds a reference on gRPC's library,
  // and with the own server and store link nothing else may, so one per notice would start gRPC's
  // core (and its threads) and shut it down again for every notice.
  std::optional<grpc::Alarm> resume_;
  Rendezvous rendezvous_;
};

inline PublishAwaitable publish(const RedisClient& client, std::string channel, std::string payload) {
  return {client, std::move(channel), std::move(payload)};
}

}  // namespace veldra
