#include "h2_server/server_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "event_loop/socket_io.h"
#include "tls/client.h"

namespace veldra::h2_server {
namespace {

// Reads per wake-up: one busy client does not hold the loop while its other connections wait.
constexpr int READ_ROUNDS = 16;
constexpr size_t READ_CHUNK = 64 * 1024;
// Writes per flush; a socket that takes a little at a time is served by its writable event.
constexpr int WRITE_ROUNDS = 8;
// An idle connection keeps no more than this of the buffer its last burst of answers grew.
constexpr size_t KEPT_CAPACITY = 64 * 1024;

// The loop's one read buffer: the session copies what it keeps, so connections can share it.
std::vector<char>& input_buffer() {
  thread_local std::vector<char> buffer(READ_CHUNK);
  return buffer;
}

std::string tls_reason() {
  std::string reason = tls::first_reason([] { return ERR_get_error(); });
  ERR_clear_error();
  return reason.empty() ? "the TLS connection failed" : reason;
}

// A client that closed or reset while the server wrote or read: its own doing, nothing to report.
std::string socket_failure(const char* doing, int error) {
  if (error == EPIPE || error == ECONNRESET) return "";
  return std::string(doing) + ": " + std::strerror(error);
}

timeval as_timeval(std::chrono::milliseconds bound) {
  const auto ms = bound.count() < 0 ? 0 : bound.count();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

ServerConnection::ServerConnection(event_base* base, int fd, SSL_CTX* tls, ConnectionOptions options,
                                   CallRouter& router, Closed closed)
    : base_(base),
      fd_(fd),
      options_(std::move(options)),
      closed_(std::move(closed)),
      state_(tls != nullptr ? State::tls_handshake : State::open),
      session_(options_.session, router) {
  // Without it the kernel holds a small answer back until the client acknowledges the last one.
  const int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  closer_ = event_new(base_, -1, 0, on_closed, this);
  // Without it the owner could never be told: as an allocation that fails.
  if (closer_ == nullptr) throw std::bad_alloc();
  readable_ = event_new(base_, fd_, EV_READ | EV_PERSIST, on_socket, this);
  writable_ = event_new(base_, fd_, EV_WRITE, on_socket, this);
  timer_ = event_new(base_, -1, 0, on_timer, this);
  flusher_ = event_new(base_, -1, 0, on_flush, this);
  if (tls != nullptr) {
    ssl_.reset(SSL_new(tls));
    if (ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1) SSL_set_accept_state(ssl_.get());
  }
  const timeval handshake_bound = as_timeval(options_.handshake_timeout);
  if (readable_ == nullptr || writable_ == nullptr || timer_ == nullptr || flusher_ == nullptr ||
      (tls != nullptr && !ssl_) || event_add(readable_, nullptr) != 0 || event_add(timer_, &handshake_bound) != 0) {
    close_now("cannot watch the connection (out of memory)");
    return;
  }
  // The session writes outside feed() when a call is answered later; the hook only marks the
  // connection, and its flush runs after the callback that answered, so that answers made
  // together leave in one write.
  session_.set_output_hook([this] {
    if (flusher_ != nullptr && state_ == State::open) event_active(flusher_, EV_TIMEOUT, 0);
  });
  // The server's SETTINGS may go at once; under TLS they follow the handshake.
  if (state_ == State::open) {
    flush();
    after_io();
  }
}

ServerConnection::~ServerConnection() {
  state_ = State::closed;
  release();
  if (closer_ != nullptr) event_free(closer_);
}

void ServerConnection::release() {
  for (event** watched : {&readable_, &writable_, &timer_, &flusher_}) {
    if (*watched != nullptr) event_free(*watched);
    *watched = nullptr;
  }
  ssl_.reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unsent_.clear();
  unsent_from_ = 0;
}

void ServerConnection::close_now(std::string why) {
  if (state_ == State::closed) return;
  if (problem_.empty()) problem_ = std::move(why);
  state_ = State::closed;
  release();
  event_active(closer_, EV_TIMEOUT, 0);
}

void ServerConnection::on_closed(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<ServerConnection*>(arg);
  if (self->closed_) self->closed_(self);  // may free the connection: nothing after this
}

void ServerConnection::begin_drain() {
  if (state_ == State::tls_handshake) return close_now("");
  if (state_ != State::open) return;
  // A connection not read yet (one accepted as the drain began) may hold the client's preface,
  // and the client may send calls as soon as it has our SETTINGS, which have gone: read first, so
  // that the session drains it as an established one, taking those calls, rather than refusing
  // them unseen with a GOAWAY naming stream 0 (HAProxy answers such a call REFUSED_STREAM
  // instead of sending it to another replica).
  if (!established_) {
    read_some();
    if (state_ != State::open) return;
  }
  session_.begin_drain();
  flush();
  after_io();
}

void ServerConnection::on_socket(evutil_socket_t, short what, void* arg) {
  auto* self = static_cast<ServerConnection*>(arg);
  switch (self->state_) {
    case State::tls_handshake:
      self->handshake();
      break;
    case State::open:
      // TLS reads on any event: a read that had to write first waits for the writable one.
      if ((what & EV_READ) != 0 || self->ssl_) self->read_some();
      self->flush();
      break;
    case State::closing:
      self->close_notify();
      break;
    case State::lingering:
      self->linger_read();
      break;
    case State::closed:
      return;
  }
  self->after_io();
}

void ServerConnection::on_flush(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<ServerConnection*>(arg);
  if (self->state_ != State::open) return;
  self->flush();
  self->after_io();
}

void ServerConnection::on_timer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<ServerConnection*>(arg);
  switch (self->state_) {
    case State::tls_handshake:
    case State::open:
      if (!self->established_) return self->close_now("no HTTP/2 preface and SETTINGS within the handshake bound");
      return self->close_now("the client did not take the last bytes within the close bound");
    case State::closing:
    case State::lingering:
      return self->close_now("");  // the client did not close in time; nothing of it is still due
    case State::closed:
      return;
  }
}

void ServerConnection::handshake() {
  ERR_clear_error();
  const int done = SSL_do_handshake(ssl_.get());
  if (done == 1) {
    state_ = State::open;
    flush();      // the server's SETTINGS
    read_some();  // the client's first bytes may have come with the handshake's last flight
    flush();
    return;
  }
  switch (SSL_get_error(ssl_.get(), done)) {
    case SSL_ERROR_WANT_READ:
      return;
    case SSL_ERROR_WANT_WRITE:
      event_add(writable_, nullptr);
      return;
    case SSL_ERROR_ZERO_RETURN:
      return close_now("the client closed during the TLS handshake");
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0)
        return close_now(errno != 0 ? std::string("TLS handshake: ") + std::strerror(errno)
                                    : "the client closed during the TLS handshake");
      [[fallthrough]];
    default:
      return close_now("TLS handshake failed: " + tls_reason());
  }
}

void ServerConnection::read_some() {
  if (reading_paused_ || session_ended()) return;
  std::vector<char>& buffer = input_buffer();
  for (int round = 0; round < READ_ROUNDS; ++round) {
    const Transfer got = receive(buffer.data(), buffer.size());
    if (got.bytes > 0) {
      if (!session_.feed(std::string_view(buffer.data(), got.bytes))) {
        feed_refused_ = true;
        return;
      }
      if (!established_ && session_.established()) {
        established_ = true;
        event_del(timer_);
      }
      // Bytes held back past the bound: the client is to read before it is read again.
      if (held() >= options_.held_output_bound) return;
      continue;
    }
    if (got.eof) return close_now("");
    if (got.error != 0) return close_now(socket_failure("reading the connection", got.error));
    if (got.wants_write) event_add(writable_, nullptr);
    return;
  }
  // Rounds used up with bytes perhaps left: OpenSSL may hold decrypted bytes the socket's
  // readiness will not tell of, so the next turn of the loop reads again.
  if (ssl_) event_active(readable_, EV_READ, 0);
}

void ServerConnection::flush() {
  if (state_ != State::open) return;
  for (int round = 0; round < WRITE_ROUNDS; ++round) {
    if (held() < options_.held_output_bound && session_.wants_output()) {
      if (unsent_from_ > 0) {
        unsent_.erase(0, unsent_from_);
        unsent_from_ = 0;
      }
      session_.drain_output(unsent_);
    }
    if (held() == 0) break;
    const Transfer sent = send(unsent_.data() + unsent_from_, held());
    unsent_from_ += sent.bytes;
    bytes_sent_ += sent.bytes;
    if (sent.error != 0) return close_now(socket_failure("writing the connection", sent.error));
    if (sent.eof) return close_now("");
    if (held() > 0) {
      // TLS wanting to read first is served by the readable event, which flushes too.
      write_wants_read_ = sent.wants_read;
      if (sent.wants_read) {
        pause_reading(false);
      } else {
        event_add(writable_, nullptr);
      }
      break;
    }
  }
  if (held() == 0) {
    write_wants_read_ = false;
    unsent_.clear();
    unsent_from_ = 0;
    if (unsent_.capacity() > KEPT_CAPACITY) std::string().swap(unsent_);
    // A session that ended the connection by its own GOAWAY says so at its next feed; no bytes
    // need come for it to be asked, or a client that sends nothing more would hold the socket.
    if (!session_.wants_output() && !session_ended() && !session_.feed({})) feed_refused_ = true;
  }
}

// After every event: reading paused or resumed by what is held, and the close once the session
// has nothing more to say.
void ServerConnection::after_io() {
  if (state_ != State::open) return;
  pause_reading(held() > options_.held_output_bound && !write_wants_read_);
  if (!session_ended()) return;
  if (held() == 0 && !session_.wants_output()) return start_closing();
  // A session that ended for a fault says its last words (GOAWAY) to a client that may not read:
  // they get the close's bound. A drain's last answers are ordinary answers and get all the time
  // they need.
  if (session_.failed() && !event_pending(timer_, EV_TIMEOUT, nullptr)) {
    const timeval bound = as_timeval(options_.linger_bound);
    event_add(timer_, &bound);
  }
}

void ServerConnection::pause_reading(bool pause) {
  if (pause == reading_paused_ || readable_ == nullptr) return;
  reading_paused_ = pause;
  if (pause) {
    event_del(readable_);
    return;
  }
  event_add(readable_, nullptr);
  if (ssl_) event_active(readable_, EV_READ, 0);  // what OpenSSL holds decrypted
}

void ServerConnection::start_closing() {
  pause_reading(false);
  const timeval bound = as_timeval(options_.linger_bound);
  event_add(timer_, &bound);
  if (ssl_) {
    state_ = State::closing;
    return close_notify();
  }
  shutdown(fd_, SHUT_WR);
  state_ = State::lingering;
}

void ServerConnection::close_notify() {
  ERR_clear_error();
  const int done = SSL_shutdown(ssl_.get());
  if (done < 0) {
    const int error = SSL_get_error(ssl_.get(), done);
    if (error == SSL_ERROR_WANT_WRITE) {
      event_add(writable_, nullptr);
      return;
    }
    // WANT_READ cannot come before close_notify is written; anything else: the socket is gone.
    if (error != SSL_ERROR_WANT_READ) return close_now("");
  }
  shutdown(fd_, SHUT_WR);
  state_ = State::lingering;
}

// The client's last bytes are dropped, TLS records included: nothing more is served.
void ServerConnection::linger_read() {
  std::vector<char>& buffer = input_buffer();
  for (int round = 0; round < READ_ROUNDS; ++round) {
    const event_loop::IoResult got = event_loop::receive_some(fd_, buffer.data(), buffer.size());
    if (got.eof || got.error != 0) return close_now("");
    if (got.bytes < buffer.size()) return;
  }
}

ServerConnection::Transfer ServerConnection::receive(char* buffer, size_t size) {
  if (!ssl_) {
    const event_loop::IoResult got = event_loop::receive_some(fd_, buffer, size);
    return Transfer{got.bytes, got.eof, got.error};
  }
  ERR_clear_error();
  const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
  if (n > 0) return Transfer{static_cast<size_t>(n)};
  Transfer result;
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ:
      break;
    case SSL_ERROR_WANT_WRITE:
      result.wants_write = true;
      break;
    case SSL_ERROR_ZERO_RETURN:
      result.eof = true;
      break;
    case SSL_ERROR_SYSCALL:
      // A client gone without close_notify reads as an end, as the plaintext one does.
      if (errno != 0 && errno != EAGAIN) {
        result.error = errno;
      } else {
        result.eof = true;
      }
      ERR_clear_error();
      break;
    default:
      problem_ = "TLS: " + tls_reason();
      result.error = EPROTO;
      break;
  }
  return result;
}

ServerConnection::Transfer ServerConnection::send(const char* data, size_t size) {
  if (!ssl_) {
    const event_loop::IoResult sent = event_loop::send_some(fd_, data, size);
    Transfer result{sent.bytes, false, sent.error};
    result.wants_write = sent.error == 0 && sent.bytes < size;
    return result;
  }
  Transfer result;
  while (result.bytes < size) {
    ERR_clear_error();
    const size_t left = size - result.bytes;
    const int n = SSL_write(ssl_.get(), data + result.bytes, static_cast<int>(left > (1u << 30) ? 1u << 30 : left));
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    switch (SSL_get_error(ssl_.get(), n)) {
      case SSL_ERROR_WANT_WRITE:
        result.wants_write = true;
        break;
      case SSL_ERROR_WANT_READ:
        result.wants_read = true;
        break;
      case SSL_ERROR_ZERO_RETURN:
        result.eof = true;
        break;
      case SSL_ERROR_SYSCALL:
        result.error = errno != 0 ? errno : EPIPE;
        ERR_clear_error();
        break;
      default:
        problem_ = "TLS: " + tls_reason();
        result.error = EPROTO;
        break;
    }
    break;
  }
  return result;
}

}  // namespace veldra::h2_server
