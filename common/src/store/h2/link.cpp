#include "store/h2/link.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/h2/session.h"

namespace veldra::store::h2 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

timeval to_timeval(milliseconds ms) {
  if (ms.count() < 0) ms = milliseconds(0);
  return {static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

std::string duration_text(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The trust anchors of an https store, parsed once for every connection of the link.
SSL_CTX* make_tls_context(const TrustStore& roots, std::string& error) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    error = "cannot create the TLS context";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  BIO* pem = BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size()));
  // A bundle may hold entries OpenSSL cannot use; those are skipped, as the system's loader does.
  for (int i = 0; pem != nullptr && i < 100000; ++i) {
    X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  if (pem != nullptr) BIO_free(pem);
  ERR_clear_error();  // the end of the PEM text reads as an error
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn);
  return context;
}

class Connection;
thread_local Loop* current_loop = nullptr;

const grpc::Status& shut_down_status() {
  static const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "store link shut down");
  return status;
}

}  // namespace

struct Link::Impl {
  StoreEndpoint endpoint;
  LinkOptions options;
  SSL_CTX* tls = nullptr;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> stopping{false};
  // Doubled for the whole link when the store says we ping too often.
  std::atomic<int64_t> ping_after_silence_ms{0};
  std::atomic<uint64_t> too_many_pings{0};

  // Connection state of the loops, for readiness and start-up.
  std::mutex state_mutex;
  std::condition_variable state_changed;

  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }
  Loop* least_loaded();
  Loop* least_bound();
};

namespace {

// A pending name resolution. The resolver may call back after its connection has gone (a
// cancellation is reported later), so the connection is reached only through this record.
struct Resolution {
  Loop* loop = nullptr;
  Connection* connection = nullptr;
  evdns_getaddrinfo_request* request = nullptr;
};

// Why the connection attempt failed, for a TLS bufferevent's error event; empty when the
// failure happened below TLS (the TCP connection itself).
std::string tls_failure(bufferevent* bev, const std::string& host) {
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    for (int i = 0; i < 16 && bufferevent_get_openssl_error(bev) != 0; ++i) {
    }
    return "TLS handshake failed: Peer name " + host + " is not in peer certificate";
  }
  std::string reason;
  for (int i = 0; i < 16; ++i) {
    const unsigned long code = bufferevent_get_openssl_error(bev);
    if (code == 0) break;
    if (!reason.empty()) continue;
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) {
      reason = text;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      reason = buffer;
    }
  }
  if (verify != X509_V_OK) {
    return "TLS handshake failed: certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  }
  if (!reason.empty()) return "TLS handshake failed: " + reason;
  return {};
}

}  // namespace

// One event loop with its thread, its connection to the store and the calls it carries.
class Loop {
 public:
  Loop(Link::Impl& link, size_t index) : link_(link), index_(index) {}
  ~Loop();

  bool open(std::string& error);
  void post(std::function<void()> task);
  // From the thread that owns the link: ends every call, stops and joins the thread.
  void stop();

  // Loop thread only.
  void start_call(OutgoingCall& call);
  void cancel_call(OutgoingCall* call, uint64_t id, const grpc::Status& status);

  Link::Impl& link() { return link_; }

  // The rest is the loop thread's, shared with its connections.

  std::atomic<size_t> bound{0};  // coroutines bound by enter_loop
  std::atomic<size_t> load{0};   // calls started here and not yet complete
  std::atomic<bool> established{false};

  // Guarded by link.state_mutex.
  bool attempt_ended = false;
  std::string last_cause = "connecting";

  struct Record {
    Loop* loop = nullptr;
    OutgoingCall* call = nullptr;
    uint64_t id = 0;
    std::function<void()> done;
    event* deadline = nullptr;
    CancelSlot* slot = nullptr;
    Connection* connection = nullptr;  // the session holding the call; nullptr while it waits
  };

  // Every entry from libevent holds one; calls started meanwhile are submitted, and output
  // flushed, when the outermost ends, so a session is never re-entered from its own callbacks.
  struct Busy {
    explicit Busy(Loop& l) : loop(l) { ++loop.depth_; }
    ~Busy() {
      if (loop.depth_ == 1) loop.settle();
      --loop.depth_;
    }
    Loop& loop;
  };

  void run();
  void settle();
  void finished(OutgoingCall& call);
  void end_now(OutgoingCall& call, const grpc::Status& status);
  void submit(OutgoingCall* call);
  void connect();
  void rotate();
  void attempt_failed(Connection* connection, const std::string& cause);
  void connection_established(Connection* connection);
  void connection_lost(Connection* connection, const grpc::Status& status);
  void after_activity(Connection* connection);
  void requeue(const std::vector<OutgoingCall*>& calls);
  void retire(Connection* connection);
  void mark_dirty(Connection* connection);
  void publish_state(bool is_established, const std::string* cause);
  void shut_down();

  static void on_wake(evutil_socket_t, short, void* arg);
  static void on_retry(evutil_socket_t, short, void* arg);
  static void on_reap(evutil_socket_t, short, void* arg);
  static void on_deadline(evutil_socket_t, short, void* arg);

  Link::Impl& link_;
  size_t index_;
  event_base* base_ = nullptr;
  evdns_base* dns_ = nullptr;
  event* wake_ = nullptr;
  event* retry_ = nullptr;
  event* reap_ = nullptr;
  std::thread thread_;

  std::mutex post_mutex_;
  std::vector<std::function<void()>> posted_;

  // Loop thread only.
  int depth_ = 0;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<OutgoingCall*, Record> records_;
  std::vector<OutgoingCall*> starting_;                 // started inside a callback, submitted when it ends
  std::deque<OutgoingCall*> waiting_;                   // for the connection being attempted
  std::unique_ptr<Connection> current_;                 // takes new calls
  std::vector<std::unique_ptr<Connection>> draining_;   // no new calls; closed when their calls end
  std::vector<std::unique_ptr<Connection>> graveyard_;  // freed outside their own callbacks
  std::vector<Connection*> dirty_;
  std::string output_;                                      // reused for every drain
  std::vector<char> input_ = std::vector<char>(64 * 1024);  // every plaintext read lands here first
  milliseconds backoff_{0};
  std::string last_cause_ = "connecting";
  std::unordered_set<Resolution*> resolutions_;
};

namespace {

// One connection to the store: resolution, TCP (and TLS), then the HTTP/2 session.
class Connection {
 public:
  enum class State { resolving, connecting, handshaking, established, closed };

  Connection(Loop& loop, event_base* base, evdns_base* dns, const SessionSettings& settings)
      : session(settings), loop_(loop), base_(base), dns_(dns) {}
  ~Connection() { release(); }

  Session session;
  State state = State::resolving;
  bool dirty = false;

  void begin(milliseconds timeout) {
    attempt_timer_ = evtimer_new(base_, on_attempt_timeout, this);
    ping_timer_ = evtimer_new(base_, on_ping_timer, this);
    if (attempt_timer_ == nullptr || ping_timer_ == nullptr) return fail("cannot arm the connection timers");
    const timeval bound = to_timeval(timeout);
    evtimer_add(attempt_timer_, &bound);
    resolve();
  }

  bufferevent* bev() const { return bev_; }

  // Frees the socket and the timers; the session stays for close().
  void release() {
    if (resolution_ != nullptr) {
      resolution_->connection = nullptr;
      // The resolver reports the cancellation later, and the record is freed then.
      if (resolution_->request != nullptr) evdns_getaddrinfo_cancel(resolution_->request);
      resolution_ = nullptr;
    }
    if (addresses_ != nullptr) evutil_freeaddrinfo(addresses_);
    addresses_ = next_address_ = nullptr;
    for (event** e : {&readable_, &writable_}) {
      if (*e != nullptr) event_free(*e);
      *e = nullptr;
    }
    fd_ = -1;
    unsent_.clear();
    unsent_from_ = 0;
    if (bev_ != nullptr) bufferevent_free(bev_);
    bev_ = nullptr;
    for (event** e : {&attempt_timer_, &ping_timer_}) {
      if (*e != nullptr) event_free(*e);
      *e = nullptr;
    }
    state = State::closed;
  }

  void write(std::string& scratch) {
    dirty = false;
    if (bev_ == nullptr || (state != State::handshaking && state != State::established)) return;
    if (fd_ < 0) {
      scratch.clear();
      session.drain_output(scratch);
      if (!scratch.empty()) bufferevent_write(bev_, scratch.data(), scratch.size());
      return;
    }
    if (unsent_from_ < unsent_.size() || write_error_ != 0) {
      // Waiting for the socket: the new bytes queue behind the ones it has not taken yet.
      unsent_.erase(0, unsent_from_);
      unsent_from_ = 0;
      session.drain_output(unsent_);
      return;
    }
    scratch.clear();
    session.drain_output(scratch);
    if (scratch.empty()) return;
    const size_t sent = send_some(scratch.data(), scratch.size());
    if (sent == scratch.size() || write_error_ != 0) return;
    unsent_.assign(scratch, sent);
    unsent_from_ = 0;
    event_add(writable_, nullptr);
  }

  // Called when a call was handed to the session: make sure silence is watched.
  void watch_silence() {
    if (ping_timer_ != nullptr && !evtimer_pending(ping_timer_, nullptr)) arm_ping(silence());
  }

  bool told_too_many_pings_seen = false;

 private:
  milliseconds silence() const {
    return milliseconds(loop_.link().ping_after_silence_ms.load(std::memory_order_relaxed));
  }

  void arm_ping(Clock::duration after) {
    const timeval t = to_timeval(std::chrono::ceil<milliseconds>(std::max(after, Clock::duration::zero())));
    evtimer_add(ping_timer_, &t);
  }

  void resolve() {
    evutil_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string port = std::to_string(loop_.link().endpoint.port);
    auto* resolution = new Resolution{&loop_, this, nullptr};
    loop_.resolutions_.insert(resolution);
    resolution_ = resolution;
    // The callback may run before this returns (numeric hosts, the hosts file, errors).
    evdns_getaddrinfo_request* request =
        evdns_getaddrinfo(dns_, loop_.link().endpoint.host.c_str(), port.c_str(), &hints, on_resolved, resolution);
    if (resolution_ == resolution) resolution->request = request;
  }

  static void on_resolved(int result, evutil_addrinfo* addresses, void* arg) {
    auto* resolution = static_cast<Resolution*>(arg);
    Connection* self = resolution->connection;
    resolution->loop->resolutions_.erase(resolution);
    delete resolution;
    if (self == nullptr) {  // cancelled: its connection is gone
      if (addresses != nullptr) evutil_freeaddrinfo(addresses);
      return;
    }
    Loop& loop = self->loop_;
    self->resolution_ = nullptr;
    Loop::Busy busy(loop);
    if (result != 0) {
      return self->fail("DNS resolution failed for " + loop.link().endpoint.host + ": " + evutil_gai_strerror(result));
    }
    self->addresses_ = self->next_address_ = addresses;
    self->state = State::connecting;
    self->connect_next();
  }

  // Tries the resolved addresses in order until one connects.
  void connect_next() {
    while (next_address_ != nullptr) {
      const evutil_addrinfo* address = next_address_;
      next_address_ = next_address_->ai_next;
      if (bev_ != nullptr) bufferevent_free(bev_);
      bev_ = nullptr;
      const Link::Impl& link = loop_.link();
      if (link.tls != nullptr) {
        SSL* ssl = SSL_new(link.tls);
        if (ssl == nullptr) return fail("cannot create a TLS connection");
        const std::string& host = link.endpoint.host;
        if (is_ip_literal(host)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
          SSL_set1_host(ssl, host.c_str());
          SSL_set_tlsext_host_name(ssl, host.c_str());
        }
        bev_ = bufferevent_openssl_socket_new(base_, -1, ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
        if (bev_ == nullptr) {
          SSL_free(ssl);
          return fail("cannot create a TLS connection");
        }
        bufferevent_openssl_set_allow_dirty_shutdown(bev_, 1);
      } else {
        bev_ = bufferevent_socket_new(base_, -1, BEV_OPT_CLOSE_ON_FREE);
        if (bev_ == nullptr) return fail("cannot create a socket");
      }
      bufferevent_setcb(bev_, on_read, nullptr, on_event, this);
      if (bufferevent_socket_connect(bev_, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        connect_error_ = evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR());
        continue;
      }
      const evutil_socket_t fd = bufferevent_getfd(bev_);
      const int one = 1;
      if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bufferevent_enable(bev_, EV_READ | EV_WRITE);
      return;
    }
    fail(connect_error_);
  }

  static void on_event(bufferevent* bev, short events, void* arg) {
    auto* self = static_cast<Connection*>(arg);
    Loop::Busy busy(self->loop_);
    if ((events & BEV_EVENT_CONNECTED) != 0) {
      self->state = State::handshaking;
      self->last_read_ = Clock::now();
      if (self->loop_.link().tls == nullptr && !self->take_socket()) return self->fail("cannot watch the socket");
      self->loop_.mark_dirty(self);
      return;
    }
    const int socket_error = EVUTIL_SOCKET_ERROR();
    if (self->state == State::connecting) {
      if (self->loop_.link().tls != nullptr) {
        std::string cause = tls_failure(bev, self->loop_.link().endpoint.host);
        if (!cause.empty()) return self->fail(cause);
      }
      self->connect_error_ = (events & BEV_EVENT_EOF) != 0 && socket_error == 0
                                 ? "the store closed the connection while it was being set up"
                                 : evutil_socket_error_to_string(socket_error);
      return self->connect_next();
    }
    self->ended((events & BEV_EVENT_EOF) != 0, socket_error);
  }

  // The socket reached its end (`eof`) or failed with `socket_error`.
  void ended(bool eof, int socket_error) {
    std::string cause =
        eof ? "the store closed the connection"
            : "connection to the store failed: " + std::string(evutil_socket_error_to_string(socket_error));
    if (state == State::handshaking) return fail(cause + " before its HTTP/2 settings");
    loop_.connection_lost(this, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
  }

  // A plaintext connection, once connected, reads and writes its socket itself rather than
  // through the bufferevent: no FIONREAD ioctl before every read, no epoll_ctl around every
  // write (the socket is watched for writing only while it holds back bytes), no copy into an
  // output buffer. The bufferevent keeps the socket and closes it when freed.
  bool take_socket() {
    fd_ = bufferevent_getfd(bev_);
    if (fd_ < 0) return false;
    bufferevent_disable(bev_, EV_READ | EV_WRITE);
    readable_ = event_new(base_, fd_, EV_READ | EV_PERSIST, on_readable, this);
    writable_ = event_new(base_, fd_, EV_WRITE, on_writable, this);
    if (readable_ == nullptr || writable_ == nullptr || event_add(readable_, nullptr) != 0) return false;
    evbuffer* early = bufferevent_get_input(bev_);
    if (evbuffer_get_length(early) > 0) read(early);
    return true;
  }

  // Sends what the socket takes now; a failure is reported from the loop, outside the caller.
  size_t send_some(const char* data, size_t size) {
    size_t sent = 0;
    for (int round = 0; sent < size && round < 64; ++round) {
      const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      write_error_ = n < 0 ? errno : EPIPE;
      event_active(writable_, EV_WRITE, 0);
      break;
    }
    return sent;
  }

  static void on_writable(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Connection*>(arg);
    Loop::Busy busy(self->loop_);
    if (self->state == State::closed) return;
    if (self->write_error_ != 0) return self->ended(false, self->write_error_);
    const size_t left = self->unsent_.size() - self->unsent_from_;
    self->unsent_from_ += self->send_some(self->unsent_.data() + self->unsent_from_, left);
    if (self->write_error_ != 0) return;
    if (self->unsent_from_ < self->unsent_.size()) {
      event_add(self->writable_, nullptr);
    } else {
      self->unsent_.clear();
      self->unsent_from_ = 0;
    }
  }

  static void on_readable(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Connection*>(arg);
    Loop::Busy busy(self->loop_);
    self->read_socket();
  }

  void read_socket() {
    std::vector<char>& buffer = loop_.input_;
    const uint64_t acks_before = session.pings_acknowledged();
    size_t fed = 0;
    bool ok = true;
    bool eof = false;
    int error = 0;
    // Bounded, so that one busy connection does not hold the loop.
    for (int round = 0; ok && round < 16; ++round) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        ok = session.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
        fed += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < buffer.size()) break;
        continue;
      }
      if (n == 0) {
        eof = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
      }
      break;
    }
    if (fed > 0 || !ok) after_read(fed, ok, acks_before);
    if ((eof || error != 0) && state != State::closed) ended(eof, error);
  }

  static void on_read(bufferevent* bev, void* arg) {
    auto* self = static_cast<Connection*>(arg);
    Loop::Busy busy(self->loop_);
    self->read(bufferevent_get_input(bev));
  }

  void read(evbuffer* input) {
    const uint64_t acks_before = session.pings_acknowledged();
    size_t fed = 0;
    bool ok = true;
    // Bounded by what is buffered: every round drains what it fed.
    while (ok && evbuffer_get_length(input) > 0) {
      iovec chunks[16];
      const int count = evbuffer_peek(input, -1, nullptr, chunks, 16);
      const int used = std::min(count, 16);
      size_t taken = 0;
      for (int i = 0; i < used && ok; ++i) {
        ok = session.feed(std::string_view(static_cast<const char*>(chunks[i].iov_base), chunks[i].iov_len));
        taken += chunks[i].iov_len;
      }
      evbuffer_drain(input, taken);
      fed += taken;
      if (used <= 0) break;
    }
    after_read(fed, ok, acks_before);
  }

  // What `fed` bytes just read mean for pings and the connection's state; `ok` false when the
  // session refused them, `acks_before` the PING ACKs counted before they were fed.
  void after_read(size_t fed, bool ok, uint64_t acks_before) {
    last_read_ = Clock::now();
    // A PING ACK is 17 bytes; more than that per ACK means the store sent something else too,
    // which is what allows the next PING.
    const uint64_t acks = session.pings_acknowledged() - acks_before;
    if (fed > acks * 17) may_ping_ = true;
    ping_outstanding_ = false;
    if (session.told_too_many_pings() && !told_too_many_pings_seen) {
      told_too_many_pings_seen = true;
      Link::Impl& link = loop_.link();
      link.too_many_pings.fetch_add(1, std::memory_order_relaxed);
      int64_t current = link.ping_after_silence_ms.load(std::memory_order_relaxed);
      link.ping_after_silence_ms.compare_exchange_strong(current, current * 2, std::memory_order_relaxed);
    }
    if (!ok) {
      write(loop_.output_);
      const std::string& problem = session.problem();
      std::string cause = problem.empty() ? "the store ended the connection" : problem;
      if (state != State::established && !session.established()) return fail(cause);
      return loop_.connection_lost(this, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
    }
    if (state == State::handshaking && session.established()) {
      state = State::established;
      if (attempt_timer_ != nullptr) evtimer_del(attempt_timer_);
      loop_.connection_established(this);
    }
    loop_.after_activity(this);
  }

  static void on_attempt_timeout(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Connection*>(arg);
    Loop::Busy busy(self->loop_);
    if (self->state == State::established || self->state == State::closed) return;
    self->fail("connection attempt timed out after " + duration_text(self->loop_.link().options.connect_timeout));
  }

  static void on_ping_timer(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Connection*>(arg);
    Loop::Busy busy(self->loop_);
    self->check_silence();
  }

  void check_silence() {
    if (state != State::established || session.open_calls() == 0) {
      ping_outstanding_ = false;
      return;  // idle connections are never pinged; the next call arms the timer again
    }
    const auto now = Clock::now();
    if (ping_outstanding_) {
      if (session.pings_acknowledged() != acks_at_ping_ || last_read_ > ping_sent_) {
        ping_outstanding_ = false;
      } else if (now - ping_sent_ >= loop_.link().options.ping_timeout) {
        const std::string cause = "the store did not answer a PING within " +
                                  duration_text(loop_.link().options.ping_timeout) + "; connection closed";
        return loop_.connection_lost(this, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
      } else {
        return arm_ping(ping_sent_ + loop_.link().options.ping_timeout - now);
      }
    }
    const auto quiet = now - last_read_;
    if (!may_ping_ || quiet < silence()) return arm_ping(may_ping_ ? silence() - quiet : Clock::duration(silence()));
    acks_at_ping_ = session.pings_acknowledged();
    session.ping();
    ping_outstanding_ = true;
    may_ping_ = false;
    ping_sent_ = now;
    loop_.mark_dirty(this);
    arm_ping(loop_.link().options.ping_timeout);
  }

  void fail(const std::string& cause) { loop_.attempt_failed(this, cause); }

  Loop& loop_;
  event_base* base_;
  evdns_base* dns_;
  Resolution* resolution_ = nullptr;
  evutil_addrinfo* addresses_ = nullptr;
  evutil_addrinfo* next_address_ = nullptr;
  bufferevent* bev_ = nullptr;
  evutil_socket_t fd_ = -1;  // plaintext, once connected: the socket read and written directly
  event* readable_ = nullptr;
  event* writable_ = nullptr;
  std::string unsent_;  // bytes the socket has not taken yet, from unsent_from_ on
  size_t unsent_from_ = 0;
  int write_error_ = 0;
  event* attempt_timer_ = nullptr;
  event* ping_timer_ = nullptr;
  std::string connect_error_ = "no address to connect to";

  Clock::time_point last_read_ = Clock::now();
  bool may_ping_ = true;
  bool ping_outstanding_ = false;
  uint64_t acks_at_ping_ = 0;
  Clock::time_point ping_sent_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loop: thread, posting, lifetime

bool Loop::open(std::string& error) {
  base_ = event_base_new();
  if (base_ == nullptr) {
    error = "cannot create an event loop";
    return false;
  }
  dns_ = evdns_base_new(base_, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  if (dns_ == nullptr) {
    error = "cannot set up the DNS resolver";
    return false;
  }
  // As libevent does for its default: a missing file leaves a resolver asking 127.0.0.1.
  evdns_base_resolv_conf_parse(dns_, DNS_OPTIONS_ALL, link_.options.resolv_conf.c_str());
  wake_ = event_new(base_, -1, 0, on_wake, this);
  retry_ = evtimer_new(base_, on_retry, this);
  reap_ = event_new(base_, -1, 0, on_reap, this);
  if (wake_ == nullptr || retry_ == nullptr || reap_ == nullptr) {
    error = "cannot create the loop's events";
    return false;
  }
  backoff_ = link_.options.backoff_initial;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start a loop thread: ") + e.what();
    return false;
  }
  return true;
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
// Calls

void Loop::start_call(OutgoingCall& call) {
  Busy busy(*this);
  if (stopping_) return end_now(call, shut_down_status());
  if (call.deadline && *call.deadline <= std::chrono::system_clock::now()) {
    return end_now(call, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
  }
  const uint64_t id = ++next_id_;
  auto [it, inserted] = records_.try_emplace(&call);
  if (!inserted) {
    // The same call started twice while still open: a caller's bug that must not corrupt state.
    return;
  }
  Record& record = it->second;
  record.loop = this;
  record.call = &call;
  record.id = id;
  record.done = std::move(call.on_complete);
  call.on_complete = [loop = this, c = &call] { loop->finished(*c); };
  if (call.cancel_slot != nullptr) {
    record.slot = call.cancel_slot;
    const bool armed = call.cancel_slot->arm([loop = this, c = &call, id] {
      loop->post([loop, c, id] {
        loop->cancel_call(c, id, grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled by the caller"));
      });
    });
    if (!armed) {
      record.slot = nullptr;
      return end_now(call, grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled by the caller"));
    }
  }
  if (call.deadline) {
    record.deadline = evtimer_new(base_, on_deadline, &record);
    if (record.deadline != nullptr) {
      const auto left = std::chrono::ceil<milliseconds>(*call.deadline - std::chrono::system_clock::now());
      const timeval t = to_timeval(left);
      evtimer_add(record.deadline, &t);
    }
  }
  starting_.push_back(&call);
}

void Loop::on_deadline(evutil_socket_t, short, void* arg) {
  auto* record = static_cast<Record*>(arg);
  record->loop->cancel_call(record->call, record->id,
                            grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
}

void Loop::cancel_call(OutgoingCall* call, uint64_t id, const grpc::Status& status) {
  Busy busy(*this);
  auto it = records_.find(call);
  if (it == records_.end() || it->second.id != id) return;  // ended already
  Connection* connection = it->second.connection;
  if (connection != nullptr) {
    connection->session.cancel(*call, status);
    mark_dirty(connection);
    after_activity(connection);
    return;
  }
  // Not on a session: waiting for a connection, or about to be submitted.
  std::erase(starting_, call);
  std::erase(waiting_, call);
  end_now(*call, status);
}

void Loop::end_now(OutgoingCall& call, const grpc::Status& status) {
  call.status = status;
  call.answer.reset();
  if (records_.count(&call) != 0) return call.complete();
  load.fetch_sub(1, std::memory_order_relaxed);
  call.complete();
}

// The call's own on_complete, wrapped: forget the call, then hand over to its owner.
void Loop::finished(OutgoingCall& call) {
  auto it = records_.find(&call);
  if (it == records_.end()) return;
  std::function<void()> done = std::move(it->second.done);
  if (it->second.deadline != nullptr) event_free(it->second.deadline);
  if (it->second.slot != nullptr) it->second.slot->disarm();
  records_.erase(it);
  load.fetch_sub(1, std::memory_order_relaxed);
  // This replaces the running wrapper; nothing of it is used after this line.
  call.on_complete = std::move(done);
  call.complete();
}

void Loop::submit(OutgoingCall* call) {
  if (stopping_) return end_now(*call, shut_down_status());
  auto record = records_.find(call);
  if (record == records_.end()) return;
  // Between attempts a call waits for the next one (at most the longest backoff away) rather than
  // failing at once: a store that restarts then costs its callers a short wait, not an error.
  // It fails with "Service was not ready" when that attempt fails too.
  if (!current_ || current_->state != Connection::State::established) {
    waiting_.push_back(call);
    return;
  }
  if (current_->session.accepting() && current_->session.submit(*call)) {
    record->second.connection = current_.get();
    current_->watch_silence();
    mark_dirty(current_.get());
    return;
  }
  // Stream ids used up or the store said GOAWAY: a fresh connection takes this call.
  rotate();
  waiting_.push_back(call);
}

void Loop::requeue(const std::vector<OutgoingCall*>& calls) {
  for (OutgoingCall* call : calls) {
    auto it = records_.find(call);
    if (it != records_.end()) it->second.connection = nullptr;
    submit(call);
  }
}

// ---------------------------------------------------------------------------------------------
// Connections

void Loop::connect() {
  if (stopping_) return;
  SessionSettings settings;
  settings.scheme = link_.tls != nullptr ? "https" : "http";
  settings.authority = link_.endpoint.target;
  settings.user_agent = link_.options.user_agent;
  settings.last_stream_id = link_.options.last_stream_id;
  current_ = std::make_unique<Connection>(*this, base_, dns_, settings);
  current_->begin(link_.options.connect_timeout);
}

// The current connection takes no new calls; it finishes its own while a fresh one is opened.
void Loop::rotate() {
  if (!current_) return;
  Connection* old = current_.get();
  draining_.push_back(std::move(current_));
  established.store(false, std::memory_order_relaxed);
  connect();
  if (old->session.open_calls() == 0) after_activity(old);
}

void Loop::attempt_failed(Connection* connection, const std::string& cause) {
  if (connection != current_.get()) {
    // A draining connection cannot be attempting; treat it as lost.
    return connection_lost(connection, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
  }
  retire(connection);
  current_.reset();
  last_cause_ = cause;
  publish_state(false, &cause);
  std::deque<OutgoingCall*> waiting = std::move(waiting_);
  waiting_.clear();
  for (OutgoingCall* call : waiting) {
    end_now(*call, grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + cause));
  }
  const timeval t = to_timeval(backoff_);
  evtimer_add(retry_, &t);
  backoff_ = std::min(backoff_ * 2, link_.options.backoff_max);
}

void Loop::connection_established(Connection* connection) {
  if (connection != current_.get()) return;
  backoff_ = link_.options.backoff_initial;
  publish_state(true, nullptr);
  std::deque<OutgoingCall*> waiting = std::move(waiting_);
  waiting_.clear();
  for (OutgoingCall* call : waiting) submit(call);
}

void Loop::connection_lost(Connection* connection, const grpc::Status& status) {
  std::unique_ptr<Connection> owned;
  if (connection == current_.get()) {
    owned = std::move(current_);
    last_cause_ = status.error_message();
    publish_state(false, &last_cause_);
  } else {
    auto it = std::find_if(draining_.begin(), draining_.end(), [&](auto& c) { return c.get() == connection; });
    if (it == draining_.end()) return;
    owned = std::move(*it);
    draining_.erase(it);
  }
  connection->release();
  graveyard_.push_back(std::move(owned));
  event_active(reap_, EV_READ, 0);
  // A connection that worked is replaced at once; the backoff is for attempts that fail.
  if (!current_ && !evtimer_pending(retry_, nullptr)) connect();
  requeue(connection->session.close(status));
}

// After the session read, submitted or cancelled: calls it gave back go elsewhere, and a
// connection that takes no more calls is replaced, and closed once it has none.
void Loop::after_activity(Connection* connection) {
  if (connection->state == Connection::State::closed) return;
  mark_dirty(connection);
  std::vector<OutgoingCall*> unprocessed = connection->session.take_unprocessed();
  if (connection == current_.get() && connection->state == Connection::State::established &&
      !connection->session.accepting()) {
    rotate();
  }
  requeue(unprocessed);
  if (connection != current_.get() && connection->session.open_calls() == 0) {
    connection->write(output_);
    connection_lost(connection, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection closed"));
  }
}

void Loop::retire(Connection* connection) {
  connection->release();
  if (connection == current_.get()) {
    graveyard_.push_back(std::move(current_));
  }
  event_active(reap_, EV_READ, 0);
}

// ---------------------------------------------------------------------------------------------
// Link

Loop* Link::Impl::least_loaded() {
  Loop* best = nullptr;
  bool best_established = false;
  size_t best_load = 0;
  for (auto& loop : loops) {
    const bool up = loop->established.load(std::memory_order_relaxed);
    const size_t load = loop->load.load(std::memory_order_relaxed);
    if (best == nullptr || (up && !best_established) || (up == best_established && load < best_load)) {
      best = loop.get();
      best_established = up;
      best_load = load;
    }
  }
  return best;
}

Loop* Link::Impl::least_bound() {
  Loop* best = nullptr;
  bool best_established = false;
  size_t best_bound = 0;
  for (auto& loop : loops) {
    const bool up = loop->established.load(std::memory_order_relaxed);
    const size_t bound = loop->bound.load(std::memory_order_relaxed);
    if (best == nullptr || (up && !best_established) || (up == best_established && bound < best_bound)) {
      best = loop.get();
      best_established = up;
      best_bound = bound;
    }
  }
  return best;
}

std::unique_ptr<Link> Link::start(const StoreEndpoint& endpoint, const TrustStore& roots, LinkOptions options,
                                  std::string& error) {
  static const bool threads_ready = evthread_use_pthreads() == 0;
  if (!threads_ready) {
    error = "libevent has no thread support";
    return nullptr;
  }
  std::unique_ptr<Link> link(new Link());
  link->impl_ = std::make_unique<Impl>();
  Impl& impl = *link->impl_;
  impl.endpoint = endpoint;
  if (options.loops == 0) options.loops = 1;
  impl.options = std::move(options);
  impl.ping_after_silence_ms.store(std::max<int64_t>(1, impl.options.ping_after_silence.count()));
  if (endpoint.tls) {
    impl.tls = make_tls_context(roots, error);
    if (impl.tls == nullptr) return nullptr;
  }
  for (size_t i = 0; i < impl.options.loops; ++i) {
    impl.loops.push_back(std::make_unique<Loop>(impl, i));
    if (!impl.loops.back()->open(error)) return nullptr;  // ~Link stops the loops already running
  }
  return link;
}

Link::~Link() {
  if (!impl_) return;
  impl_->stopping.store(true);
  for (auto& loop : impl_->loops) loop->stop();
  impl_->loops.clear();
}

std::string Link::wait_first_connection(std::chrono::milliseconds bound) {
  if (impl_->loops.empty()) return "store link has no loops";
  Loop& first = *impl_->loops.front();
  std::unique_lock lock(impl_->state_mutex);
  if (!impl_->state_changed.wait_for(lock, bound, [&] { return first.attempt_ended; })) {
    return "no connection to the store within " + duration_text(std::chrono::duration_cast<milliseconds>(bound));
  }
  return first.established.load() ? "" : first.last_cause;
}

std::string Link::readiness(std::chrono::milliseconds bound) {
  auto any_up = [&] {
    return std::any_of(impl_->loops.begin(), impl_->loops.end(), [](auto& l) { return l->established.load(); });
  };
  std::unique_lock lock(impl_->state_mutex);
  if (impl_->state_changed.wait_for(lock, bound, any_up)) return "";
  std::string cause = impl_->loops.empty() ? "no loops" : impl_->loops.front()->last_cause;
  return "store link not connected: " + cause;
}

void Link::start(OutgoingCall& call) {
  Loop* here = current_loop;
  if (here != nullptr && &here->link() == impl_.get()) {
    here->load.fetch_add(1, std::memory_order_relaxed);
    here->start_call(call);
    return;
  }
  if (impl_->stopping.load(std::memory_order_relaxed) || impl_->loops.empty()) {
    call.status = shut_down_status();
    call.answer.reset();
    call.complete();
    return;
  }
  Loop* loop = impl_->least_loaded();
  loop->load.fetch_add(1, std::memory_order_relaxed);
  loop->post([loop, c = &call] { loop->start_call(*c); });
}

Link::Binding::Binding(Loop* loop) : loop_(loop) {}
Link::Binding::Binding(Binding&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
Link::Binding::~Binding() {
  if (loop_ != nullptr) loop_->bound.fetch_sub(1, std::memory_order_relaxed);
}

void Link::EnterLoop::await_suspend(std::coroutine_handle<> h) {
  chosen = link.impl_->least_bound();
  chosen->bound.fetch_add(1, std::memory_order_relaxed);
  chosen->post([h] { h.resume(); });
}

}  // namespace veldra::store::h2
