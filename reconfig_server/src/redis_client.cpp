#include "redis_client.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "redis_protocol.h"
#include "settings.h"

namespace veldra {

namespace {
class Exchange;
}

struct RedisEventLoop::Impl {
  event_base* base = nullptr;
  evdns_base* dns = nullptr;
  std::thread thread;
  std::thread::id thread_id;
  std::atomic<size_t> max_in_progress{DEFAULT_MAX_NOTICES_IN_PROGRESS};

  // Loop thread only.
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

std::string system_error(int code) { return evutil_socket_error_to_string(code); }

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    evutil_inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  evutil_inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

timeval to_timeval(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// One notice's exchange with Redis, on the loop thread from start to end. It is deleted when its
// result has been delivered, no pending name resolution refers to it and none of its own
// callbacks is still running.
class Exchange {
 public:
  Exchange(RedisEventLoop::Impl* loop, const RedisSettings& settings, std::vector<Command> commands,
           std::chrono::milliseconds timeout, RedisEventLoop::Done done)
      : loop_(loop), settings_(settings), commands_(std::move(commands)), timeout_(timeout), done_(std::move(done)) {}

  // Called when the exchange may talk to Redis: the time bound starts now.
  void begin() {
    Hold hold(this);  // a step may end the exchange before begin returns
    began_ = std::chrono::steady_clock::now();
    timer_ = evtimer_new(loop_->base, on_timeout, this);
    if (timer_ == nullptr) return finish("cannot arm the time-out");
    const timeval bound = to_timeval(timeout_);
    evtimer_add(timer_, &bound);
    if (!settings_.unix_path.empty()) return connect_unix();
    resolve();
  }

  // The exchange could not even be scheduled: only the result is delivered.
  static void abandon(Exchange* exchange, std::string reason) {
    auto done = std::move(exchange->done_);
    delete exchange;
    done(NoticeOutcome{std::move(reason), NoticeFailure::connect, {}});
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

  // ---- Name resolution (never blocks the loop)

  void resolve() {
    evutil_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string port = std::to_string(settings_.port);
    stage_ = "resolving " + settings_.host;
    ++refs_;  // held until the resolver calls back
    resolving_ = true;
    // The callback may run before this returns (numeric addresses, the hosts file, errors).
    evdns_getaddrinfo_request* request =
        evdns_getaddrinfo(loop_->dns, settings_.host.c_str(), port.c_str(), &hints, on_resolved, this);
    if (resolving_) request_ = request;
  }

  static void on_resolved(int result, evutil_addrinfo* addresses, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    self->resolving_ = false;
    self->request_ = nullptr;
    if (self->finished_) {
      if (addresses != nullptr) evutil_freeaddrinfo(addresses);
    } else if (result != 0) {
      self->finish("cannot resolve " + self->settings_.host + ": " + evutil_gai_strerror(result));
    } else {
      self->addresses_ = addresses;
      self->next_address_ = addresses;
      self->connect_next_address();
    }
    self->release();
  }

  // ---- Connecting

  void connect_unix() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (settings_.unix_path.size() >= sizeof address.sun_path) return finish("Unix socket path too long");
    std::memcpy(address.sun_path, settings_.unix_path.c_str(), settings_.unix_path.size() + 1);
    stage_ = "connecting to " + settings_.unix_path;
    if (!open_socket(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
      finish("cannot connect to " + settings_.unix_path + ": " + connect_error_);
    }
  }

  // Tries the resolved addresses in order until one accepts the connection.
  void connect_next_address() {
    while (next_address_ != nullptr) {
      const evutil_addrinfo* address = next_address_;
      next_address_ = next_address_->ai_next;
      stage_ = "connecting to " + address_text(address->ai_addr);
      if (open_socket(address->ai_family, address->ai_addr, static_cast<socklen_t>(address->ai_addrlen))) return;
    }
    finish("cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": " + connect_error_);
  }

  // Starts a non-blocking connect; false (with connect_error_ set) when it failed at once.
  bool open_socket(int family, const sockaddr* address, socklen_t length) {
    close_socket();
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      connect_error_ = system_error(errno);
      return false;
    }
    readable_ = event_new(loop_->base, fd_, EV_READ | EV_PERSIST, on_readable, this);
    writable_ = event_new(loop_->base, fd_, EV_WRITE, on_writable, this);
    if (readable_ == nullptr || writable_ == nullptr) {
      connect_error_ = "cannot watch the socket";
      close_socket();
      return false;
    }
    if (::connect(fd_, address, length) == 0) {
      connected();
      return true;
    }
    if (errno != EINPROGRESS) {
      connect_error_ = system_error(errno);
      close_socket();
      return false;
    }
    connecting_ = true;
    event_add(writable_, nullptr);
    return true;
  }

  void close_socket() {
    if (readable_ != nullptr) event_free(readable_);
    if (writable_ != nullptr) event_free(writable_);
    readable_ = writable_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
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
    while (sent_ < out_.size()) {
      const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        event_add(writable_, nullptr);
        return;
      }
      if (n < 0) return finish(system_error(errno));
      sent_ += static_cast<size_t>(n);
    }
  }

  static void on_writable(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    Hold hold(self);
    if (!self->connecting_) return self->flush();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return self->connected();
    self->connect_error_ = system_error(error);
    self->close_socket();
    if (!self->settings_.unix_path.empty()) {
      return self->finish("cannot connect to " + self->settings_.unix_path + ": " + self->connect_error_);
    }
    self->connect_next_address();
  }

  static void on_readable(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    Hold hold(self);
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return self->finish(system_error(errno));
    }
    if (n == 0) {
      if (self->in_.empty())
        return self->finish("connection closed by Redis before the reply to " + self->command_name());
      return self->finish("connection closed by Redis in the middle of the reply to " + self->command_name(),
                          NoticeFailure::reply);
    }
    self->in_.append(buffer, static_cast<size_t>(n));
    self->take_replies();
  }

  void take_replies() {
    for (;;) {
      const ReplyOutcome outcome = redis_protocol::read_reply(in_, commands_[next_command_]);
      if (outcome.kind == ReplyOutcome::Kind::NeedMore) return;
      if (outcome.kind == ReplyOutcome::Kind::Failed) return finish(outcome.error, refusal_class(outcome.error));
      in_.erase(0, outcome.consumed);
      if (++next_command_ == commands_.size()) return finish(std::nullopt);  // anything after it is ignored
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
    self->finish("timed out after " + std::to_string(self->timeout_.count()) + " ms " + self->stage_,
                 NoticeFailure::timeout);
  }

  // ---- The end: close at once, then deliver the result and let the next notice in.

  // A failure is a connection failure unless its caller classes it otherwise.
  void finish(std::optional<std::string> error, NoticeFailure failure = NoticeFailure::connect) {
    if (finished_) return;
    finished_ = true;
    NoticeOutcome outcome{std::move(error), failure, std::chrono::steady_clock::now() - began_};
    close_socket();
    if (timer_ != nullptr) event_free(timer_);
    timer_ = nullptr;
    if (addresses_ != nullptr) evutil_freeaddrinfo(addresses_);
    addresses_ = next_address_ = nullptr;
    // The resolver then calls back with a cancellation, which drops its reference.
    if (request_ != nullptr) evdns_getaddrinfo_cancel(request_);
    request_ = nullptr;
    auto done = std::move(done_);
    done(std::move(outcome));
    RedisEventLoop::Impl* loop = loop_;
    release();  // the exchange's own reference; `this` may be gone now
    loop->ended();
  }

  RedisEventLoop::Impl* loop_;
  RedisSettings settings_;
  std::vector<Command> commands_;
  std::chrono::milliseconds timeout_;
  RedisEventLoop::Done done_;

  std::chrono::steady_clock::time_point began_;
  int refs_ = 1;  // the exchange's own, dropped when it finishes
  bool finished_ = false;
  std::string stage_ = "starting";
  event* timer_ = nullptr;

  bool resolving_ = false;
  evdns_getaddrinfo_request* request_ = nullptr;
  evutil_addrinfo* addresses_ = nullptr;
  evutil_addrinfo* next_address_ = nullptr;

  int fd_ = -1;
  event* readable_ = nullptr;
  event* writable_ = nullptr;
  bool connecting_ = false;
  std::string connect_error_ = "no address";

  size_t next_command_ = 0;
  std::string out_;
  size_t sent_ = 0;
  std::string in_;
};

}  // namespace

void RedisEventLoop::Impl::enqueue(Exchange* exchange) {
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
  static const bool threads_ready = evthread_use_pthreads() == 0;
  if (!threads_ready) {
    error = "libevent has no thread support";
    return nullptr;
  }
  std::unique_ptr<RedisEventLoop> loop(new RedisEventLoop());
  loop->impl_ = std::make_unique<Impl>();
  Impl& impl = *loop->impl_;
  impl.base = event_base_new();
  if (impl.base == nullptr) {
    error = "cannot create the event loop";
    return nullptr;
  }
  impl.dns = evdns_base_new(impl.base, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  if (impl.dns == nullptr) {
    error = "cannot set up the DNS resolver";
    event_base_free(impl.base);
    impl.base = nullptr;
    return nullptr;
  }
  // As libevent does for its default: a missing or empty file leaves a resolver that asks
  // 127.0.0.1, so its outcome is not an error here.
  evdns_base_resolv_conf_parse(impl.dns, DNS_OPTIONS_ALL, resolv_conf.c_str());
  try {
    impl.thread = std::thread([base = impl.base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
  } catch (const std::system_error& e) {
    error = e.what();
    evdns_base_free(impl.dns, 0);
    event_base_free(impl.base);
    impl.base = nullptr;
    return nullptr;
  }
  impl.thread_id = impl.thread.get_id();
  return loop;
}

RedisEventLoop::~RedisEventLoop() {
  if (!impl_ || impl_->base == nullptr) return;
  // Stop from inside the loop: a break requested before the loop has started would be lost.
  const timeval now{0, 0};
  event_base_once(
      impl_->base, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); }, impl_->base,
      &now);
  if (impl_->thread.joinable()) impl_->thread.join();
  evdns_base_free(impl_->dns, 0);
  event_base_free(impl_->base);
}

void RedisEventLoop::set_max_in_progress(size_t max) {
  impl_->max_in_progress.store(max == 0 ? 1 : max, std::memory_order_relaxed);
}

std::thread::id RedisEventLoop::thread_id() const { return impl_->thread_id; }

void RedisEventLoop::publish(const RedisSettings& settings, const std::string& channel, const std::string& payload,
                             std::chrono::milliseconds timeout, Done done) {
  auto* exchange = new Exchange(impl_.get(), settings, redis_protocol::notice_commands(settings, channel, payload),
                                timeout, std::move(done));
  struct Arrival {
    Impl* loop;
    Exchange* exchange;
  };
  auto* arrival = new Arrival{impl_.get(), exchange};
  const timeval now{0, 0};
  const int scheduled = event_base_once(
      impl_->base, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) {
        auto* a = static_cast<Arrival*>(arg);
        a->loop->enqueue(a->exchange);
        delete a;
      },
      arrival, &now);
  if (scheduled != 0) {
    delete arrival;
    Exchange::abandon(exchange, "cannot schedule the Redis exchange");
  }
}

}  // namespace veldra
