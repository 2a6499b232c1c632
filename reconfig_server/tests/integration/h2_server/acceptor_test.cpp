// The own server's listening socket and acceptor on a real loop: binding and its refusals, every
// connection handed on, failures of one connection stepped over, and a shortage of descriptors
// ending the accepting once, with the system's reason.
#include "h2_server/acceptor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "h2_server/test_loop.h"

namespace veldra::h2_server {
namespace {

using testing::connect_loopback;
using ::testing::HasSubstr;
using testing::TestLoop;

TEST(ListenOnTest, BindsWhatItIsGivenAndRefusesAPortInUse) {
  auto any = listen_on("127.0.0.1", "0");
  ASSERT_TRUE(any.ok()) << any.status().error_message();
  EXPECT_NE(any->port, 0) << "port 0 is the system's choice";
  const int flags = fcntl(any->fd, F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(any->fd, F_GETFD) & FD_CLOEXEC, 0);
  const int client = connect_loopback(any->port);
  EXPECT_GE(client, 0) << "listening";
  close(client);

  // Another socket on the same port, even one that allows sharing it, makes the start fail.
  const std::string port = std::to_string(any->port);
  auto again = listen_on("127.0.0.1", port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().error_message(), "cannot bind 127.0.0.1:" + port + " (is the port in use?)");
  EXPECT_FALSE(listen_on("0.0.0.0", port).ok());
  close(any->fd);

  for (const std::string host : {"::1", "[::1]"}) {
    auto v6 = listen_on(host, "0");
    ASSERT_TRUE(v6.ok()) << host << ": " << v6.status().error_message();
    close(v6->fd);
  }
  struct Refused {
    std::string host;
    std::string port;
    std::string error;
  };
  for (const Refused& c : {Refused{"localhost", "0", "localhost"}, Refused{"127.0.0.1", "65536", "65536"},
                           Refused{"127.0.0.1", "x", "127.0.0.1:x"}}) {
    auto refused = listen_on(c.host, c.port);
    ASSERT_FALSE(refused.ok()) << c.host << ":" << c.port;
    EXPECT_THAT(refused.status().error_message(), HasSubstr(c.error));
  }
}

class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto socket = listen_on("127.0.0.1", "0");
    ASSERT_TRUE(socket.ok()) << socket.status().error_message();
    socket_ = *socket;
  }
  void TearDown() override {
    for (int fd : accepted_) close(fd);
  }

  // Starts the acceptor on the test's loop, with `accept_call` in place of accept4 when given.
  std::unique_ptr<Acceptor> start(Acceptor::AcceptCall accept_call = {}) {
    auto acceptor = Acceptor::start(
        loop_.base(), socket_, [this](int fd) { accepted_.push_back(fd); },
        [this](const std::string& reason) { abandoned_.push_back(reason); }, std::move(accept_call));
    EXPECT_TRUE(acceptor.ok()) << acceptor.status().error_message();
    return acceptor.ok() ? std::move(*acceptor) : nullptr;
  }

  TestLoop loop_;
  ListeningSocket socket_;
  std::vector<int> accepted_;
  std::vector<std::string> abandoned_;
};

TEST_F(AcceptorTest, EveryConnectionIsHandedOnNonBlocking) {
  const std::unique_ptr<Acceptor> acceptor = start();
  ASSERT_NE(acceptor, nullptr);
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(connect_loopback(socket_.port));
  EXPECT_TRUE(loop_.run_until([&] { return accepted_.size() == clients.size(); }));
  for (int fd : accepted_) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(abandoned_.empty());
  for (int fd : clients) close(fd);

  acceptor->stop();
  EXPECT_FALSE(acceptor->accepting());
  EXPECT_EQ(connect_loopback(socket_.port), -1) << "the socket is closed once stopped";
}

// The system's answers are scripted: each call takes the next; a real socket stands for a
// connection.
TEST_F(AcceptorTest, FailuresOfOneConnectionAreSteppedOverAndAShortageEndsAcceptingOnce) {
  std::deque<int> script = {-ECONNABORTED, -EINTR, 0, -EPROTO, -ECONNRESET, 0, -EAGAIN, 0, -EMFILE, 0};
  int calls = 0;
  const std::unique_ptr<Acceptor> acceptor = start([&](int /*listening_fd*/) {
    ++calls;
    const int next = script.empty() ? -EAGAIN : script.front();
    if (!script.empty()) script.pop_front();
    if (next < 0) {
      errno = -next;
      return -1;
    }
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  });
  ASSERT_NE(acceptor, nullptr);
  // A wake-up of the listening socket takes connections until the system has none left.
  const int client = connect_loopback(socket_.port);
  EXPECT_TRUE(loop_.run_until([&] { return calls >= 7; }));
  EXPECT_EQ(accepted_.size(), 2u) << "two connections, the failures between them stepped over";
  EXPECT_TRUE(abandoned_.empty());
  EXPECT_TRUE(acceptor->accepting());

  // The listening socket is still readable (the real connection was never taken): the next turn
  // goes on with the script.
  EXPECT_TRUE(loop_.run_until([&] { return !abandoned_.empty(); }));
  EXPECT_EQ(accepted_.size(), 3u);
  EXPECT_THAT(abandoned_, ::testing::ElementsAre(std::strerror(EMFILE)));
  EXPECT_FALSE(acceptor->accepting());
  EXPECT_EQ(script.size(), 1u) << "nothing is accepted after the shortage";
  loop_.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(abandoned_.size(), 1u);
  close(client);
}

TEST_F(AcceptorTest, ABurstIsTakenInBoundedRoundsWithoutLosingAConnection) {
  int calls_this_turn = 0;
  int most_in_one_turn = 0;
  int left = 3 * ACCEPTS_PER_WAKE + 5;
  const std::unique_ptr<Acceptor> acceptor = start([&](int /*listening_fd*/) {
    most_in_one_turn = std::max(most_in_one_turn, ++calls_this_turn);
    if (left == 0) {
      errno = EAGAIN;
      return -1;
    }
    --left;
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  });
  ASSERT_NE(acceptor, nullptr);
  const int client = connect_loopback(socket_.port);  // the listening socket stays readable: never accepted
  EXPECT_TRUE(loop_.run_until([&] {
    calls_this_turn = 0;
    return left == 0;
  }));
  EXPECT_EQ(accepted_.size(), static_cast<size_t>(3 * ACCEPTS_PER_WAKE + 5));
  EXPECT_LE(most_in_one_turn, ACCEPTS_PER_WAKE);
  close(client);
}

// A real shortage: the process's descriptor limit is lowered to what it already uses, so the
// system's accept fails with EMFILE. The limit is put back before anything else is checked.
TEST_F(AcceptorTest, RunningOutOfDescriptorsEndsAcceptingWithTheSystemsReason) {
  const std::unique_ptr<Acceptor> acceptor = start();
  ASSERT_NE(acceptor, nullptr);
  const int client = connect_loopback(socket_.port);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = dup(client)) >= 0;) fillers.push_back(fd);
  const int exhausted = errno;
  loop_.run_until([&] { return !abandoned_.empty(); }, std::chrono::seconds(2));
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_TRUE(accepted_.empty());
  EXPECT_THAT(abandoned_, ::testing::ElementsAre(std::strerror(EMFILE)));
  EXPECT_FALSE(acceptor->accepting());
  EXPECT_EQ(connect_loopback(socket_.port), -1) << "the listening socket is closed";
  close(client);
}

}  // namespace
}  // namespace veldra::h2_server
