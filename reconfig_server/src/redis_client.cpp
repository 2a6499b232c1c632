#include "redis_client.h"

#include <event2/event.h>
#include <event2/util.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "event_loop/connector.h"
#include "event_loop/loop_thread.h"
#include "event_loop/socket_io.h"
#include "event_loop/time.h"
#include "redis_protocol.h"
#include "settings.h"
#include "tls/client.h"

namespace veldra {

namespace {
class Exchange;
}

struct RedisEventLoop::Impl {
  std::unique_ptr<event_loop::LoopThread> thread;
  std::atomic<size_t> max_in_progress{DEFAULT_MAX_NOTICES_IN_PROGRESS};

  // Loop thread only.
  bool stopped = false;  // notices arriving from then on are abandoned
  size_t in_progress = 0;
  std::deque<Exchange*> waiting;
  bool admitting = false;

  void enqueue(Exchange* exchange);
  void ended();
  void admit();
};

namespace {

using redis_protocol::Command;
using redis_protocol::ReplyOutcome;

using event_loop::Connector;
using event_loop::IoResult;

std::string system_error(int code) { return evutil_socket_error_to_string(code); }

constexpr int MAX_TLS_READS_PER_TURN = 16;

// The loop's own messages when it cannot be made, as the service has always printed them.
std::string loop_failure(const grpc::Status& status) {
  if (status.error_message() == "cannot create an event loop") return "cannot create the event loop";
  return status.error_message();
}

// One notice's exchange with Redis, on the loop thread from start to end. It is deleted when its
// result has been delivered and none of its own callbacks is still running.
class Exchange {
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
  void begin() {
    Hold hold(this);  // a step may end the exchange before begin returns
    began_ = std::chrono::steady_clock::now();
    timer_ = evtimer_new(loop_->thread->base(), on_timeout, this);
    if (timer_ == nullptr) return finish("cannot arm the time-out");
    const timeval bound = event_loop::to_timeval(timeout_);
    evtimer_add(timer_, &bound);
    if (!settings_.unix_path.empty()) return connect_unix();
    connect_tcp();
  }

 private:
  struct Hold {
    explicit Hold(Exchange* e) : exchange(e) { ++exchange->refs_; }
    ~Hold() { exchange->release(); }
    Exchange* exchange;
  };

  void release() {
    if (--refs_ == 0) delete this;
  }

  // ---- Connecting

  // Name resolution (never blocking the loop), then each resolved address in order.
  void connect_tcp() {
    stage_ = "resolving " + settings_.host;
    connector_ = std::make_unique<Connector>(*loop_->thread, settings_.host, settings_.port,
                                             [this](StatusOr<int> socket) { tcp_connected(std::move(socket)); });
    connector_->begin();
  }

  void tcp_connected(StatusOr<int> socket) {
    Hold hold(this);
    const event_loop::ConnectFailure failure = connector_->failure();
    connector_.reset();
    if (!socket.ok() && failure.resolving) return finish("cannot resolve " + settings_.host + ": " + failure.detail);
    const std::string failed = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": ";
    if (!socket.ok()) return finish(failed + (failure.detail.empty() ? "no address" : failure.detail));
    if (!watch(*socket)) return finish(failed + "cannot watch the socket");
    if (settings_.tls) return start_tls();
    connected();
  }

  // The exchange's stage, for the time-out's message.
  std::string stage() const {
    if (connector_ == nullptr) return stage_;
    const sockaddr* address = connector_->connecting_to();
    return address == nullptr ? stage_ : "connecting to " + event_loop::address_text(address);
  }

  void connect_unix() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (settings_.unix_path.size() >= sizeof address.sun_path) return finish("Unix socket path too long");
    std::memcpy(address.sun_path, settings_.unix_path.c_str(), settings_.unix_path.size() + 1);
    stage_ = "connecting to " + settings_.unix_path;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unix_connect_failed(system_error(errno));
    if (!watch(fd)) return unix_connect_failed("cannot watch the socket");
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return connected();
    if (errno != EINPROGRESS) return unix_connect_failed(system_error(errno));
    connecting_ = true;
    event_add(writable_, nullptr);
  }

  void unix_connect_failed(const std::string& cause) {
    finish("cannot connect to " + settings_.unix_path + ": " + cause);
  }

  // Takes `fd` as the exchange's socket; false when it cannot be watched.
  bool watch(int fd) {
    fd_ = fd;
    readable_ = event_new(loop_->thread->base(), fd_, EV_READ | EV_PERSIST, on_readable, this);
    writable_ = event_new(loop_->thread->base(), fd_, EV_WRITE, on_writable, this);
    return readable_ != nullptr && writable_ != nullptr;
  }

  // A TCP connection is ended with a reset, not a FIN: the side that closes first keeps the
  // connection in TIME_WAIT for a minute, holding one of the service's local ports, and at a few
  // hundred notices a second those run out. Nothing is lost by it: the exchange ends only once its
  // last reply has been read, or when it has failed anyway.
  void close_socket() {
    if (readable_ != nullptr) event_free(readable_);
    if (writable_ != nullptr) event_free(writable_);
    readable_ = writable_ = nullptr;
    ssl_.reset();  // the socket is the exchange's to close, not OpenSSL's
    if (fd_ >= 0 && settings_.unix_path.empty()) {
      const linger abortive{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
  }

  // ---- TLS: OpenSSL over the socket, its WANT_READ and WANT_WRITE deciding which events to wait for

  void start_tls() {
    if (!tls_) return finish("no TLS context for a rediss:// URL");
    ssl_ = tls_->connect(settings_.host);
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return finish("cannot start TLS");
    SSL_set_connect_state(ssl_.get());
    stage_ = "in the TLS handshake with " + settings_.host + ":" + std::to_string(settings_.port);
    handshaking_ = true;
    event_add(readable_, nullptr);
    step_handshake();
  }

  void step_handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) {
      handshaking_ = false;
      tls_->handshake_done(ssl_.get());
      return connected();
    }
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ) return;  // the socket is watched for reading throughout
    if (error == SSL_ERROR_WANT_WRITE) {
      event_add(writable_, nullptr);
      return;
    }
    tls_failed(error);
  }

  void flush_tls() {
    write_wants_read_ = false;
    while (sent_ < out_.size()) {
      ERR_clear_error();
      size_t written = 0;
      // A write that must wait is repeated with the same bytes, as OpenSSL requires.
      const int result = SSL_write_ex(ssl_.get(), out_.data() + sent_, out_.size() - sent_, &written);
      if (result == 1) {
        sent_ += written;
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_WANT_WRITE) {
        event_add(writable_, nullptr);
        return;
      }
      if (error == SSL_ERROR_WANT_READ) {
        write_wants_read_ = true;
        return;
      }
      return tls_failed(error);
    }
  }

  // Reads what the socket holds now: bytes OpenSSL has taken off the socket raise no readiness
  // again, so a read that stops early makes its own. Each piece goes to the reply reader at once,
  // which bounds what is kept; the bound on reads per turn keeps a peer that never stops sending
  // from holding the loop (and the time-out) up.
  void read_tls() {
    read_wants_write_ = false;
    char buffer[4096];
    for (int reads = 0; !finished_; ++reads) {
      if (reads == MAX_TLS_READS_PER_TURN) {
        event_active(readable_, EV_READ, 1);
        return;
      }
      ERR_clear_error();
      size_t got = 0;
      const int result = SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got);
      if (result == 1) {
        in_.append(buffer, got);
        take_replies();
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_WANT_READ) return;
      if (error == SSL_ERROR_WANT_WRITE) {
        read_wants_write_ = true;
        event_add(writable_, nullptr);
        return;
      }
      if (error == SSL_ERROR_ZERO_RETURN) return closed_by_redis();
      return tls_failed(error);
    }
  }

  // A refused client certificate shows after our handshake has completed with TLS 1.3: the
  // server's alert comes instead of the first reply. It is a matter of credentials.
  void tls_failed(int error) {
    const int code = errno;
    const unsigned long first = ERR_peek_error();
    const bool in_handshake = handshaking_;
    if (refuses_our_certificate(first) || in_handshake) {
      std::string cause = tls::handshake_failure(
          ssl_.get(), [] { return ERR_get_error(); }, settings_.host);
      if (!cause.empty()) {
        return finish(std::move(cause), refuses_our_certificate(first) ? NoticeFailure::auth : NoticeFailure::connect);
      }
    }
    std::string reason = tls::first_reason([] { return ERR_get_error(); });
    if (!reason.empty()) return finish("TLS error: " + reason);
    if (error == SSL_ERROR_SYSCALL && code != 0) return finish(system_error(code));
    if (in_handshake) return finish("connection closed by Redis in the TLS handshake");
    closed_by_redis();
  }

  void connected() {
    connecting_ = false;
    event_add(readable_, nullptr);
    send_command();
  }

  // ---- Commands and replies, one command at a time

  void send_command() {
    const Command& command = commands_[next_command_];
    stage_ = "waiting for the reply to " + command.name;
    out_ = command.bytes;
    sent_ = 0;
    flush();
  }

  void flush() {
    if (ssl_) return flush_tls();
    const IoResult result = event_loop::send_some(fd_, out_.data() + sent_, out_.size() - sent_);
    sent_ += result.bytes;
    if (result.error != 0) return finish(system_error(result.error));
    if (sent_ < out_.size()) event_add(writable_, nullptr);
  }

  static void on_writable(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    Hold hold(self);
    if (self->handshaking_) return self->step_handshake();
    if (self->read_wants_write_) self->read_tls();
    if (self->finished_) return;
    if (!self->connecting_) return self->flush();
    // Only a Unix socket's connection is made here; a TCP one comes connected from its Connector.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return self->connected();
    self->unix_connect_failed(system_error(error));
  }

  static void on_readable(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    Hold hold(self);
    if (self->handshaking_) return self->step_handshake();
    if (self->ssl_) {
      if (self->write_wants_read_) self->flush_tls();
      if (!self->finished_) self->read_tls();
      return;
    }
    char buffer[4096];
    const IoResult result = event_loop::receive_some(fd, buffer, sizeof buffer);
    if (result.error != 0) return self->finish(system_error(result.error));
    if (result.eof) return self->closed_by_redis();
    if (result.bytes == 0) return;  // nothing to read after all
    self->in_.append(buffer, result.bytes);
    self->take_replies();
  }

  void closed_by_redis() {
    if (in_.empty()) return finish("connection closed by Redis before the reply to " + command_name());
    finish("connection closed by Redis in the middle of the reply to " + command_name(), NoticeFailure::reply);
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

  // A refused AUTH, or a command refused for want of one, is a matter of credentials.
  NoticeFailure refusal_class(std::string_view error) const {
    const bool credentials = command_name() == "AUTH" || error.starts_with("NOAUTH") || error.starts_with("WRONGPASS");
    return credentials ? NoticeFailure::auth : NoticeFailure::reply;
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
    // The reset that ends the connection must not cost the session: one that is not shut down is
    // marked unusable when it is freed. Only a connection that did all it should is marked so.
    if (ssl_ && !error) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    NoticeOutcome outcome{std::move(error), failure, unheard_, std::chrono::steady_clock::now() - began_};
    connector_.reset();  // a connection still being made is abandoned; it never calls back
    close_socket();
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
  std::string stage_ = "starting";
  event* timer_ = nullptr;

  std::unique_ptr<Connector> connector_;  // while a TCP connection is being made

  int fd_ = -1;
  event* readable_ = nullptr;
  event* writable_ = nullptr;
  bool connecting_ = false;  // a Unix socket's connection under way

  openssl::SslPtr ssl_;  // with TLS, once connected
  bool handshaking_ = false;
  bool read_wants_write_ = false;  // a read waits for the socket to take bytes
  bool write_wants_read_ = false;  // a write waits for bytes from the socket

  size_t next_command_ = 0;
  bool unheard_ = false;  // PUBLISH answered 0
  std::string out_;
  size_t sent_ = 0;
  std::string in_;
};

}  // namespace

void RedisEventLoop::Impl::enqueue(Exchange* exchange) {
  // After the stop a notice is abandoned like those still in progress: its result never comes.
  if (stopped) {
    delete exchange;
    return;
  }
  waiting.push_back(exchange);
  admit();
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
    Exchange* next = waiting.front();
    waiting.pop_front();
    ++in_progress;
    next->begin();
  }
  admitting = false;
}

std::unique_ptr<RedisEventLoop> RedisEventLoop::start(std::string& error, const std::string& resolv_conf) {
  auto thread = event_loop::LoopThread::create(resolv_conf);
  if (!thread.ok()) {
    error = loop_failure(thread.status());
    return nullptr;
  }
  if (grpc::Status started = (*thread)->start(); !started.ok()) {
    error = started.error_message();
    return nullptr;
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
    for (Exchange* waiting : impl->waiting) delete waiting;  // never begun: nothing of theirs is open
    impl->waiting.clear();
  });
  impl_->thread.reset();
}

void RedisEventLoop::set_max_in_progress(size_t max) {
  impl_->max_in_progress.store(max == 0 ? 1 : max, std::memory_order_relaxed);
}

std::thread::id RedisEventLoop::thread_id() const { return impl_->thread->thread_id(); }

void RedisEventLoop::publish(const RedisSettings& settings, const std::shared_ptr<RedisTls>& tls,
                             const std::string& channel, const std::string& payload, std::chrono::milliseconds timeout,
                             Done done) {
  auto* exchange = new Exchange(impl_.get(), settings, tls, redis_protocol::notice_commands(settings, channel, payload),
                                timeout, std::move(done));
  impl_->thread->post([loop = impl_.get(), exchange] { loop->enqueue(exchange); });
}

}  // namespace veldra
