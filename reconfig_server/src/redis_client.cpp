#include "redis_client.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <thread>

namespace veldra {

struct RedisEventLoop::Impl {
  event_base* base = nullptr;
  std::thread thread;
};

namespace {

// One notice's exchange. Deleted when its result was delivered and hiredis no longer holds it:
// `refs` counts the context (until it is freed) and every command whose callback is pending.
struct PublishOp {
  event_base* base = nullptr;
  RedisSettings settings;
  std::string channel;
  std::string payload;
  std::chrono::milliseconds timeout{};
  RedisEventLoop::Done done;

  redisAsyncContext* ac = nullptr;
  event* timer = nullptr;
  bool connected = false;
  bool context_gone = false;
  bool finished = false;
  int refs = 0;
  std::optional<std::string> error;

  void release() {
    if (--refs == 0) {
      if (timer != nullptr) event_free(timer);
      delete this;
    }
  }

  void finish(std::optional<std::string> failure) {
    if (finished) return;
    finished = true;
    if (timer != nullptr) evtimer_del(timer);
    auto callback = std::move(done);
    callback(std::move(failure));
  }

  // `closing`: hiredis is already tearing the connection down (a null reply).
  void fail(std::string reason, bool closing) {
    if (!error) error = std::move(reason);
    finish(error);
    if (!closing && !context_gone && connected) redisAsyncDisconnect(ac);
  }
};

std::string reply_error(redisAsyncContext* ac, const redisReply* reply) {
  if (reply == nullptr) {
    return ac != nullptr && ac->errstr[0] != '\0' ? std::string(ac->errstr) : std::string("connection closed");
  }
  if (reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
  return "unexpected reply type " + std::to_string(reply->type);
}

void send_publish(PublishOp* op);
void send_select(PublishOp* op);

template <void (*Next)(PublishOp*)>
void on_ok_reply(redisAsyncContext* ac, void* r, void* privdata) {
  auto* op = static_cast<PublishOp*>(privdata);
  auto* reply = static_cast<redisReply*>(r);
  if (!op->finished) {
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      op->fail(reply_error(ac, reply), reply == nullptr);
    } else {
      Next(op);
    }
  }
  op->release();
}

void on_publish_reply(redisAsyncContext* ac, void* r, void* privdata) {
  auto* op = static_cast<PublishOp*>(privdata);
  auto* reply = static_cast<redisReply*>(r);
  if (!op->finished) {
    if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER) {
      op->finish(std::nullopt);
      if (!op->context_gone) redisAsyncDisconnect(ac);
    } else {
      op->fail(reply_error(ac, reply), reply == nullptr);
    }
  }
  op->release();
}

void send_publish(PublishOp* op) {
  ++op->refs;
  redisAsyncCommand(op->ac, on_publish_reply, op, "PUBLISH %b %b", op->channel.data(), op->channel.size(),
                    op->payload.data(), op->payload.size());
}

void send_select(PublishOp* op) {
  if (op->settings.database == 0) return send_publish(op);
  ++op->refs;
  redisAsyncCommand(op->ac, on_ok_reply<send_publish>, op, "SELECT %lld",
                    static_cast<long long>(op->settings.database));
}

void send_auth(PublishOp* op) {
  const auto& s = op->settings;
  if (!s.password && !s.username) return send_select(op);
  ++op->refs;
  const std::string password = s.password.value_or("");
  if (s.username) {
    redisAsyncCommand(op->ac, on_ok_reply<send_select>, op, "AUTH %b %b", s.username->data(), s.username->size(),
                      password.data(), password.size());
  } else {
    redisAsyncCommand(op->ac, on_ok_reply<send_select>, op, "AUTH %b", password.data(), password.size());
  }
}

void on_connect(const redisAsyncContext* ac, int status) {
  auto* op = static_cast<PublishOp*>(ac->data);
  if (status == REDIS_OK) {
    op->connected = true;
    return;
  }
  // hiredis frees the context right after this callback, without a disconnect callback.
  if (!op->error) op->error = ac->errstr[0] != '\0' ? ac->errstr : "connection failed";
  op->context_gone = true;
  op->finish(op->error);
  op->release();
}

void on_disconnect(const redisAsyncContext* ac, int /*status*/) {
  auto* op = static_cast<PublishOp*>(ac->data);
  op->context_gone = true;
  op->finish(op->error ? op->error : std::optional<std::string>("connection closed"));
  op->release();
}

void on_timeout(evutil_socket_t, short, void* arg) {
  auto* op = static_cast<PublishOp*>(arg);
  op->error = "timed out after " + std::to_string(op->timeout.count()) + " ms";
  op->finish(op->error);
  ++op->refs;  // keep op alive across the callbacks that freeing triggers
  const bool connected = op->connected;
  op->context_gone = true;
  redisAsyncFree(op->ac);
  if (!connected) op->release();  // no disconnect callback comes for a context never connected
  op->release();
}

void start_publish(evutil_socket_t, short, void* arg) {
  auto* op = static_cast<PublishOp*>(arg);
  op->refs = 1;  // the context's reference
  op->ac = op->settings.unix_path.empty()
               ? redisAsyncConnect(op->settings.host.c_str(), op->settings.port)
               : redisAsyncConnectUnix(op->settings.unix_path.c_str());
  if (op->ac == nullptr || op->ac->err != 0) {
    std::string reason = op->ac != nullptr ? op->ac->errstr : "cannot allocate Redis context";
    if (op->ac != nullptr) redisAsyncFree(op->ac);
    op->finish(reason);
    op->release();
    return;
  }
  op->ac->data = op;
  redisLibeventAttach(op->ac, op->base);
  redisAsyncSetConnectCallback(op->ac, on_connect);
  redisAsyncSetDisconnectCallback(op->ac, on_disconnect);
  op->timer = evtimer_new(op->base, on_timeout, op);
  timeval tv{static_cast<time_t>(op->timeout.count() / 1000),
             static_cast<suseconds_t>((op->timeout.count() % 1000) * 1000)};
  evtimer_add(op->timer, &tv);
  send_auth(op);
}

}  // namespace

std::unique_ptr<RedisEventLoop> RedisEventLoop::start(std::string& error) {
  static const bool threads_ready = evthread_use_pthreads() == 0;
  if (!threads_ready) {
    error = "libevent has no thread support";
    return nullptr;
  }
  std::unique_ptr<RedisEventLoop> loop(new RedisEventLoop());
  loop->impl_ = std::make_unique<Impl>();
  loop->impl_->base = event_base_new();
  if (loop->impl_->base == nullptr) {
    error = "cannot create the event loop";
    return nullptr;
  }
  try {
    loop->impl_->thread = std::thread([base = loop->impl_->base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
  } catch (const std::system_error& e) {
    error = e.what();
    event_base_free(loop->impl_->base);
    return nullptr;
  }
  return loop;
}

RedisEventLoop::~RedisEventLoop() {
  if (!impl_) return;
  // Stop from inside the loop: a break requested before the loop has started would be lost.
  const timeval now{0, 0};
  event_base_once(
      impl_->base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); },
      impl_->base, &now);
  if (impl_->thread.joinable()) impl_->thread.join();
  event_base_free(impl_->base);
}

void RedisEventLoop::publish(const RedisSettings& settings, std::string channel, std::string payload,
                             std::chrono::milliseconds timeout, Done done) {
  auto* op = new PublishOp();
  op->base = impl_->base;
  op->settings = settings;
  op->channel = std::move(channel);
  op->payload = std::move(payload);
  op->timeout = timeout;
  op->done = std::move(done);
  const timeval now{0, 0};
  if (event_base_once(impl_->base, -1, EV_TIMEOUT, start_publish, op, &now) != 0) {
    auto callback = std::move(op->done);
    delete op;
    callback("cannot schedule the Redis exchange");
  }
}

}  // namespace veldra
