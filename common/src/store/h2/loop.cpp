#include "store/h2/loop.h"

#include <algorithm>

#include "event_loop/time.h"
#include "store/h2/connection.h"

namespace veldra::store::h2 {

namespace {

thread_local Loop* current_loop = nullptr;

const grpc::Status& shut_down_status() {
  static const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "store link shut down");
  return status;
}

Reconnect::Limits reconnect_limits(const LinkOptions& options) {
  Reconnect::Limits limits;
  limits.initial = options.backoff_initial;
  limits.max = options.backoff_max;
  return limits;
}

}  // namespace

Loop::Loop(Link::Impl& link, size_t index)
    : link_(link), index_(index), random_(std::random_device{}()), reconnect_(reconnect_limits(link.options), [this] {
        return std::uniform_real_distribution<double>(0, 1)(random_);
      }) {}

Loop* Loop::current() { return current_loop; }

// ---------------------------------------------------------------------------------------------
// Thread, posting, lifetime

grpc::Status Loop::open() {
  auto failed = [](const std::string& why) { return grpc::Status(grpc::StatusCode::INTERNAL, why); };
  auto thread = event_loop::LoopThread::create(link_.options.resolv_conf);
  if (!thread.ok()) return failed(thread.status().error_message());
  thread_ = std::move(*thread);
  // Every batch of posted tasks is one entry from libevent: what they start is submitted, and
  // what they leave to send is written, once at its end.
  thread_->set_batch_scope([this](const std::function<void()>& run) {
    Busy busy(*this);
    run();
  });
  retry_ = evtimer_new(base(), on_retry, this);
  reap_ = event_new(base(), -1, 0, on_reap, this);
  if (retry_ == nullptr || reap_ == nullptr) return failed("cannot create the loop's events");
  const grpc::Status started = thread_->start([this] {
    current_loop = this;
    Busy busy(*this);
    connect();
  });
  if (!started.ok()) return failed("cannot start a loop thread: " + started.error_message());
  return grpc::Status::OK;
}

Loop::~Loop() {
  stop();
  graveyard_.clear();
  for (event* e : {retry_, reap_}) {
    if (e != nullptr) event_free(e);
  }
  // Runs the tasks posted after the stop (calls in them end at once: the loop is stopping), then
  // frees the loop's base.
  thread_.reset();
}

void Loop::post(std::function<void()> task) { thread_->post(std::move(task)); }

void Loop::stop() {
  if (!thread_ || stopped_) return;
  stopped_ = true;
  thread_->stop([this] {
    Busy busy(*this);
    shut_down();
  });
}

void Loop::shut_down() {
  stopping_ = true;
  if (retry_ != nullptr) evtimer_del(retry_);
  std::vector<std::unique_ptr<Connection>> connections = std::move(draining_);
  draining_.clear();
  if (current_) connections.push_back(std::move(current_));
  for (auto& connection : connections) {
    Connection* c = connection.get();
    graveyard_.push_back(std::move(connection));
    c->release();
    for (OutgoingCall* call : c->session.close(shut_down_status())) end_now(*call, shut_down_status());
  }
  std::deque<OutgoingCall*> waiting = std::move(waiting_);
  waiting_.clear();
  for (OutgoingCall* call : waiting) end_now(*call, shut_down_status());
  publish_state(false, nullptr);
}

void Loop::on_reap(evutil_socket_t, short, void* arg) { static_cast<Loop*>(arg)->graveyard_.clear(); }

void Loop::on_retry(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Loop*>(arg);
  Busy busy(*self);
  if (!self->current_ && !self->stopping_) self->connect();
}

// End of a callback: submit what was started during it, then write what the sessions have.
void Loop::settle() {
  for (int round = 0; !starting_.empty() && round < 1000000; ++round) {
    std::vector<OutgoingCall*> batch;
    batch.swap(starting_);
    for (OutgoingCall* call : batch) submit(call);
  }
  for (size_t i = 0; i < dirty_.size(); ++i) {
    if (dirty_[i]->dirty) dirty_[i]->write(output_);
  }
  dirty_.clear();
}

void Loop::mark_dirty(Connection* connection) {
  if (connection->dirty) return;
  connection->dirty = true;
  dirty_.push_back(connection);
}

void Loop::publish_state(bool is_established, const std::string* cause) {
  established.store(is_established, std::memory_order_relaxed);
  {
    std::lock_guard lock(link_.state_mutex);
    if (cause != nullptr) {
      attempt_ended = true;
      last_cause = *cause;
    }
    if (is_established) attempt_ended = true;
  }
  link_.state_changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Connections

void Loop::connect() {
  if (stopping_) return;
  // The link's budget of attempts may keep a later turn for this one; it starts then, unasked.
  if (!turn_kept_) {
    const auto wait = link_.attempts.take(AttemptBudget::Clock::now());
    if (wait > AttemptBudget::Duration::zero()) {
      turn_kept_ = true;
      const timeval t = event_loop::to_timeval(std::chrono::ceil<std::chrono::milliseconds>(wait));
      evtimer_add(retry_, &t);
      return;
    }
  }
  turn_kept_ = false;
  SessionSettings settings;
  settings.scheme = link_.tls ? "https" : "http";
  settings.authority = link_.endpoint.target;
  settings.user_agent = link_.options.user_agent;
  settings.last_stream_id = link_.options.last_stream_id;
  reconnect_.attempt_started();
  current_ = std::make_unique<Connection>(*this, settings);
  current_->begin(link_.options.connect_timeout);
}

// The current connection is gone or takes no new calls: the next attempt starts at once after
// one that carried calls, after the backoff otherwise; meanwhile calls end at once.
void Loop::next_attempt(bool carried, const std::string& cause) {
  last_cause_ = cause;
  publish_state(false, &last_cause_);
  const auto delay = reconnect_.ended(carried);
  if (delay == Reconnect::Duration::zero()) return connect();
  const timeval t = event_loop::to_timeval(std::chrono::ceil<std::chrono::milliseconds>(delay));
  evtimer_add(retry_, &t);
  std::deque<OutgoingCall*> waiting = std::move(waiting_);
  waiting_.clear();
  for (OutgoingCall* call : waiting) {
    end_now(*call, grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + cause));
  }
}

// The current connection takes no new calls; it finishes its own while a fresh one is opened.
void Loop::rotate() {
  if (!current_) return;
  Connection* old = current_.get();
  draining_.push_back(std::move(current_));
  const std::string& problem = old->session.problem();
  // Calls still open on it were taken by the store (its stream ids ran out, or it is going away
  // after them): a working connection, replaced at once. One that took none is a failed attempt.
  const bool worked = old->carried_a_call || old->session.open_calls() > 0;
  next_attempt(worked, problem.empty() ? "the connection takes no new calls" : problem);
  if (old->session.open_calls() == 0) after_activity(old);
}

void Loop::attempt_failed(Connection* connection, const std::string& cause) {
  if (connection != current_.get()) {
    // A draining connection cannot be attempting; treat it as lost.
    return connection_lost(connection, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
  }
  retire(connection);
  next_attempt(false, cause);
}

void Loop::connection_established(Connection* connection) {
  if (connection != current_.get()) return;
  reconnect_.established();
  publish_state(true, nullptr);
  std::deque<OutgoingCall*> waiting = std::move(waiting_);
  waiting_.clear();
  for (OutgoingCall* call : waiting) submit(call);
}

void Loop::call_carried() { reconnect_.call_carried(); }

void Loop::connection_lost(Connection* connection, const grpc::Status& status) {
  std::unique_ptr<Connection> owned;
  const bool was_current = connection == current_.get();
  if (was_current) {
    owned = std::move(current_);
  } else {
    auto it = std::find_if(draining_.begin(), draining_.end(), [&](auto& c) { return c.get() == connection; });
    if (it == draining_.end()) return;
    owned = std::move(*it);
    draining_.erase(it);
  }
  connection->release();
  graveyard_.push_back(std::move(owned));
  event_active(reap_, EV_READ, 0);
  if (was_current && !stopping_) next_attempt(connection->carried_a_call, status.error_message());
  const std::string& problem = connection->session.problem();
  requeue(connection->session.close(status), problem.empty() ? status.error_message() : problem);
}

void Loop::after_activity(Connection* connection) {
  if (connection->state == Connection::State::closed) return;
  mark_dirty(connection);
  std::vector<OutgoingCall*> unprocessed = connection->session.take_unprocessed();
  if (connection == current_.get() && connection->state == Connection::State::established &&
      !connection->session.accepting()) {
    rotate();
  }
  if (!unprocessed.empty()) {
    const std::string& problem = connection->session.problem();
    requeue(unprocessed, problem.empty() ? "the store refused the stream (REFUSED_STREAM)" : problem);
  }
  if (connection != current_.get() && connection->session.open_calls() == 0) {
    connection->write(output_);
    connection_lost(connection, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection closed"));
  }
}

void Loop::retire(Connection* connection) {
  connection->release();
  if (connection == current_.get()) graveyard_.push_back(std::move(current_));
  event_active(reap_, EV_READ, 0);
}

}  // namespace veldra::store::h2
