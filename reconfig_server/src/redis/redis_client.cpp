#include "redis/redis_client.h"

#include <event2/event.h>

#include <atomic>
#include <deque>

#include "event_loop/loop_thread.h"
#include "event_loop/time.h"
#include "redis/redis_connection.h"
#include "redis/redis_pipeline.h"
#include "redis/redis_protocol.h"
#include "settings/settings.h"

namespace veldra {

namespace {

// A notice waiting for its turn: begin() when it comes; deleted unbegun when the loop stops.
class WaitingNotice {
 public:
  virtual ~WaitingNotice() = default;
  virtual void begin() = 0;
};

}  // namespace

struct RedisEventLoop::Impl {
  std::unique_ptr<event_loop::LoopThread> thread;
  std::atomic<size_t> max_in_progress{DEFAULT_MAX_NOTICES_IN_PROGRESS};

  // Loop thread only.
  bool stopped = false;  // notices arriving from then on are abandoned
  size_t in_progress = 0;
  std::deque<WaitingNotice*> waiting;
  bool admitting = false;
  // With REDIS_CONNECTIONS=persistent: one per set of Redis settings (the service has one).
  std::vector<std::unique_ptr<RedisPipeline>> pipelines;

  void enqueue(WaitingNotice* notice);
  void ended();
  void admit();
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

  // Called when the exchange may talk to Redis: the time bound starts now.
  void begin() override {
    Hold hold(this);  // a step may end the exchange before begin returns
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
  waiting.push_back(notice);
  admit();
}

RedisPipeline& RedisEventLoop::Impl::pipeline_for(const RedisSettings& settings, const std::shared_ptr<RedisTls>& tls) {
  for (const auto& pipeline : pipelines) {
    if (pipeline->settings() == settings && pipeline->tls() == tls) return *pipeline;
  }
  pipelines.push_back(std::make_unique<RedisPipeline>(*thread, settings, tls, [this] { ended(); }));
  return *pipelines.back();
}

void RedisEventLoop::Impl::ended() {
  --in_progress;
  admit();
}

// An exchange may end inside begin(); the guard turns that into another turn of this loop
// instead of a recursion as deep as the queue.
void RedisEventLoop::Impl::admit() {
  if (admitting) return;
  admitting = true;
  while (in_progress < max_in_progress.load(std::memory_order_relaxed) && !waiting.empty()) {
    WaitingNotice* next = waiting.front();
    waiting.pop_front();
    ++in_progress;
    next->begin();
  }
  admitting = false;
}

StatusOr<std::unique_ptr<RedisEventLoop>> RedisEventLoop::start(const std::string& resolv_conf) {
  auto thread = event_loop::LoopThread::create(resolv_conf);
  if (!thread.ok()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, loop_failure(thread.status()));
  if (grpc::Status started = (*thread)->start(); !started.ok()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, started.error_message());
  }
  std::unique_ptr<RedisEventLoop> loop(new RedisEventLoop());
  loop->impl_ = std::make_unique<Impl>();
  loop->impl_->thread = std::move(*thread);
  return loop;
}

RedisEventLoop::~RedisEventLoop() {
  if (!impl_ || !impl_->thread) return;
  impl_->thread->stop([impl = impl_.get()] {
    impl->stopped = true;
    for (WaitingNotice* waiting : impl->waiting) delete waiting;  // never begun: nothing of theirs is open
    impl->waiting.clear();
    impl->pipelines.clear();  // their connections closed, their notices abandoned
  });
  impl_->thread.reset();
}

void RedisEventLoop::set_max_in_progress(size_t max) {
  impl_->max_in_progress.store(max == 0 ? 1 : max, std::memory_order_relaxed);
}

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

}  // namespace veldra
