// One client connection of the own server over real sockets: calls answered at once and later,
// the handshake bound, the graceful close that lets a slow reader have every byte, the bound on
// what is held for a client that does not read, and a client that resets.
#include "h2_server/server_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "h2_server/test_loop.h"
#include "h2_server/test_server.h"
#include "harness/h2_call.h"
#include "harness/h2_frames.h"
#include "harness/nghttp_call.h"

namespace veldra::h2_server {
namespace {

using namespace std::chrono_literals;
using test_support::call_nghttp;
using test_support::grpc_frame;
using ::testing::Each;
using ::testing::HasSubstr;
namespace h2 = test_support::h2;
using testing::closed_by_peer;
using testing::connect_loopback;
using testing::send_all;
using testing::TestServer;

// HPACK (RFC 7541, 5.1 and 6.2.2): an integer with an N-bit prefix, and a literal header field
// without indexing, so that a request can be written without a table.
std::string hpack_integer(size_t value, int prefix_bits, uint8_t first_byte_flags) {
  const size_t limit = (size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < limit) return std::string(1, static_cast<char>(first_byte_flags | value));
  out += static_cast<char>(first_byte_flags | limit);
  for (value -= limit; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  return out + static_cast<char>(value);
}

std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + hpack_integer(name.size(), 7, 0) + name + hpack_integer(value.size(), 7, 0) + value;
}

std::string setting(uint16_t id, uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)} + h2::be32(value);
}

// The client's preface with windows large enough that nothing but the socket holds answers back.
std::string wide_open_preface() {
  return std::string(h2::CLIENT_PREFACE) + h2::frame(h2::SETTINGS, 0, 0, setting(0x4, 0x7fffffff)) +
         h2::frame(h2::WINDOW_UPDATE, 0, 0, h2::be32(0x7fffffff - 65535));
}

// Sends the wide open preface, reads to the server's SETTINGS and acknowledges them: the
// server's windows apply from then on, not before.
bool begin_http2(int fd) {
  if (!send_all(fd, wide_open_preface())) return false;
  h2::FrameSplitter frames(false);
  bool settings = false;
  char buffer[4096];
  while (!settings) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 5000) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    frames.feed(std::string_view(buffer, static_cast<size_t>(n)),
                [&](const h2::FrameHeader& header, std::string_view, size_t) {
                  if (header.type == h2::SETTINGS && (header.flags & h2::ACK) == 0) settings = true;
                });
  }
  return send_all(fd, h2::frame(h2::SETTINGS, h2::ACK, 0));
}

// A unary request on `stream` with `message`, in DATA frames of the default largest size.
std::string request(uint32_t stream, std::string_view path, const std::string& message) {
  const std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                            literal(":path", std::string(path)) + literal(":authority", "127.0.0.1") +
                            literal("content-type", "application/grpc") + literal("te", "trailers");
  std::string out = h2::frame(h2::HEADERS, 0x4 /*END_HEADERS*/, stream, block);
  const std::string body = grpc_frame(message);
  for (size_t at = 0; at < body.size(); at += 16384) {
    const bool last = at + 16384 >= body.size();
    out += h2::frame(h2::DATA, last ? 0x1 /*END_STREAM*/ : 0, stream, std::string_view(body).substr(at, 16384));
  }
  return out;
}

// What a hand-written client read of the server's side of a connection.
struct Received {
  size_t data_bytes = 0;
  int streams_ended = 0;  // HEADERS frames with END_STREAM: trailers
  int goaways = 0;
  bool reset = false;  // the connection ended with a reset rather than the server's orderly close
  bool ended = false;
};

// Reads until the server closes, answering PINGs (the drain waits for one to be answered) and
// giving back the window, slowly: at most `chunk` bytes per `pause`. `after_settings` is sent
// once the server's SETTINGS are read, before the answer to anything that came after them.
Received read_to_end(int fd, size_t chunk, std::chrono::microseconds pause, std::chrono::seconds bound = 20s,
                     const std::string& after_settings = "") {
  Received seen;
  h2::FrameSplitter frames(false);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string buffer(chunk, '\0');
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      seen.reset = n < 0;
      seen.ended = true;
      return seen;
    }
    std::string pongs;
    frames.feed(std::string_view(buffer.data(), static_cast<size_t>(n)),
                [&](const h2::FrameHeader& header, std::string_view payload, size_t /*end*/) {
                  // As clients do, the window is given back as the answer is read: bytes that
                  // can still be on their way when the server is done.
                  if (header.type == h2::DATA) {
                    seen.data_bytes += header.length;
                    if (header.length > 0) pongs += h2::frame(h2::WINDOW_UPDATE, 0, 0, h2::be32(header.length));
                  }
                  if (header.type == h2::HEADERS && (header.flags & 0x1) != 0) ++seen.streams_ended;
                  if (header.type == h2::GOAWAY) ++seen.goaways;
                  if (header.type == h2::SETTINGS && (header.flags & h2::ACK) == 0) pongs += after_settings;
                  if (header.type == h2::PING && (header.flags & h2::ACK) == 0) {
                    pongs += h2::frame(h2::PING, h2::ACK, 0, payload);
                  }
                });
    if (!pongs.empty()) send_all(fd, pongs);
    std::this_thread::sleep_for(pause);
  }
  return seen;
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ServerConnectionTest, CallsAreAnsweredAtOnceAndFromLaterEvents) {
  TestServer server;
  for (std::string_view path : {testing::ECHO_NOW, testing::ECHO_LATER}) {
    const auto answer = call_nghttp(server.port(), std::string(path), grpc_frame("hello"));
    EXPECT_EQ(answer.grpc_status, 0) << path << "\n" << answer.transcript;
    EXPECT_THAT(answer.transcript, HasSubstr("recv DATA frame <length=10")) << "the request echoed";
  }
  EXPECT_TRUE(server.wait_closed(2)) << "nghttp closes each connection when its call is done";
  EXPECT_THAT(server.closed(), Each(""));
}

TEST_F(ServerConnectionTest, AConnectionThatDoesNotBeginHttp2InTimeIsClosed) {
  ConnectionOptions options;
  options.handshake_timeout = 300ms;
  TestServer server(nullptr, options);
  struct Case {
    std::string name;
    std::string sent;
    bool closed;
  };
  const std::string preface(h2::CLIENT_PREFACE);
  const std::vector<Case> cases = {
      {"nothing", "", true},
      {"half the preface", preface.substr(0, 12), true},
      {"the preface without SETTINGS", preface, true},
      {"the preface and SETTINGS", preface + h2::frame(h2::SETTINGS, 0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.sent));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(closed_by_peer(fd, c.closed ? 5000ms : 1000ms), c.closed);
    if (c.closed) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms) << "not before the bound";
    }
    close(fd);
  }
  EXPECT_TRUE(server.wait_closed(4));
  const std::vector<std::string> closed = server.closed();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), "no HTTP/2 preface and SETTINGS within the handshake bound"), 3);
}

// The server drains while a call is in progress; its answer of 3 MiB comes after the final
// GOAWAY and is mostly still unread when the session is done. A client that reads it slowly,
// giving the window back as it goes, gets every byte, the trailers and both GOAWAYs, then an
// orderly end: closing at once would have the system answer its WINDOW_UPDATEs with a reset
// that throws away what it has not read.
TEST_F(ServerConnectionTest, TheGracefulCloseLetsASlowReaderHaveTheLastAnswer) {
  TestServer server;
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string big(3 * 1024 * 1024, 'x');
  ASSERT_TRUE(begin_http2(fd));
  ASSERT_TRUE(send_all(fd, request(1, testing::ECHO_LATER, big)));
  const auto taken = [&] { return server.router().answered.load() == 1; };
  for (int i = 0; i < 500 && !taken(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(taken());
  server.drain_all();

  const Received seen = read_to_end(fd, 16 * 1024, 2ms);
  EXPECT_TRUE(seen.ended);
  EXPECT_FALSE(seen.reset);
  EXPECT_EQ(seen.data_bytes, big.size() + 5);
  EXPECT_EQ(seen.streams_ended, 1);
  EXPECT_EQ(seen.goaways, 2) << "the drain's notice and its final GOAWAY";
  close(fd);
  EXPECT_TRUE(server.wait_closed(1));
  EXPECT_THAT(server.closed(), ::testing::ElementsAre(""));
}

// A drain that begins before the server has read a new connection's first bytes (a connection
// handed to a loop that is already draining): the client may have sent a call on the strength of
// the server's SETTINGS alone, as HAProxy does, so the server reads what has come before it
// chooses its GOAWAY. A GOAWAY naming stream 0 would refuse that call unseen, and HAProxy answers
// a stream refused so with REFUSED_STREAM rather than sending it to another replica.
TEST_F(ServerConnectionTest, ADrainBeforeTheFirstReadTakesTheCallSentOnTheServersSettings) {
  TestServer server;
  server.drain_on_accept();
  int fd = -1;
  // Connected and the preface sent while the loop is held: the server accepts the connection
  // with its preface waiting, and begins the drain before the first read.
  server.while_loop_waits([&] {
    fd = connect_loopback(server.port());
    if (fd >= 0) send_all(fd, wide_open_preface());
  });
  ASSERT_GE(fd, 0);

  const std::string acknowledged_and_called =
      h2::frame(h2::SETTINGS, h2::ACK, 0) + request(1, testing::ECHO_NOW, "sent once the SETTINGS came");
  const Received seen = read_to_end(fd, 64 * 1024, 0us, 20s, acknowledged_and_called);
  EXPECT_EQ(seen.streams_ended, 1) << "the call is answered";
  EXPECT_EQ(server.router().answered.load(), 1);
  EXPECT_EQ(seen.goaways, 2) << "the drain's notice and its final GOAWAY";
  EXPECT_TRUE(seen.ended);
  EXPECT_FALSE(seen.reset);
  close(fd);
  EXPECT_TRUE(server.wait_closed(1));
}

// A client that sends requests and reads no answers: once the server holds more than the bound
// for it, it reads no more of them, so its requests wait in the socket rather than its answers
// in the server. Once the client reads, everything is answered.
TEST_F(ServerConnectionTest, AClientThatDoesNotReadCannotMakeTheServerHoldMore) {
  ConnectionOptions options;
  options.held_output_bound = 256 * 1024;
  TestServer server(nullptr, options);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 32 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  constexpr int CALLS = 200;
  ASSERT_TRUE(begin_http2(fd));
  std::string requests;
  for (int i = 0; i < CALLS; ++i) requests += request(2 * i + 1, testing::ECHO_NOW, std::string(128 * 1024, 'y'));
  size_t sent = 0;
  const auto send_some = [&] {
    const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    return n > 0;
  };
  // Sends until the server stops taking requests for a while.
  for (auto last_progress = std::chrono::steady_clock::now();
       sent < requests.size() && std::chrono::steady_clock::now() - last_progress < 500ms;) {
    if (send_some()) {
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_LT(sent, requests.size()) << "the server stopped reading";
  EXPECT_LT(server.router().answered.load(), CALLS);
  const size_t held = server.held_bytes();
  EXPECT_GT(held, 0u);
  // The bound, plus what the requests of one wake-up's reads can add.
  EXPECT_LE(held, options.held_output_bound + 1024 * 1024 + 64 * 1024);

  // Now the client reads: the server reads again, and answers every call.
  h2::FrameSplitter frames(false);
  size_t trailers = 0;
  std::string buffer(64 * 1024, '\0');
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (trailers < CALLS && std::chrono::steady_clock::now() < deadline) {
    send_some();
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 10) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0) << "the server closed";
    frames.feed(std::string_view(buffer.data(), static_cast<size_t>(n)),
                [&](const h2::FrameHeader& header, std::string_view, size_t) {
                  if (header.type == h2::HEADERS && (header.flags & 0x1) != 0) ++trailers;
                });
  }
  EXPECT_EQ(trailers, static_cast<size_t>(CALLS));
  EXPECT_EQ(server.router().answered.load(), CALLS);
  close(fd);
}

TEST_F(ServerConnectionTest, AClientThatResetsIsClosedAtOnceAndItsCallsAreTold) {
  TestServer server;
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(begin_http2(fd));
  ASSERT_TRUE(send_all(fd, request(1, testing::NEVER, "wait")));
  for (int i = 0; i < 500 && server.router().kept.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.router().kept.load(), 1);
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  EXPECT_TRUE(server.wait_closed(1, 2s));
  EXPECT_EQ(server.router().gone.load(), 1);
  EXPECT_EQ(server.open_connections(), 0u);
}

}  // namespace
}  // namespace veldra::h2_server
