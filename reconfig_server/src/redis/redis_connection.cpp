#include "redis/redis_connection.h"

#include <event2/event.h>
#include <event2/util.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_loop/socket_io.h"
#include "tls/client.h"

namespace veldra {

namespace {

using event_loop::Connector;
using event_loop::IoResult;

std::string system_error(int code) { return evutil_socket_error_to_string(code); }

constexpr int MAX_TLS_READS_PER_TURN = 16;

}  // namespace

RedisConnection::RedisConnection(event_loop::LoopThread& loop, const RedisSettings& settings,
                                 std::shared_ptr<RedisTls> tls, Owner& owner)
    : loop_(loop), settings_(settings), tls_(std::move(tls)), owner_(owner) {}

RedisConnection::~RedisConnection() { close_socket(); }

void RedisConnection::release() {
  if (--refs_ == 0) delete this;
}

void RedisConnection::begin() {
  Hold hold(this);
  if (!settings_.unix_path.empty()) return connect_unix();
  connect_tcp();
}

void RedisConnection::close(bool completed) {
  if (closed_) return;
  closed_ = true;
  // The reset that ends the connection must not cost the session: one that is not shut down is
  // marked unusable when it is freed. Only a connection that did all it should is marked so.
  if (ssl_ && completed) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  connector_.reset();  // a connection still being made is abandoned; it never calls back
  close_socket();
  release();  // the owner's reference; `this` may be gone now
}

std::string RedisConnection::stage() const {
  if (connector_ == nullptr) return stage_;
  const sockaddr* address = connector_->connecting_to();
  return address == nullptr ? stage_ : "connecting to " + event_loop::address_text(address);
}

// ---- Connecting

// Name resolution (never blocking the loop), then each resolved address in order.
void RedisConnection::connect_tcp() {
  stage_ = "resolving " + settings_.host;
  connector_ = std::make_unique<Connector>(loop_, settings_.host, settings_.port,
                                           [this](StatusOr<int> socket) { tcp_connected(std::move(socket)); });
  connector_->begin();
}

void RedisConnection::tcp_connected(StatusOr<int> socket) {
  Hold hold(this);
  const event_loop::ConnectFailure failure = connector_->failure();
  connector_.reset();
  if (!socket.ok() && failure.resolving) return fail("cannot resolve " + settings_.host + ": " + failure.detail);
  const std::string failed = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": ";
  if (!socket.ok()) return fail(failed + (failure.detail.empty() ? "no address" : failure.detail));
  if (!watch(*socket)) return fail(failed + "cannot watch the socket");
  if (settings_.tls) return start_tls();
  connected();
}

void RedisConnection::connect_unix() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (settings_.unix_path.size() >= sizeof address.sun_path) return fail("Unix socket path too long");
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

void RedisConnection::unix_connect_failed(const std::string& cause) {
  fail("cannot connect to " + settings_.unix_path + ": " + cause);
}

// Takes `fd` as the connection's socket; false when it cannot be watched.
bool RedisConnection::watch(int fd) {
  fd_ = fd;
  readable_ = event_new(loop_.base(), fd_, EV_READ | EV_PERSIST, on_readable, this);
  writable_ = event_new(loop_.base(), fd_, EV_WRITE, on_writable, this);
  return readable_ != nullptr && writable_ != nullptr;
}

// A TCP connection is ended with a reset, not a FIN: the side that closes first keeps the
// connection in TIME_WAIT for a minute, holding one of the service's local ports, and at a few
// hundred notices a second those run out. Nothing is lost by it: an owner closes the connection
// only once its last reply has been read, or when it has failed anyway.
void RedisConnection::close_socket() {
  if (readable_ != nullptr) event_free(readable_);
  if (writable_ != nullptr) event_free(writable_);
  readable_ = writable_ = nullptr;
  ssl_.reset();  // the socket is the connection's to close, not OpenSSL's
  if (fd_ >= 0 && settings_.unix_path.empty()) {
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connecting_ = false;
}

void RedisConnection::connected() {
  connecting_ = false;
  ready_ = true;
  stage_ = "connected";
  event_add(readable_, nullptr);
  owner_.connection_ready();
  if (!ended() && !queued_.empty()) flush();
}

// ---- TLS: OpenSSL over the socket, its WANT_READ and WANT_WRITE deciding which events to wait for

void RedisConnection::start_tls() {
  if (!tls_) return fail("no TLS context for a rediss:// URL");
  ssl_ = tls_->connect(settings_.host);
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return fail("cannot start TLS");
  SSL_set_connect_state(ssl_.get());
  stage_ = "in the TLS handshake with " + settings_.host + ":" + std::to_string(settings_.port);
  handshaking_ = true;
  event_add(readable_, nullptr);
  step_handshake();
}

void RedisConnection::step_handshake() {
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

// The bytes in flight are all sent: the queued ones, if any, become the next to send.
bool RedisConnection::take_queued() {
  if (queued_.empty()) return false;
  out_.clear();
  sent_ = 0;
  out_.swap(queued_);
  return true;
}

void RedisConnection::flush_tls() {
  write_wants_read_ = false;
  for (;;) {
    if (sent_ == out_.size() && !take_queued()) return;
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
// again, so a read that stops early makes its own. Each piece goes to the owner at once, which
// bounds what is kept; the bound on reads per turn keeps a peer that never stops sending from
// holding the loop (and the owner's time-outs) up.
void RedisConnection::read_tls() {
  read_wants_write_ = false;
  char buffer[4096];
  for (int reads = 0; !ended(); ++reads) {
    if (reads == MAX_TLS_READS_PER_TURN) {
      event_active(readable_, EV_READ, 1);
      return;
    }
    ERR_clear_error();
    size_t got = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got);
    if (result == 1) {
      deliver({buffer, got});
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ) return;
    if (error == SSL_ERROR_WANT_WRITE) {
      read_wants_write_ = true;
      event_add(writable_, nullptr);
      return;
    }
    if (error == SSL_ERROR_ZERO_RETURN && !asked_for_a_missing_certificate(ssl_.get())) return closed_by_redis();
    return tls_failed(error);
  }
}

// A refused client certificate shows after our handshake has completed with TLS 1.3: the
// server's alert comes instead of the first reply. It is a matter of credentials.
void RedisConnection::tls_failed(int error) {
  const int code = errno;
  if (asked_for_a_missing_certificate(ssl_.get())) return fail(MISSING_CLIENT_CERTIFICATE, NoticeFailure::auth);
  const unsigned long first = ERR_peek_error();
  const bool in_handshake = handshaking_;
  if (refuses_our_certificate(first) || in_handshake) {
    std::string cause = tls::handshake_failure(
        ssl_.get(), [] { return ERR_get_error(); }, settings_.host);
    if (!cause.empty()) {
      return fail(std::move(cause), refuses_our_certificate(first) ? NoticeFailure::auth : NoticeFailure::connect);
    }
  }
  std::string reason = tls::first_reason([] { return ERR_get_error(); });
  if (!reason.empty()) return fail("TLS error: " + reason);
  if (error == SSL_ERROR_SYSCALL && code != 0) return fail(system_error(code));
  if (in_handshake) return fail("connection closed by Redis in the TLS handshake");
  closed_by_redis();
}

// ---- Bytes in and out

void RedisConnection::send(std::string_view bytes) {
  if (ended()) return;
  queued_.append(bytes);
  // Before the connection is made, and while a write waits for the socket, the bytes wait their turn.
  if (!ready_ || sent_ < out_.size()) return;
  flush();
}

void RedisConnection::flush() {
  if (ssl_) return flush_tls();
  for (;;) {
    if (sent_ == out_.size() && !take_queued()) return;
    const IoResult result = event_loop::send_some(fd_, out_.data() + sent_, out_.size() - sent_);
    sent_ += result.bytes;
    if (result.error != 0) return fail(system_error(result.error));
    if (sent_ < out_.size()) {
      event_add(writable_, nullptr);
      return;
    }
  }
}

void RedisConnection::deliver(std::string_view bytes) { owner_.connection_received(bytes); }

void RedisConnection::fail(std::string cause, NoticeFailure failure) {
  if (ended()) return;
  failed_ = true;
  owner_.connection_failed({std::move(cause), failure});
}

void RedisConnection::closed_by_redis() {
  if (ended()) return;
  failed_ = true;
  owner_.connection_failed({});
}

void RedisConnection::on_writable(evutil_socket_t fd, short, void* arg) {
  auto* self = static_cast<RedisConnection*>(arg);
  Hold hold(self);
  if (self->ended()) return;
  if (self->handshaking_) return self->step_handshake();
  if (self->read_wants_write_) self->read_tls();
  if (self->ended()) return;
  if (!self->connecting_) return self->flush();
  // Only a Unix socket's connection is made here; a TCP one comes connected from its Connector.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) return self->connected();
  self->unix_connect_failed(system_error(error));
}

void RedisConnection::on_readable(evutil_socket_t fd, short, void* arg) {
  auto* self = static_cast<RedisConnection*>(arg);
  Hold hold(self);
  if (self->ended()) return;
  if (self->handshaking_) return self->step_handshake();
  if (self->ssl_) {
    if (self->write_wants_read_) self->flush_tls();
    if (!self->ended()) self->read_tls();
    return;
  }
  char buffer[4096];
  const IoResult result = event_loop::receive_some(fd, buffer, sizeof buffer);
  if (result.error != 0) return self->fail(system_error(result.error));
  if (result.eof) return self->closed_by_redis();
  if (result.bytes == 0) return;  // nothing to read after all
  self->deliver({buffer, result.bytes});
}

}  // namespace veldra
