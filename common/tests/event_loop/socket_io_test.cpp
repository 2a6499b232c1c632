// Direct reads and writes of a non-blocking socket: a full socket or an empty one is no error, a
// closed peer is an end or a hard failure, and a write to a gone peer raises no SIGPIPE.
#include "event_loop/socket_io.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veldra::event_loop {
namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_peer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(SocketIo, SendsWhatTheSocketTakesAndReadsItBack) {
  SocketPair pair;
  const std::string data(4 * 1024 * 1024, 'x');  // more than the socket buffers hold
  const IoResult sent = send_some(pair.fds[0], data.data(), data.size());
  EXPECT_EQ(sent.error, 0);
  EXPECT_GT(sent.bytes, 0u);
  EXPECT_LT(sent.bytes, data.size()) << "a full socket ends the send without an error";

  char buffer[64 * 1024];
  size_t received = 0;
  for (int round = 0; round < 100000; ++round) {
    const IoResult r = receive_some(pair.fds[1], buffer, sizeof buffer);
    ASSERT_EQ(r.error, 0);
    ASSERT_FALSE(r.eof);
    if (r.bytes == 0) break;  // all read: nothing more to read yet
    received += r.bytes;
  }
  EXPECT_EQ(received, sent.bytes);
}

TEST(SocketIo, AClosedPeerIsAnEndForTheReaderAndAFailureForTheWriter) {
  SocketPair pair;
  ASSERT_EQ(send_some(pair.fds[1], "last", 4).bytes, 4u);
  pair.close_peer();
  char buffer[16];
  const IoResult first = receive_some(pair.fds[0], buffer, sizeof buffer);
  EXPECT_EQ(first.bytes, 4u) << "bytes sent before the close are read first";
  const IoResult end = receive_some(pair.fds[0], buffer, sizeof buffer);
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(end.bytes, 0u);

  const IoResult refused = send_some(pair.fds[0], "more", 4);  // SIGPIPE would end the test here
  EXPECT_EQ(refused.bytes, 0u);
  EXPECT_EQ(refused.error, EPIPE);
}

}  // namespace
}  // namespace veldra::event_loop
