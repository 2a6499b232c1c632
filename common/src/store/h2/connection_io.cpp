// A connection's socket reads and writes. A plaintext connection, once connected, reads and
// writes its socket itself rather than through the bufferevent: no FIONREAD ioctl before every
// read, no epoll_ctl around every write (the socket is watched for writing only while it holds
// back bytes), no copy into an output buffer. The bufferevent keeps the socket and closes it when
// freed; a TLS connection reads and writes through it.
#include <event2/buffer.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "store/h2/connection.h"
#include "store/h2/loop.h"

namespace veldra::store::h2 {

bool Connection::take_socket() {
  fd_ = bufferevent_getfd(bev_);
  if (fd_ < 0) return false;
  bufferevent_disable(bev_, EV_READ | EV_WRITE);
  readable_ = event_new(loop_.base(), fd_, EV_READ | EV_PERSIST, on_readable, this);
  writable_ = event_new(loop_.base(), fd_, EV_WRITE, on_writable, this);
  if (readable_ == nullptr || writable_ == nullptr || event_add(readable_, nullptr) != 0) return false;
  evbuffer* early = bufferevent_get_input(bev_);
  if (evbuffer_get_length(early) > 0) read(early);
  return true;
}

// Sends what the socket takes now; a failure is reported from the loop, outside the caller.
size_t Connection::send_some(const char* data, size_t size) {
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

void Connection::on_writable(evutil_socket_t, short, void* arg) {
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

void Connection::on_readable(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  Loop::Busy busy(self->loop_);
  self->read_socket();
}

void Connection::read_socket() {
  std::vector<char>& buffer = loop_.input();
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
  if (fed > 0 || !ok) after_read(ok);
  if ((eof || error != 0) && state != State::closed) ended(eof, error);
}

void Connection::on_read(bufferevent* bev, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  Loop::Busy busy(self->loop_);
  self->read(bufferevent_get_input(bev));
}

void Connection::read(evbuffer* input) {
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
    if (used <= 0) break;
  }
  after_read(ok);
}

}  // namespace veldra::store::h2
