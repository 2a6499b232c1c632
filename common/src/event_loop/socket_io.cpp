#include "event_loop/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace veldra::event_loop {
namespace {

// A signal storm must not hold the loop, and a socket taking a few bytes at a time is better
// served by its writable event than by spinning here.
constexpr int MAX_ROUNDS = 64;

bool no_room_or_bytes(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

IoResult send_some(int fd, const char* data, size_t size) {
  IoResult result;
  for (int round = 0; result.bytes < size && round < MAX_ROUNDS; ++round) {
    const ssize_t n = ::send(fd, data + result.bytes, size - result.bytes, MSG_NOSIGNAL);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && no_room_or_bytes(errno)) break;
    result.error = n < 0 ? errno : EPIPE;  // a socket taking nothing of a non-empty write is gone
    break;
  }
  return result;
}

IoResult receive_some(int fd, char* buffer, size_t size) {
  IoResult result;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) {
      result.bytes = static_cast<size_t>(n);
    } else if (n == 0) {
      result.eof = true;
    } else if (errno == EINTR) {
      continue;
    } else if (!no_room_or_bytes(errno)) {
      result.error = errno;
    }
    break;
  }
  return result;
}

}  // namespace veldra::event_loop
