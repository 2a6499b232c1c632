#pragma once
// Redis access for device notices. One libevent loop thread of its own does all Redis I/O: it
// resolves host names without blocking (libevent's DNS), and makes connections (with rediss://,
// TLS over them: see redis_tls.h, redis_connection.h). Per notice (the default), each notice opens
// its own connection, authenticates and selects the database when the settings say so, publishes,
// reads the reply and closes. Persistent (REDIS_CONNECTIONS=persistent), one connection kept open
// carries the notices' PUBLISHes one after another (see redis_pipeline.h). At most a configured
// number of notices exchange with Redis at once; the others wait in arrival order. The protocol is
// spoken by this code (see redis_protocol.h), so nothing a peer sends can do more than fail the
// notices it was asked.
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

namespace veldra {

class RedisEventLoop {
 public:
  // Starts the loop thread, or FAILED_PRECONDITION saying why that is impossible. Name servers
  // and search domains come from `resolv_conf` (tests name their own), host names also from the
  // hosts file.
  static StatusOr<std::unique_ptr<RedisEventLoop>> start(const std::string& resolv_conf = "/etc/resolv.conf");
  // Stops and joins the loop thread; notices still in progress are abandoned.
  ~RedisEventLoop();
  RedisEventLoop(const RedisEventLoop&) = delete;
  RedisEventLoop& operator=(const RedisEventLoop&) = delete;

  // Set once before the first publish.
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
  RedisEventLoop() = default;
  std::unique_ptr<Impl> impl_;
};

// The service's Redis settings plus the loop that carries their connections. Holds no connection.
struct RedisClient {
  RedisSettings settings;
  RedisEventLoop* loop = nullptr;
  std::chrono::milliseconds timeout{5000};  // bound on one exchange: resolve, connect, TLS, commands, reply
  std::shared_ptr<RedisTls> tls;            // with settings.tls
  RedisConnections connections = RedisConnections::per_notice;
};

// co_await publish(client, channel, payload) -> NoticeOutcome.
// The awaiting coroutine resumes on one of gRPC's threads, never on the Redis loop thread.
class PublishAwaitable {
 public:
  PublishAwaitable(const RedisClient& client, std::string channel, std::string payload)
      : client_(client), channel_(std::move(channel)), payload_(std::move(payload)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    client_.loop->publish(client_.settings, client_.tls, channel_, payload_, client_.timeout, client_.connections,
                          [this](NoticeOutcome outcome) {
                            outcome_ = std::move(outcome);
                            // An alarm due now runs its callback on a gRPC thread. Nothing here may
                            // touch `this` after Set: the coroutine may already have moved on.
                            resume_.Set(std::chrono::system_clock::now(), [this](bool) { rendezvous_.complete(); });
                          });
    return rendezvous_.suspend(h);
  }
  NoticeOutcome await_resume() { return std::move(outcome_); }

 private:
  const RedisClient& client_;
  std::string channel_;
  std::string payload_;
  NoticeOutcome outcome_;
  grpc::Alarm resume_;
  Rendezvous rendezvous_;
};

inline PublishAwaitable publish(const RedisClient& client, std::string channel, std::string payload) {
  return {client, std::move(channel), std::move(payload)};
}

}  // namespace veldra
