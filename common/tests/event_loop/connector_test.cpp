// Resolve-then-connect on a loop thread, against sockets and name servers on this machine.
#include "event_loop/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "event_loop/name_server.h"
#include "event_loop/socket_io.h"
#include "harness/child_process.h"
#include "tls/tls.h"

namespace veldra::event_loop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A listening TCP socket on the loopback address of `family`, on a port the system picks or `port`.
class Listener {
 public:
  explicit Listener(int family, uint16_t port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);  // same place in both families
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<LoopThread> started_loop(const std::string& resolv_conf = "/nonexistent/resolv.conf") {
  auto created = LoopThread::create(resolv_conf);
  EXPECT_TRUE(created.ok()) << created.status().error_message();
  if (!created.ok()) return nullptr;
  EXPECT_TRUE((*created)->start().ok());
  return std::move(*created);
}

struct Outcome {
  int fd = -1;  // the connected socket, or -1
  std::string cause;
  ConnectFailure failure;
  bool on_the_loop = false;
  size_t calls = 0;
};

// One Connector's whole life on `loop`; its `done` ends it, as its owners do.
Outcome connect_once(LoopThread& loop, const std::string& host, uint16_t port) {
  std::promise<Outcome> ended;
  std::unique_ptr<Connector> connector;  // the loop thread's
  loop.post([&] {
    connector = std::make_unique<Connector>(loop, host, port, [&](StatusOr<int> connected) {
      Outcome outcome{connected.ok() ? *connected : -1, connected.status().error_message(), connector->failure(),
                      LoopThread::current() == &loop, 1};
      connector.reset();
      ended.set_value(std::move(outcome));
    });
    connector->begin();
  });
  auto future = ended.get_future();
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the connection to " << host << " did not end";
    std::abort();  // the loop refers to this frame
  }
  return future.get();
}

TEST(Connector, HandsOverAConnectedNonBlockingSocket) {
  Listener listener(AF_INET);
  auto loop = started_loop();
  ASSERT_NE(loop, nullptr);
  const Outcome outcome = connect_once(*loop, "127.0.0.1", listener.port());
  ASSERT_GE(outcome.fd, 0) << outcome.cause;
  EXPECT_TRUE(outcome.on_the_loop);
  EXPECT_NE(::fcntl(outcome.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(outcome.fd, F_GETFD) & FD_CLOEXEC, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(::getsockopt(outcome.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_NE(nodelay, 0);

  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send_some(outcome.fd, "ping", 4).bytes, 4u);
  char buffer[8] = {};
  ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 4);
  EXPECT_STREQ(buffer, "ping");
  ::close(peer);
  ::close(outcome.fd);
}

// Every address the name has is tried, in order, until one accepts; when none does, the last
// one's error is the cause.
TEST(Connector, TriesTheAddressesInOrderUntilOneAccepts) {
  // The resolver gives 127.0.0.1 first; only ::1 listens, on a port nothing uses on 127.0.0.1.
  const uint16_t port = test_support::free_port();
  Listener v6_only(AF_INET6, port);
  NameServer both({.v4 = "127.0.0.1", .v6 = "::1"});
  test_support::TempDir files;
  auto loop = started_loop(files.write("resolv.conf", both.resolv_conf()));
  ASSERT_NE(loop, nullptr);

  const Outcome reached = connect_once(*loop, "store.test", port);
  ASSERT_GE(reached.fd, 0) << reached.cause;
  sockaddr_in6 peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getpeername(reached.fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(peer.sin6_family, AF_INET6) << "connected past the refused address";
  ::close(reached.fd);

  const Outcome refused = connect_once(*loop, "store.test", test_support::free_port());
  EXPECT_EQ(refused.fd, -1);
  EXPECT_EQ(refused.cause, "Connection refused");
  EXPECT_FALSE(refused.failure.resolving);
  EXPECT_EQ(refused.failure.detail, "Connection refused");
}

// Each cause as the link and the notices print it, and in parts for those who word it otherwise.
TEST(Connector, FailuresNameTheirCause) {
  NameServer no_such_name({});
  NameServer silent({std::nullopt, std::nullopt, /*silent=*/true});
  const uint16_t nobody = test_support::free_port();
  test_support::TempDir files;
  const std::string quick = "options timeout:0.2 attempts:1\n";
  const struct {
    std::string name;
    std::string resolv_conf;
    std::string host;
    std::string cause;  // the start of it
    bool resolving;
  } cases[] = {
      {"refused", "", "127.0.0.1", "Connection refused", false},
      {"refused on ::1", "", "::1", "Connection refused", false},
      {"no such name", no_such_name.resolv_conf(), "store.invalid", "DNS resolution failed for store.invalid: ", true},
      {"silent name server", silent.resolv_conf() + quick, "store.invalid",
       "DNS resolution failed for store.invalid: ", true},
      {"no name server there", "nameserver 127.0.0.1:" + std::to_string(nobody) + "\n" + quick, "store.invalid",
       "DNS resolution failed for store.invalid: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop =
        started_loop(c.resolv_conf.empty() ? "/nonexistent/resolv.conf" : files.write("resolv.conf", c.resolv_conf));
    ASSERT_NE(loop, nullptr);
    const Outcome outcome = connect_once(*loop, c.host, test_support::free_port());
    EXPECT_EQ(outcome.fd, -1);
    EXPECT_TRUE(outcome.on_the_loop);
    EXPECT_THAT(outcome.cause, StartsWith(c.cause));
    EXPECT_EQ(outcome.failure.resolving, c.resolving);
    EXPECT_FALSE(outcome.failure.detail.empty());
    EXPECT_THAT(outcome.cause, HasSubstr(outcome.failure.detail)) << "the same text in parts";
  }
}

// A Connector ended while its name is being resolved never calls back, whether it is destroyed on
// the running loop or by the loop's last task; the resolver's late answers find it gone.
TEST(Connector, DestroyedWhileResolvingNeverCallsBack) {
  NameServer silent({std::nullopt, std::nullopt, /*silent=*/true});
  test_support::TempDir files;
  auto loop = started_loop(files.write("resolv.conf", silent.resolv_conf()));
  ASSERT_NE(loop, nullptr);
  std::atomic<int> calls{0};
  std::unique_ptr<Connector> on_loop, at_stop;
  std::promise<void> begun;
  loop->post([&] {
    for (auto* connector : {&on_loop, &at_stop}) {
      *connector = std::make_unique<Connector>(*loop, "store.test", 1, [&](const StatusOr<int>&) { ++calls; });
      (*connector)->begin();
    }
    begun.set_value();
  });
  ASSERT_EQ(begun.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> destroyed;
  loop->post([&] {
    on_loop.reset();
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  loop->stop([&] { at_stop.reset(); });
  loop.reset();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace veldra::event_loop
