#include "store/h2/loop.h"

#include <algorithm>

#include "store/h2/connection.h"

namespace veldra::store::h2 {

namespace {

thread_local Loop* current_loop = nullptr;

timeval to_timeval(std::chrono::steady_clock::duration d) {
  const auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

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
  base_ = event_base_new();
  if (base_ == nullptr) return failed("cannot create an event loop");
  dns_ = evdns_base_new(base_, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  if (dns_ == nullptr) return failed("cannot set up the DNS resolver");
  // As libevent does for its default: a missing file leaves a resolver asking 127.0.0.1.
  evdns_base_resolv_conf_parse(dns_, DNS_OPTIONS_ALL, link_.options.resolv_conf.c_str());
  wake_ = event_new(base_, -1, 0, on_wake, this);
  retry_ = evtimer_new(base_, on_retry, this);
  reap_ = event_new(base_, -1, 0, on_reap, this);
  if (wake_ == nullptr || retry_ == nullptr || reap_ == nullptr) return failed("cannot create the loop's events");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return failed(std::string("cannot start a loop thread: ") + e.what());
  }
  return grpc::Status::OK;
}

void Loop::run() {
  current_loop = this;
  post([this] { connect(); });
  event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  current_loop = nullptr;
}

Loop::~Loop() {
  if (thread_.joinable()) thread_.join();
  // Tasks posted after the loop stopped: calls in them end at once since the loop is stopping.
  std::vector<std::function<void()>> left;
  for (int round = 0; round < 1000; ++round) {
    {
      std::lock_guard lock(post_mutex_);
      left.swap(posted_);
    }
    if (left.empty()) break;
    for (auto& task : left) task();
    left.clear();
  }
  graveyard_.clear();
  for (event* e : {wake_, retry_, reap_}) {
    if (e != nullptr) event_free(e);
  }
  if (dns_ != nullptr) evdns_base_free(dns_, 0);
  for (Resolution* resolution : resolutions_) delete resolution;
  if (base_ != nullptr) event_base_free(base_);
}

void Loop::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(post_mutex_);
    wake = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (wake && wake_ != nullptr) event_active(wake_, EV_READ, 0);
}

void Loop::on_wake(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Loop*>(arg);
  Busy busy(*self);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(self->post_mutex_);
    tasks.swap(self->posted_);
  }
  for (auto& task : tasks) task();
}

void Loop::stop() {
  if (!thread_.joinable()) return;
  post([this] {
    shut_down();
    // Lets the resolver report cancellations before the loop ends.
    event_base_loopexit(base_, nullptr);
  });
  thread_.join();
}

void Loop::shut_down() {
  stopping_ = true;
  evtimer_del(retry_);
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
  const timeval t = to_timeval(delay);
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
