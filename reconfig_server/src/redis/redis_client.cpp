#include "redis/redis_client.h"

#include <event2/event.h>

#include <deque>
#include <future>
#include <unordered_set>

#include "event_loop/loop_thread.h"
#include "event_loop/time.h"
#include "redis/notice_budget.h"
#include "redis/notice_loops.h"
#include "redis/redis_connection.h"
#include "redis/redis_pipeline.h"
#include "redis/redis_protocol.h"
#include "settings/settings.h"

namespace veldra {

namespace {

// A notice waiting for its turn: begin() when it comes; deleted when the loop stops, unbegun or
// in the middle of its exchange.
class WaitingNotice {
 public:
  virtual ~WaitingNotice() = default;
  virtual void begin() = 0;
};

}  // namespace

struct RedisEventLoop::Impl final : NoticeBudget::Member {
  event_loop::LoopThread* thread = nullptr;
  std::unique_ptr<event_loop::LoopThread> owned;  // when the thread is the loop's own
  std::shared_ptr<NoticeBudget> budget;

  // Loop thread only.
  bool stopped = false;  // notices arriving from then on are abandoned
  std::deque<WaitingNotice*> queued;
  std::unordered_set<WaitingNotice*> exchanging;  // per-notice exchanges begun and not finished
  size_t spare_turns = 0;                         // held here and not in use
  bool admitting = false;
  // With REDIS_CONNECTIONS=persistent: one per set of Redis settings (the service has one).
  std::vector<std::unique_ptr<RedisPipeline>> pipelines;

  void grant() override;
  void enqueue(WaitingNotice* notice);
  void ended();
  void admit();
  void leave();
  // From any thread while the loop runs: runs `task` there and returns once it has run.
  void run_and_wait(const std::function<void()>& task);
  RedisPipeline& pipeline_for(const RedisSettings& settings, const std::shared_ptr<RedisTls>& tls);
};

namespace {

using redis_protocol::Command;
using redis_protocol::ReplyOutcome;

// The loop's own messages when it cannot be made, as the service has always printed them.
std::string loop_failure(const grpc::Status& status) {
  if (status.error_message() == "cannot create an event loop") return "cannot create the event loop";
  return status.error_message();
}

// One notice's exchange with Redis on a connection of its own, on the loop thread from start to
// end. It is deleted when its result has been delivered and none of its own callbacks is still
// running.
class Exchange final : public WaitingNotice, private RedisConnection::Owner {
 public:
  Exchange(RedisEventLoop::Impl* loop, const RedisSettings& settings, std::shared_ptr<RedisTls> tls,
           std::vector<Command> commands, std::chrono::milliseconds timeout, RedisEventLoop::Done done)
      : loop_(loop),
        settings_(settings),
        tls_(std::move(tls)),
        commands_(std::move(commands)),
        timeout_(timeout),
        done_(std::move(done)) {}

  // Abandoned in the middle when the loop stops: closed without a result.
  ~Exchange() override {
    if (connection_ != nullptr) connection_->close(false);
    if (timer_ != nullptr) event_free(timer_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Called when the exchange may talk to Redis: the time bound starts now.
  void begin() override {
    Hold hold(this);  // a step may end the exchange before begin returns
    loop_->exchanging.insert(this);
    began_ = std::chrono::steady_clock::now();
    timer_ = evtimer_new(loop_->thread->base(), on_timeout, this);
    if (timer_ == nullptr) return finish("cannot arm the time-out");
    const timeval bound = event_loop::to_timeval(timeout_);
    evtimer_add(timer_, &bound);
    connection_ = new RedisConnection(*loop_->thread, settings_, tls_, *this);
    connection_->begin();
  }

 private:
  struct Hold {
    explicit Hold(Exchange* e) : exchange(e) { ++exchange->refs_; }
    ~Hold() { exchange->release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Exchange* exchange;
  };

  void release() {
    if (--refs_ == 0) delete this;
  }

  // The exchange's stage, for the time-out's message.
  std::string stage() const {
    if (waiting_for_reply_) return "waiting for the reply to " + command_name();
    return connection_ != nullptr ? connection_->stage() : "starting";
  }

  void connection_ready() override {
    Hold hold(this);
    send_command();
  }

  void connection_received(std::string_view bytes) override {
    Hold hold(this);
    in_.append(bytes);
    take_replies();
  }

  void connection_failed(ConnectionFailure failure) override {
    Hold hold(this);
    if (!failure.closed_by_redis()) return finish(std::move(failure.cause), failure.failure);
    if (in_.empty()) return finish("connection closed by Redis before the reply to " + command_name());
    finish("connection closed by Redis in the middle of the reply to " + command_name(), NoticeFailure::reply);
  }

  // ---- Commands and replies, one command at a time

  void send_command() {
    waiting_for_reply_ = true;
    connection_->send(commands_[next_command_].bytes);
  }

  void take_replies() {
    for (;;) {
      const ReplyOutcome outcome = redis_protocol::read_reply(in_, commands_[next_command_]);
      if (outcome.kind == ReplyOutcome::Kind::NeedMore) return;
      if (outcome.kind == ReplyOutcome::Kind::Failed) return finish(outcome.error, refusal_class(outcome.error));
      in_.erase(0, outcome.consumed);
      if (++next_command_ == commands_.size()) {  // PUBLISH; anything after its reply is ignored
        unheard_ = outcome.integer == 0;
        return finish(std::nullopt);
      }
      send_command();
      if (finished_) return;
    }
  }

  const std::string& command_name() const { return commands_[next_command_].name; }

  NoticeFailure refusal_class(std::string_view error) const {
    return redis_protocol::refusal_class(command_name(), error);
  }

  static void on_timeout(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    Hold hold(self);
    self->finish("timed out after " + std::to_string(self->timeout_.count()) + " ms " + self->stage(),
                 NoticeFailure::timeout);
  }

  // ---- The end: close at once, then deliver the result and let the next notice in.

  // A failure is a connection failure unless its caller classes it otherwise.
  void finish(std::optional<std::string> error, NoticeFailure failure = NoticeFailure::connect) {
    if (finished_) return;
    finished_ = true;
    loop_->exchanging.erase(this);
    NoticeOutcome outcome{std::move(error), failure, unheard_, std::chrono::steady_clock::now() - began_};
    if (connection_ != nullptr) connection_->close(!outcome.error);
    connection_ = nullptr;
    if (timer_ != nullptr) event_free(timer_);
    timer_ = nullptr;
    auto done = std::move(done_);
    done(std::move(outcome));
    RedisEventLoop::Impl* loop = loop_;
    release();  // the exchange's own reference; `this` may be gone now
    loop->ended();
  }

  RedisEventLoop::Impl* loop_;
  RedisSettings settings_;
  std::shared_ptr<RedisTls> tls_;
  std::vector<Command> commands_;
  std::chrono::milliseconds timeout_;
  RedisEventLoop::Done done_;

  std::chrono::steady_clock::time_point began_;
  int refs_ = 1;  // the exchange's own, dropped when it finishes
  bool finished_ = false;
  event* timer_ = nullptr;
  RedisConnection* connection_ = nullptr;  // from begin until the end

  size_t next_command_ = 0;
  bool waiting_for_reply_ = false;
  bool unheard_ = false;  // PUBLISH answered 0
  std::string in_;
};

// A notice on the persistent connection: its turn hands it to the pipeline, which reports its end.
class PipelinedNotice final : public WaitingNotice {
 public:
  PipelinedNotice(RedisEventLoop::Impl* loop, const RedisSettings& settings, std::shared_ptr<RedisTls> tls,
                  Command publish, std::chrono::milliseconds timeout, RedisEventLoop::Done done)
      : loop_(loop),
        settings_(settings),
        tls_(std::move(tls)),
        publish_(std::move(publish)),
        timeout_(timeout),
        done_(std::move(done)) {}

  void begin() override {
    RedisPipeline& pipeline = loop_->pipeline_for(settings_, tls_);
    pipeline.publish(std::move(publish_), timeout_, std::move(done_));
    delete this;
  }

 private:
  RedisEventLoop::Impl* loop_;
  RedisSettings settings_;
  std::shared_ptr<RedisTls> tls_;
  Command publish_;
  std::chrono::milliseconds timeout_;
  RedisEventLoop::Done done_;
};

}  // namespace

void RedisEventLoop::Impl::enqueue(WaitingNotice* notice) {
  // After the stop a notice is abandoned like those still in progress: its result never comes.
  if (stopped) {
    delete notice;
    return;
  }
  queued.push_back(notice);
  admit();
}

RedisPipeline& RedisEventLoop::Impl::pipeline_for(const RedisSettings& settings, const std::shared_ptr<RedisTls>& tls) {
  for (const auto& pipeline : pipelines) {
    if (pipeline->settings() == settings && pipeline->tls() == tls) return *pipeline;
  }
  pipelines.push_back(std::make_unique<RedisPipeline>(*thread, settings, tls, [this] { ended(); }));
  return *pipelines.back();
}

void RedisEventLoop::Impl::grant() {
  thread->post([this] {
    if (stopped) return;
    ++spare_turns;
    admit();
  });
}

// The turn goes to another loop's waiting notice before this loop's own next, so that a loop with
// a long queue does not keep every turn while another waits.
void RedisEventLoop::Impl::ended() {
  if (budget->pass_on(*this)) ++spare_turns;
  admit();
}

// An exchange may end inside begin(); the guard turns that into another turn of this loop
// instead of a recursion as deep as the queue.
void RedisEventLoop::Impl::admit() {
  if (admitting) return;
  admitting = true;
  while (!queued.empty()) {
    if (spare_turns > 0) {
      --spare_turns;
    } else if (!budget->take_or_wait(*this)) {
      break;
    }
    WaitingNotice* next = queued.front();
    queued.pop_front();
    next->begin();
  }
  admitting = false;
  if (!queued.empty()) return;
  waiting.store(false, std::memory_order_seq_cst);
  // Turns that came while nothing waits here go on to a loop where notices wait, or back.
  while (spare_turns > 0) {
    --spare_turns;
    budget->pass_on(*this);
  }
}

void RedisEventLoop::Impl::leave() {
  if (stopped) return;
  stopped = true;
  for (WaitingNotice* notice : queued) delete notice;  // never begun: nothing of theirs is open
  queued.clear();
  for (WaitingNotice* notice : exchanging) delete notice;  // their connections closed, no result
  exchanging.clear();
  pipelines.clear();  // their connections closed, their notices abandoned
}

void RedisEventLoop::Impl::run_and_wait(const std::function<void()>& task) {
  if (event_loop::LoopThread::current() == thread) return task();
  std::promise<void> ran;
  thread->post([&] {
    task();
    ran.set_value();
  });
  ran.get_future().wait();
}

StatusOr<std::unique_ptr<RedisEventLoop>> RedisEventLoop::start(const std::string& resolv_conf) {
  auto thread = event_loop::LoopThread::create(resolv_conf);
  if (!thread.ok()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, loop_failure(thread.status()));
  if (grpc::Status started = (*thread)->start(); !started.ok()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, started.error_message());
  }
  std::unique_ptr<RedisEventLoop> loop = on(**thread, std::make_shared<NoticeBudget>());
  loop->impl_->budget->set_max(DEFAULT_MAX_NOTICES_IN_PROGRESS);
  loop->impl_->owned = std::move(*thread);
  return loop;
}

std::unique_ptr<RedisEventLoop> RedisEventLoop::on(event_loop::LoopThread& thread,
                                                   std::shared_ptr<NoticeBudget> budget) {
  std::unique_ptr<RedisEventLoop> loop(new RedisEventLoop());
  loop->impl_ = std::make_unique<Impl>();
  loop->impl_->thread = &thread;
  loop->impl_->budget = std::move(budget);
  loop->impl_->budget->join(*loop->impl_);
  return loop;
}

RedisEventLoop::~RedisEventLoop() {
  if (!impl_) return;
  if (impl_->owned) {
    impl_->owned->stop([impl = impl_.get()] { impl->leave(); });
    impl_->owned.reset();  // runs what was posted after the stop, with the state still here
    return;
  }
  leave_thread();
}

void RedisEventLoop::leave_thread() {
  impl_->run_and_wait([impl = impl_.get()] { impl->leave(); });
}

void RedisEventLoop::set_max_in_progress(size_t max) { impl_->budget->set_max(max); }

std::thread::id RedisEventLoop::thread_id() const { return impl_->thread->thread_id(); }

void RedisEventLoop::publish(const RedisSettings& settings, const std::shared_ptr<RedisTls>& tls,
                             const std::string& channel, const std::string& payload, std::chrono::milliseconds timeout,
                             RedisConnections connections, Done done) {
  WaitingNotice* notice = nullptr;
  if (connections == RedisConnections::persistent) {
    notice = new PipelinedNotice(impl_.get(), settings, tls, redis_protocol::publish_command(channel, payload), timeout,
                                 std::move(done));
  } else {
    notice = new Exchange(impl_.get(), settings, tls, redis_protocol::notice_commands(settings, channel, payload),
                          timeout, std::move(done));
  }
  impl_->thread->post([loop = impl_.get(), notice] { loop->enqueue(notice); });
}

bool PublishAwaitable::await_suspend(std::coroutine_handle<> h) {
  RedisEventLoop& loop = client_.loops != nullptr ? client_.loops->pick() : *client_.loop;
  event_loop::LoopThread* awaiting_on = event_loop::LoopThread::current();
  loop.publish(client_.settings, client_.tls, channel_, payload_, client_.timeout, client_.connections,
               [this, awaiting_on](NoticeOutcome outcome) {
                 outcome_ = std::move(outcome);
                 // The notice ran on the awaiting coroutine's own loop: it goes on here and now.
                 if (awaiting_on != nullptr && event_loop::LoopThread::current() == awaiting_on) {
                   return rendezvous_.complete();
                 }
                 // An alarm due now runs its callback on a gRPC thread. Nothing here may touch
                 // `this` after Set: the coroutine may already have moved on.
                 resume_.emplace();
                 resume_->Set(std::chrono::system_clock::now(), [this](bool) { rendezvous_.complete(); });
               });
  return rendezvous_.suspend(h);
}

}  // namespace veldra
