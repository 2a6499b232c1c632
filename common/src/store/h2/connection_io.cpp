// A connection's socket reads and writes. A plaintext connection reads and writes its socket
// itself: no FIONREAD ioctl before every read, no epoll_ctl around every write (the socket is
// watched for writing only while it holds back bytes), no copy into an output buffer. A TLS
// connection reads and writes through OpenSSL's bufferevent.
#include <event2/buffer.h>
#include <sys/uio.h>

#include <algorithm>

#include "event_loop/socket_io.h"
#include "store/h2/connection.h"
#include "store/h2/loop.h"

namespace veldra::store::h2 {

bool Connection::watch_socket() {
  readable_ = event_new(loop_.base(), fd_, EV_READ | EV_PERSIST, on_readable, this);
  writable_ = event_new(loop_.base(), fd_, EV_WRITE, on_writable, this);
  return readable_ != nullptr && writable_ != nullptr && event_add(readable_, nullptr) == 0;
}

// Sends what the socket takes now; a failure is reported from the loop, outside the caller.
size_t Connection::send_some(const char* data, size_t size) {
  const event_loop::IoResult result = event_loop::send_some(fd_, data, size);
  if (result.error != 0) {
    write_error_ = result.error;
    event_active(writable_, EV_WRITE, 0);
  }
  return result.bytes;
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
  event_loop::IoResult got;
  // Bounded, so that one busy connection does not hold the loop.
  for (int round = 0; ok && round < 16; ++round) {
    got = event_loop::receive_some(fd_, buffer.data(), buffer.size());
    if (got.bytes == 0) break;
    ok = session.feed(std::string_view(buffer.data(), got.bytes));
    fed += got.bytes;
    if (got.bytes < buffer.size()) break;
  }
  if (fed > 0 || !ok) after_read(ok);
  if ((got.eof || got.error != 0) && state != State::closed) ended(got.eof, got.error);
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
