#pragma once
// Reading and writing a non-blocking socket directly: an interrupted call is retried, a socket
// that has no more room or no more bytes ends the attempt without an error.
#include <cstddef>

namespace veldra::event_loop {

struct IoResult {
  size_t bytes = 0;  // moved before the socket stopped or failed
  bool eof = false;  // the peer closed its side (receive only)
  int error = 0;     // errno of a hard failure; 0 when the socket merely has no room or no bytes
};

// Sends as much of `data` as the socket takes now, in a bounded number of rounds, without
// raising SIGPIPE. Fewer bytes than `size` with no error: wait until the socket is writable.
IoResult send_some(int fd, const char* data, size_t size);

// One receive into `buffer` (`size` > 0). No bytes, no end and no error: nothing to read yet.
IoResult receive_some(int fd, char* buffer, size_t size);

}  // namespace veldra::event_loop
