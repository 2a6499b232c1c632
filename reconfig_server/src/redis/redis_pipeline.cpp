/*
 * Sends notices to Redis over one kept connection and matches replies to them purely by order. A
 * notice moves from `unsent_` to `in_flight_` when it is sent and to `settled_` when its result is
 * known; a failure or time-out can take it to `settled_` sooner. The connection's callbacks and
 * the timers move `state_` from idle through connecting and, if there are setup commands,
 * setting_up to ready. Nothing here locks, so all of it has to run on the loop thread.
 */
#include "redis/redis_pipeline.h"

#include <event2/event.h>

#include <algorithm>

#include "event_loop/time.h"

namespace veldra {

namespace {

using redis_protocol::Command;
using redis_protocol::ReplyOutcome;

// A notice is sent at most twice: once, and once more on the next connection when the first broke
// before its reply.
constexpr int MAX_SENDS = 2;

// `stage` continues the sentence: a bound of 3000 ms and "resolving redis" give "timed out after
// 3000 ms resolving redis".
std::string timed_out(std::chrono::milliseconds bound, const std::string& stage) {
  return "timed out after " + std::to_string(bound.count()) + " ms " + stage;
}

}  // namespace

struct RedisPipeline::Notice {
  Notice(RedisPipeline* owner, Command command, std::chrono::milliseconds bound, Done on_done)
      : pipeline(owner), publish(std::move(command)), timeout(bound), done(std::move(on_done)) {}
  // The timer holds a raw pointer to this notice, so it must not outlive it, even when the
  // pipeline is destroyed with notices still queued.
  ~Notice() {
    if (timer != nullptr) event_free(timer);
  }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  RedisPipeline* pipeline;
  Command publish;
  std::chrono::milliseconds timeout;
  Done done;
  // Set once, like the timer: a second send gets no fresh time, and the reported duration covers
  // both sends.
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  event* timer = nullptr;
  int sends = 0;
  NoticeOutcome outcome;
};

// Every way into the pipeline (a publish, the connection's callbacks, the timers) holds one. The
// work they cause (connecting, sending, the notices' results, which let the next notices in) is
// done when the outermost one ends, so no step of the pipeline ever runs inside another.
class RedisPipeline::Busy {
 public:
  explicit Busy(RedisPipeline& pipeline) : pipeline_(pipeline) { ++pipeline_.busy_; }
  ~Busy() {
    // Delivery runs while the count is still 1. A `done` that publishes raises it to 2, so the
    // inner Busy skips delivery and leaves its work to this loop; decrementing first would make
    // the two recurse.
    if (pipeline_.busy_ == 1) pipeline_.deliver_settled();
    --pipeline_.busy_;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  RedisPipeline& pipeline_;
};

// Makes no connection; the first notice published does.
RedisPipeline::RedisPipeline(event_loop::LoopThread& loop, const RedisSettings& settings, std::shared_ptr<RedisTls> tls,
                             std::function<void()> notice_ended)
    : loop_(loop),
      settings_(settings),
      tls_(std::move(tls)),
      notice_ended_(std::move(notice_ended)),
      setup_(redis_protocol::connection_commands(settings)) {}

RedisPipeline::~RedisPipeline() {
  if (connection_ != nullptr) connection_->close(false);
  if (attempt_timer_ != nullptr) event_free(attempt_timer_);
}

void RedisPipeline::publish(Command publish, std::chrono::milliseconds timeout, Done done) {
  Busy busy(*this);
  auto notice = std::make_unique<Notice>(this, std::move(publish), timeout, std::move(done));
  notice->timer = evtimer_new(loop_.base(), on_notice_timeout, notice.get());
  // Even this failure goes through `settled_`, so `done` runs when `busy` is destroyed, not in the
  // middle of this method.
  if (notice->timer == nullptr) return settle(std::move(notice), "cannot arm the time-out", NoticeFailure::connect);
  const timeval bound = event_loop::to_timeval(timeout);
  evtimer_add(notice->timer, &bound);
  unsent_.push_back(std::move(notice));
}

// At the end of the outermost entry: send or connect for the notices whose turn has come, then
// tell the settled ones, whose ends may let further notices in, until nothing is left to do.
void RedisPipeline::deliver_settled() {
  for (;;) {
    go_on();
    if (settled_.empty()) return;
    std::vector<NoticePtr> settled;
    // Swapped out because the callbacks below may publish, and so settle more notices, while this
    // loop walks the list.
    settled.swap(settled_);
    for (NoticePtr& notice : settled) {
      Done done = std::move(notice->done);
      NoticeOutcome outcome = std::move(notice->outcome);
      // The callback and outcome were moved out first, so the notice and its timer are gone before
      // foreign code runs.
      notice.reset();
      done(std::move(outcome));
      notice_ended_();
    }
  }
}

void RedisPipeline::go_on() {
  if (unsent_.empty()) return;
  if (state_ == State::ready) {
    while (state_ == State::ready && !unsent_.empty()) send_next();
    return;
  }
  if (state_ != State::idle) return;  // the attempt under way serves them
  // Too early for another attempt, so the waiting notices fail with the previous attempt's cause
  // and no socket is opened.
  if (!backoff_.may_attempt(std::chrono::steady_clock::now())) return fail_unsent(last_failure_);
  start_attempt();
}

// ---- Connecting

void RedisPipeline::start_attempt() {
  state_ = State::connecting;
  in_.clear();
  setup_next_ = 0;
  // The oldest waiting notice lends its bound; go_on() has checked that there is one. If that
  // notice itself times out first, the attempt carries on for the others.
  attempt_bound_ = unsent_.front()->timeout;
  if (attempt_timer_ == nullptr) attempt_timer_ = evtimer_new(loop_.base(), on_attempt_timeout, this);
  if (attempt_timer_ == nullptr) return attempt_failed({"cannot arm the time-out", NoticeFailure::connect});
  const timeval bound = event_loop::to_timeval(attempt_bound_);
  evtimer_add(attempt_timer_, &bound);
  // Stored before begin(), which may report a failure before it returns: attempt_failed() then
  // needs the pointer to close the connection, and the state and timer already set.
  connection_ = new RedisConnection(loop_, settings_, tls_, *this);
  connection_->begin();
}

void RedisPipeline::connection_ready() {
  Busy busy(*this);
  if (setup_.empty()) return became_ready();
  // Set before sending, since a send that fails at once calls back and the cause is worded from
  // this state.
  state_ = State::setting_up;
  connection_->send(setup_.front().bytes);
}

// Reached only when the last setup command has been accepted, so a refused AUTH counts as a failed
// attempt for the backoff. The timer must stop here, or it would later fail a working connection.
void RedisPipeline::became_ready() {
  state_ = State::ready;
  evtimer_del(attempt_timer_);
  backoff_.succeeded();
}

void RedisPipeline::attempt_failed(ConnectionFailure failure) {
  if (failure.closed_by_redis()) {
    if (state_ != State::setting_up) {
      failure.cause = "connection closed by Redis";
    } else if (in_.empty()) {
      failure.cause = "connection closed by Redis before the reply to " + setup_[setup_next_].name;
    } else {
      failure = {"connection closed by Redis in the middle of the reply to " + setup_[setup_next_].name,
                 NoticeFailure::reply};
    }
  }
  // Comes after the cause is worded, because it resets `state_` and clears `in_`, which the
  // wording reads.
  drop_connection();
  backoff_.failed(std::chrono::steady_clock::now());
  last_failure_ = std::move(failure);
  // This includes notices carried over from a broken connection: they fail here even if sent only
  // once.
  fail_unsent(last_failure_);
}

void RedisPipeline::fail_unsent(const ConnectionFailure& failure) {
  std::deque<NoticePtr> failing;
  failing.swap(unsent_);
  for (NoticePtr& notice : failing) settle(std::move(notice), failure.cause, failure.failure);
}

void RedisPipeline::drop_connection() {
  if (connection_ != nullptr) connection_->close(false);
  connection_ = nullptr;
  state_ = State::idle;
  in_.clear();
  if (attempt_timer_ != nullptr) evtimer_del(attempt_timer_);
}

// The notices sent on a connection that broke go first on the next one, in their order, unless
// this was already their second try.
void RedisPipeline::connection_broke(const ConnectionFailure& failure) {
  // Read now, as drop_connection() clears `in_`.
  const bool in_a_reply = !in_.empty();
  drop_connection();
  std::deque<NoticePtr> broken;
  broken.swap(in_flight_);
  std::deque<NoticePtr> again;
  bool first = true;
  for (NoticePtr& notice : broken) {
    if (notice->sends < MAX_SENDS) {
      again.push_back(std::move(notice));
    } else if (!failure.closed_by_redis()) {
      settle(std::move(notice), failure.cause, failure.failure);
    } else if (first && in_a_reply) {
      // Replies come in order, so a partial one can belong only to the oldest notice in flight;
      // those behind it had no reply begun.
      settle(std::move(notice), "connection closed by Redis in the middle of the reply to PUBLISH",
             NoticeFailure::reply);
    } else {
      settle(std::move(notice), "connection closed by Redis before the reply to PUBLISH", NoticeFailure::connect);
    }
    first = false;
  }
  // Pushed in reverse to keep the order: with B and C to repeat and D unsent, C then B go to the
  // front, giving B, C, D.
  for (auto it = again.rbegin(); it != again.rend(); ++it) unsent_.push_front(std::move(*it));
}

void RedisPipeline::connection_failed(ConnectionFailure failure) {
  Busy busy(*this);
  if (state_ == State::ready) return connection_broke(failure);
  attempt_failed(std::move(failure));
}

// ---- Sending and replies

void RedisPipeline::send_next() {
  NoticePtr notice = std::move(unsent_.front());
  unsent_.pop_front();
  ++notice->sends;
  const Notice* sent = notice.get();
  // Queued before the send, so that a failure reported from inside it finds this notice among
  // those in flight.
  in_flight_.push_back(std::move(notice));
  // A failure here breaks the connection at once (connection_failed), leaving the state not ready.
  connection_->send(sent->publish.bytes);
}

void RedisPipeline::connection_received(std::string_view bytes) {
  Busy busy(*this);
  in_.append(bytes);
  take_replies();
}

void RedisPipeline::take_replies() {
  // One read may carry several replies or part of one, so the loop takes whole replies until it
  // runs short.
  while (!in_.empty()) {
    if (state_ == State::setting_up) {
      const Command& command = setup_[setup_next_];
      const ReplyOutcome outcome = redis_protocol::read_reply(in_, command);
      if (outcome.kind == ReplyOutcome::Kind::NeedMore) return;
      if (outcome.kind == ReplyOutcome::Kind::Failed) {
        return attempt_failed({outcome.error, redis_protocol::refusal_class(command.name, outcome.error)});
      }
      in_.erase(0, outcome.consumed);
      if (++setup_next_ == setup_.size()) {
        became_ready();
      } else {
        connection_->send(setup_[setup_next_].bytes);
      }
      continue;
    }
    if (state_ != State::ready) return;
    // Bytes left over after the last setup reply also end up here. With replies matched by order
    // alone, a stray one would shift the results of the notices after it.
    if (in_flight_.empty()) {
      return connection_broke({"protocol error: a reply when no command was waiting for one", NoticeFailure::reply});
    }
    const ReplyOutcome outcome = redis_protocol::read_reply(in_, in_flight_.front()->publish);
    if (outcome.kind == ReplyOutcome::Kind::NeedMore) return;
    // A reply that breaks the protocol leaves nothing after it to trust: the connection goes.
    if (outcome.kind == ReplyOutcome::Kind::Failed && outcome.error_reply_length == 0) {
      // The notice at the front is not settled here: connection_broke() sends it again after a
      // first try, or fails it with this error after a second.
      return connection_broke({outcome.error, NoticeFailure::reply});
    }
    const bool refused = outcome.kind == ReplyOutcome::Kind::Failed;
    in_.erase(0, refused ? outcome.error_reply_length : outcome.consumed);
    NoticePtr notice = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (refused) {
      settle(std::move(notice), outcome.error, redis_protocol::refusal_class("PUBLISH", outcome.error));
    } else {
      // PUBLISH answers with the number of clients that received the message; 0 is still a
      // success, but marked unheard.
      settle(std::move(notice), std::nullopt, NoticeFailure::connect, outcome.integer == 0);
    }
  }
}

// ---- Time bounds

std::string RedisPipeline::attempt_stage() const {
  if (state_ == State::setting_up) return "waiting for the reply to " + setup_[setup_next_].name;
  return connection_ != nullptr ? connection_->stage() : "waiting to connect";
}

std::string RedisPipeline::stage_of(const Notice* notice) const {
  // Tested first, so a notice sent once and now waiting for a new connection still reports the
  // reply it lacks.
  if (notice->sends > 0) return "waiting for the reply to PUBLISH";
  if (state_ == State::ready) return "waiting to be sent";
  return attempt_stage();
}

void RedisPipeline::notice_timed_out(Notice* notice) {
  Busy busy(*this);
  const std::string cause = timed_out(notice->timeout, stage_of(notice));
  const auto is_it = [notice](const NoticePtr& candidate) { return candidate.get() == notice; };
  if (auto it = std::find_if(in_flight_.begin(), in_flight_.end(), is_it); it != in_flight_.end()) {
    NoticePtr late = std::move(*it);
    in_flight_.erase(it);
    // Settled before the connection is dropped; left in flight with one send, it would be sent
    // again instead of failing. Removing it from the middle would upset the matching of replies,
    // but no more are read from this connection.
    settle(std::move(late), cause, NoticeFailure::timeout);
    // Redis did not answer in time: the notices after it would wait as long on this connection.
    return connection_broke({cause, NoticeFailure::timeout});
  }
  if (auto it = std::find_if(unsent_.begin(), unsent_.end(), is_it); it != unsent_.end()) {
    NoticePtr late = std::move(*it);
    unsent_.erase(it);
    settle(std::move(late), cause, NoticeFailure::timeout);
  }
}

void RedisPipeline::attempt_timed_out() {
  Busy busy(*this);
  attempt_failed({timed_out(attempt_bound_, attempt_stage()), NoticeFailure::timeout});
}

void RedisPipeline::on_notice_timeout(evutil_socket_t, short, void* arg) {
  auto* notice = static_cast<Notice*>(arg);
  // The notice may be freed by the time this returns, so nothing may touch it afterwards.
  notice->pipeline->notice_timed_out(notice);
}

void RedisPipeline::on_attempt_timeout(evutil_socket_t, short, void* arg) {
  static_cast<RedisPipeline*>(arg)->attempt_timed_out();
}

// Only records the result; deliver_settled() runs the callback. Freeing the timer now keeps it
// from firing on a notice that has already ended.
void RedisPipeline::settle(NoticePtr notice, std::optional<std::string> error, NoticeFailure failure, bool unheard) {
  if (notice->timer != nullptr) event_free(notice->timer);
  notice->timer = nullptr;
  notice->outcome = {std::move(error), failure, unheard, std::chrono::steady_clock::now() - notice->began};
  settled_.push_back(std::move(notice));
}

}  // namespace veldra
