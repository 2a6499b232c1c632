/*
 * Carries a store connection through the states resolving, connecting (TLS only), handshaking and
 * established, until release() closes it. begin() starts the connector, whose result reaches
 * connected(); there a plaintext socket is used directly and a TLS one goes to a bufferevent.
 * Bytes read end up in after_read(), which compares the session's running totals with those it saw
 * last and tells keepalive and the loop what changed. Output stays in the session until write()
 * drains it, so code that queues some marks the connection dirty. Failures before the session is
 * established go to attempt_failed(), later ones to connection_lost().
 */
#include "store/h2/connection.h"

#include <event2/bufferevent_ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "event_loop/time.h"
#include "store/h2/loop.h"
#include "store/h2/tls_client.h"

namespace veldra::store::h2 {

namespace {

using Clock = std::chrono::steady_clock;
using event_loop::to_timeval;
using std::chrono::milliseconds;

// Whole seconds are shown as seconds, anything else in milliseconds: 20000 gives "20 s", 1500
// gives "1500 ms".
std::string duration_text(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// The silence set here is a starting value: check_keepalive() replaces it with the link's current
// one before it asks for a decision.
Keepalive::Limits keepalive_limits(const LinkOptions& options) {
  Keepalive::Limits limits;
  limits.silence = options.ping_after_silence;
  limits.timeout = options.ping_timeout;
  return limits;
}

}  // namespace

Connection::Connection(Loop& loop, const SessionSettings& settings)
    : session(settings), loop_(loop), keepalive_(keepalive_limits(loop.link().options), Clock::now()) {}

void Connection::begin(milliseconds timeout) {
  attempt_timer_ = evtimer_new(loop_.base(), on_attempt_timeout, this);
  ping_timer_ = evtimer_new(loop_.base(), on_ping_timer, this);
  // Whichever timer was created is left for release() to free.
  if (attempt_timer_ == nullptr || ping_timer_ == nullptr) return fail("cannot arm the connection timers");
  const timeval bound = to_timeval(timeout);
  // This one timer bounds the whole attempt, from name resolution to the HTTP/2 settings: it is
  // stopped only when after_read() sees the session established.
  evtimer_add(attempt_timer_, &bound);
  const StoreEndpoint& endpoint = loop_.link().endpoint;
  connector_ = std::make_unique<event_loop::Connector>(loop_.thread(), endpoint.host, endpoint.port,
                                                       [this](StatusOr<int> socket) { connected(std::move(socket)); });
  // The outcome may come before begin() returns (numeric hosts, the hosts file, errors).
  connector_->begin();
}

// Can run again, as it does from the destructor after an explicit call: what is freed is also
// nulled, so a second pass finds nothing to free.
void Connection::release() {
  connector_.reset();  // cancels a resolution or connect in progress
  // The events go before the socket is closed, since libevent must not be left watching a closed
  // descriptor.
  for (event** e : {&readable_, &writable_, &attempt_timer_, &ping_timer_}) {
    if (*e != nullptr) event_free(*e);
    *e = nullptr;
  }
  unsent_.clear();
  unsent_from_ = 0;
  // With TLS the bufferevent owns the socket and fd_ stays -1, so the socket is closed once.
  if (bev_ != nullptr) {
    bufferevent_free(bev_);  // closes the socket
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  bev_ = nullptr;
  fd_ = -1;
  state = State::closed;
}

void Connection::write(std::string& scratch) {
  dirty = false;
  // While TLS is still connecting, output stays in the session; on_event() marks the connection
  // dirty again once the handshake is done.
  if (state != State::handshaking && state != State::established) return;
  if (bev_ != nullptr) {
    scratch.clear();
    session.drain_output(scratch);
    // bufferevent_write() copies the bytes, so the caller can reuse scratch at once.
    if (!scratch.empty()) bufferevent_write(bev_, scratch.data(), scratch.size());
    return;
  }
  if (fd_ < 0) return;
  // Sending the new bytes directly here would put them ahead of older ones and break the HTTP/2
  // framing. With 100 bytes held and unsent_from_ at 60, the 40 left move to the front and the new
  // ones follow.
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
  // Keeps only the tail: if 600 of 1000 bytes were sent, the last 400 are stored and wait for the
  // socket to become writable.
  unsent_.assign(scratch, sent);
  unsent_from_ = 0;
  event_add(writable_, nullptr);
}

void Connection::call_sent() {
  keepalive_.call_sent();
  // A pending timer asks the rule again when it fires; otherwise the rule was waiting for this.
  if (ping_timer_ != nullptr && !evtimer_pending(ping_timer_, nullptr)) check_keepalive();
}

// ---- Connecting

void Connection::connected(StatusOr<int> socket) {
  Loop::Busy busy(loop_);
  if (!socket.ok()) return fail(socket.status().error_message());
  // From here the descriptor must end up in fd_, in the bufferevent or closed, on failures too.
  const int fd = *socket;
  // Bytes the store's host never acknowledges (the host is gone) end the connection within this,
  // even while no PING is due.
  const auto unacknowledged = static_cast<unsigned>(loop_.link().options.tcp_user_timeout.count());
  // Zero leaves the system's default in place. The result is not checked: without the option the
  // connection still works.
  if (unacknowledged > 0) setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
  const Link::Impl& link = loop_.link();
  if (!link.tls) {
    // Set before watch_socket(), so that release() closes the socket if watching fails.
    fd_ = fd;
    state = State::handshaking;
    // Gives keepalive the moment the link came up; false because no HEADERS or DATA frame has
    // arrived.
    keepalive_.frame_read(Clock::now(), false);
    if (!watch_socket()) return fail("cannot watch the socket");
    loop_.mark_dirty(this);
    return;
  }
  // TLS: OpenSSL's bufferevent does the handshake, then reads and writes the socket.
  openssl::SslPtr ssl = new_tls_connection(link.tls.get(), link.endpoint.host);
  // Without an SSL object bev_ stays null, so both failures end in the branch below.
  if (ssl) {
    bev_ =
        bufferevent_openssl_socket_new(loop_.base(), fd, ssl.get(), BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev_ == nullptr) {
    ::close(fd);
    return fail("cannot create a TLS connection");
  }
  (void)ssl.release();  // the bufferevent owns it now
  state = State::connecting;
  // A peer that closes TCP without a TLS close_notify is then reported as an end of stream, not as
  // an error.
  bufferevent_openssl_set_allow_dirty_shutdown(bev_, 1);
  bufferevent_setcb(bev_, on_read, nullptr, on_event, this);
  bufferevent_enable(bev_, EV_READ | EV_WRITE);
}

void Connection::on_event(bufferevent* bev, short events, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  Loop::Busy busy(self->loop_);
  if ((events & BEV_EVENT_CONNECTED) != 0) {  // the TLS handshake is done
    self->state = State::handshaking;
    self->keepalive_.frame_read(Clock::now(), false);
    self->loop_.mark_dirty(self);
    return;
  }
  // Read first, because the calls below may overwrite the error number.
  const int socket_error = EVUTIL_SOCKET_ERROR();
  if (self->state == State::connecting) {
    std::string cause = tls_failure(bev, self->loop_.link().endpoint.host);
    if (!cause.empty()) return self->fail(cause);
    // At the end of the stream the error number is whatever was left from before (often "Operation
    // now in progress"), so it is not reported.
    return self->fail((events & BEV_EVENT_EOF) != 0 || socket_error == 0
                          ? "the store closed the connection while it was being set up"
                          : evutil_socket_error_to_string(socket_error));
  }
  self->ended((events & BEV_EVENT_EOF) != 0, socket_error);
}

// The socket reached its end (`eof`) or failed with `socket_error`.
void Connection::ended(bool eof, int socket_error) {
  std::string cause =
      eof ? "the store closed the connection"
          : "connection to the store failed: " + std::string(evutil_socket_error_to_string(socket_error));
  // Until the settings arrive this still counts as a failed attempt, not as a lost connection.
  if (state == State::handshaking) return fail(cause + " before its HTTP/2 settings");
  loop_.connection_lost(this, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
}

// Callers return right after this and leave what becomes of the connection to the loop.
void Connection::fail(const std::string& cause) { loop_.attempt_failed(this, cause); }

void Connection::on_attempt_timeout(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  Loop::Busy busy(self->loop_);
  if (self->state == State::established || self->state == State::closed) return;
  self->fail("connection attempt timed out after " + duration_text(self->loop_.link().options.connect_timeout));
}

// ---- Reading: what the bytes meant for keepalive, the link and the connection's state

void Connection::after_read(bool ok) {
  const auto now = Clock::now();
  const uint64_t frames = session.frames_read();
  const uint64_t headers_or_data = session.headers_or_data_read();
  // A read that completes no frame does not count as a sign of life. If frames go from 5 to 7
  // while HEADERS and DATA stay at 3, keepalive is told once, with false.
  if (frames != frames_seen_) keepalive_.frame_read(now, headers_or_data != headers_or_data_seen_);
  frames_seen_ = frames;
  headers_or_data_seen_ = headers_or_data;
  if (session.answered() != answers_seen_) {
    answers_seen_ = session.answered();
    carried_a_call = true;
    loop_.call_carried();
  }
  // The flag makes one connection report this to the link's shared ping rate only once.
  if (session.told_too_many_pings() && !told_too_many_pings_seen_) {
    told_too_many_pings_seen_ = true;
    loop_.link().ping_rate.told_too_many_pings(now);
  }
  if (!ok) {
    // What the session still has queued is written before the connection is given up.
    write(loop_.output());
    const std::string& problem = session.problem();
    std::string cause = problem.empty() ? "the store ended the connection" : problem;
    // The settings and the end can come in the same read: the session is then established while
    // state still says handshaking, and the connection counts as lost.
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

// ---- Keepalive

void Connection::on_ping_timer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  Loop::Busy busy(self->loop_);
  self->check_keepalive();
}

void Connection::check_keepalive() {
  if (state != State::established) return;
  const auto now = Clock::now();
  // Taken from the link each time, so a complaint about pings on one connection also reaches the
  // others of that link.
  keepalive_.set_silence(loop_.link().ping_rate.silence(now));
  const Keepalive::Decision decision = keepalive_.decide(now, session.open_calls());
  if (decision.action == Keepalive::Action::dead) {
    const std::string cause = "the store did not answer a PING within " +
                              duration_text(loop_.link().options.ping_timeout) + "; connection closed";
    return loop_.connection_lost(this, grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
  }
  if (decision.action == Keepalive::Action::ping) {
    // This only queues the PING; marking the connection dirty gets it written.
    session.ping();
    loop_.mark_dirty(this);
  }
  // With no time given the timer stays idle, and call_sent() asks the rule again.
  if (decision.ask_again_at) {
    // Rounded up so the timer does not fire before the rule's time: 2.3 ms becomes 3 ms. A time
    // already past becomes zero, not a negative delay.
    const timeval t =
        to_timeval(std::chrono::ceil<milliseconds>(std::max(*decision.ask_again_at - now, Clock::duration::zero())));
    evtimer_add(ping_timer_, &t);
  }
}

}  // namespace veldra::store::h2
