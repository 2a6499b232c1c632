#pragma once
// The persistent Redis connection (REDIS_CONNECTIONS=persistent): one connection kept open, on
// which AUTH and SELECT (when the settings ask for them) are sent once, one after the other, when
// it is made, so that a refused AUTH never lets a PUBLISH through; then each notice's PUBLISH is
// sent as soon as its turn comes, without waiting for the replies before it, and the replies are
// matched to the notices in the order they were sent.
//
// - An error reply to one PUBLISH fails that notice only (`reply`); the connection stays.
// - A connection that breaks (closed by Redis, an I/O or TLS error, a reply that breaks the
//   protocol) is replaced. A notice sent on it and not yet answered is sent once more on the next
//   one (an agent takes a repeated "configuration changed" as one); a notice already sent twice
//   fails with the cause.
// - Each notice has its time bound from its turn to its reply. One that runs past it fails
//   (`timeout`), and the connection is replaced as if it had broken: a Redis that did not answer
//   in time cannot be trusted with the notices after it.
// - At most one attempt to connect is under way, bounded like a notice. When it fails, the
//   notices waiting for it fail at once with its cause, and so does every notice that comes before
//   the next attempt is due (ReconnectBackoff); the next notice after that makes a new attempt.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_loop/loop_thread.h"
#include "redis/notice_outcome.h"
#include "redis/reconnect_backoff.h"
#include "redis/redis_connection.h"
#include "redis/redis_protocol.h"
#include "redis/redis_tls.h"
#include "text/urls.h"

namespace veldra {

class RedisPipeline final : private RedisConnection::Owner {
 public:
  using Done = std::function<void(NoticeOutcome)>;

  // `notice_ended` runs after each notice's `done`, so that the loop can let the next one in.
  RedisPipeline(event_loop::LoopThread& loop, const RedisSettings& settings, std::shared_ptr<RedisTls> tls,
                std::function<void()> notice_ended);
  // Closes the connection; the notices still in progress are abandoned (their `done` never runs).
  // Not from inside a notice's `done`.
  ~RedisPipeline();
  RedisPipeline(const RedisPipeline&) = delete;
  RedisPipeline& operator=(const RedisPipeline&) = delete;

  // The notice's turn has come: its time bound starts now. `done` runs once, on the loop thread,
  // possibly before this returns.
  void publish(redis_protocol::Command publish, std::chrono::milliseconds timeout, Done done);

  const RedisSettings& settings() const { return settings_; }
  const std::shared_ptr<RedisTls>& tls() const { return tls_; }

 private:
  struct Notice;
  using NoticePtr = std::unique_ptr<Notice>;
  enum class State { idle, connecting, setting_up, ready };
  class Busy;

  void connection_ready() override;
  void connection_received(std::string_view bytes) override;
  void connection_failed(ConnectionFailure failure) override;

  void go_on();
  void start_attempt();
  void became_ready();
  void attempt_failed(ConnectionFailure failure);
  void connection_broke(const ConnectionFailure& failure);
  void drop_connection();
  void send_next();
  void take_replies();
  void notice_timed_out(Notice* notice);
  void attempt_timed_out();
  std::string stage_of(const Notice* notice) const;
  std::string attempt_stage() const;
  void settle(NoticePtr notice, std::optional<std::string> error, NoticeFailure failure, bool unheard = false);
  void fail_unsent(const ConnectionFailure& failure);
  void deliver_settled();

  static void on_notice_timeout(evutil_socket_t, short, void* arg);
  static void on_attempt_timeout(evutil_socket_t, short, void* arg);

  event_loop::LoopThread& loop_;
  RedisSettings settings_;
  std::shared_ptr<RedisTls> tls_;
  std::function<void()> notice_ended_;
  const std::vector<redis_protocol::Command> setup_;  // AUTH, SELECT

  State state_ = State::idle;
  RedisConnection* connection_ = nullptr;  // while connecting and connected
  size_t setup_next_ = 0;
  std::string in_;  // received and not yet taken: at most part of one reply
  event* attempt_timer_ = nullptr;
  std::chrono::milliseconds attempt_bound_{0};
  ReconnectBackoff backoff_;
  ConnectionFailure last_failure_;  // why the last attempt failed

  std::deque<NoticePtr> unsent_;     // their turn has come, in order
  std::deque<NoticePtr> in_flight_;  // sent, in order, waiting for their replies
  std::vector<NoticePtr> settled_;   // ended; told once nothing of the pipeline's runs any more
  int busy_ = 0;                     // entries into the pipeline under way
};

}  // namespace veldra
