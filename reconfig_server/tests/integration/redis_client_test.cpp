// The Redis loop and the publish awaitable in this process, against scripted peers: where the
// awaiting coroutine resumes, when a waiting notice's time bound starts, and that it covers the
// name lookup and the TLS handshake; and against a real redis-server over TLS, that a notice
// resumes the session the one before it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "harness/child_process.h"
#include "harness/redis_server.h"
#include "harness/scripted_redis.h"
#include "redis/redis_client.h"
#include "runtime/task.h"
#include "tls/tls.h"

namespace veldra::test_support {
namespace {

using ::testing::HasSubstr;

struct Published {
  std::optional<std::string> error;
  std::thread::id resumed_on;
  NoticeFailure failure = NoticeFailure::connect;
  std::chrono::steady_clock::duration exchange{};
};

Task<void> publish_once(const RedisClient& client, std::string channel, std::promise<Published>& out) {
  NoticeOutcome outcome = co_await publish(client, std::move(channel), "payload");
  out.set_value({std::move(outcome.error), std::this_thread::get_id(), outcome.failure, outcome.exchange});
}

class RedisLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RedisEventLoop::start();
    ASSERT_TRUE(started.ok()) << started.status().error_message();
    loop_ = std::move(*started);
  }

  RedisClient client(uint16_t port, std::chrono::milliseconds timeout = 5s) {
    RedisSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    return RedisClient{.settings = settings, .loop = loop_.get(), .timeout = timeout};
  }

  // Starts one publish per channel, in this order, and gives their results once all have ended.
  std::vector<Published> publish_all(const RedisClient& client, const std::vector<std::string>& channels) {
    std::vector<std::promise<Published>> promises(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) spawn(publish_once(client, channels[i], promises[i]));
    std::vector<Published> results;
    for (auto& promise : promises) {
      auto future = promise.get_future();
      if (future.wait_for(20s) != std::future_status::ready) {
        // The coroutines refer to the promises: they must not be left behind.
        ADD_FAILURE() << "a publish did not end";
        std::abort();
      }
      results.push_back(future.get());
    }
    return results;
  }

  std::unique_ptr<RedisEventLoop> loop_;
};

TEST_F(RedisLoopTest, AwaitingCodeResumesOffTheLoopThreadAfterSuccessAndFailure) {
  // A slow answer makes sure that the coroutine is suspended when the result comes.
  ScriptedRedis peer([](size_t, const std::vector<std::string>& command) {
    ScriptedRedis::Answer answer = ScriptedRedis::redis_like(command);
    answer.delay = 50ms;
    return answer;
  });
  const RedisClient reachable = client(peer.port());
  const RedisClient refused = client(free_port());

  for (const RedisClient* c : {&reachable, &refused}) {
    const auto results = publish_all(*c, {"ch"});
    const bool ok = c == &reachable;
    EXPECT_EQ(results[0].error.has_value(), !ok) << results[0].error.value_or("");
    EXPECT_NE(results[0].resumed_on, loop_->thread_id()) << (ok ? "after success" : "after failure");
  }
  EXPECT_EQ(peer.publishes().size(), 1u);
}

TEST_F(RedisLoopTest, WaitingNoticeGetsTheWholeTimeBoundOnceItsTurnComes) {
  loop_->set_max_in_progress(1);
  // The first connection is never answered; it holds the only place until its bound ends.
  ScriptedRedis peer([](size_t connection, const std::vector<std::string>& command) {
    return connection == 0 ? ScriptedRedis::Answer{} : ScriptedRedis::redis_like(command);
  });
  const auto results = publish_all(client(peer.port(), 1s), {"first", "second"});
  ASSERT_TRUE(results[0].error.has_value());
  EXPECT_THAT(*results[0].error, HasSubstr("timed out after 1000 ms waiting for the reply to PUBLISH"));
  EXPECT_EQ(results[1].error, std::nullopt) << "the wait in the queue does not count against the bound";
  const auto publishes = peer.publishes();
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_EQ(publishes[0][1], "first");
  EXPECT_EQ(publishes[1][1], "second");
}

TEST_F(RedisLoopTest, TimeBoundCoversANameServerThatNeverAnswers) {
  // A name server that takes every query and answers none.
  const int silent_dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent_dns, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(silent_dns, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string resolv_conf = "/tmp/veldra-test-resolv-" + std::to_string(::getpid()) + ".conf";
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1:" << ntohs(address.sin_port) << "\n";
  auto started = RedisEventLoop::start(resolv_conf);
  ::unlink(resolv_conf.c_str());
  ASSERT_TRUE(started.ok()) << started.status().error_message();
  loop_ = std::move(*started);

  RedisClient unresolvable = client(6379, 300ms);
  unresolvable.settings.host = "redis.veldra-test";
  const auto results = publish_all(unresolvable, {"ch"});
  ::close(silent_dns);
  ASSERT_TRUE(results[0].error.has_value());
  EXPECT_EQ(*results[0].error, "timed out after 300 ms resolving redis.veldra-test");
}

// A TLS client for a server certified by `ca`, presenting no certificate.
RedisClient over_tls(RedisClient client, const CertifiedKey& ca) {
  auto tls = RedisTls::make(TrustStore{ca.certificate_pem, 1, "test CA"}, std::nullopt);
  EXPECT_TRUE(tls.ok()) << tls.status().error_message();
  client.settings.tls = true;
  if (tls.ok()) client.tls = std::move(*tls);
  return client;
}

TEST_F(RedisLoopTest, TimeBoundCoversTheTlsHandshake) {
  // The kernel completes the TCP connection into the backlog; nobody ever speaks TLS on it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  const auto results = publish_all(over_tls(client(port, 300ms), make_certificate_authority("ca")), {"ch"});
  ::close(listener);
  ASSERT_TRUE(results[0].error.has_value());
  EXPECT_EQ(*results[0].error, "timed out after 300 ms in the TLS handshake with 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(results[0].failure, NoticeFailure::timeout);
}

// With TLS 1.3 the session comes after the handshake, with the replies; with TLS 1.2 in it.
TEST_F(RedisLoopTest, NoticesAfterTheFirstResumeItsTlsSession) {
  const CertifiedKey ca = make_certificate_authority("veldra redis test CA");
  for (const std::string protocol : {"TLSv1.3", "TLSv1.2"}) {
    SCOPED_TRACE(protocol);
    RedisServer redis(std::nullopt, false,
                      RedisTlsSetup{make_server_certificate(ca, "IP:127.0.0.1"), ca.certificate_pem, false, protocol});
    const RedisClient tls = over_tls(client(redis.tls_port()), ca);
    ASSERT_NE(tls.tls, nullptr);
    for (int notice = 1; notice <= 3; ++notice) {
      const Published result = publish_all(tls, {"ch"})[0];
      ASSERT_EQ(result.error, std::nullopt) << "notice " << notice;
      EXPECT_EQ(tls.tls->handshakes(), static_cast<uint64_t>(notice));
      EXPECT_EQ(tls.tls->resumed(), static_cast<uint64_t>(notice - 1)) << "every notice but the first resumes";
    }
    EXPECT_EQ(redis.info("commandstats", "cmdstat_publish").substr(0, 8), "calls=3,");
  }
}

struct FailureCase {
  std::string name;
  std::optional<std::string> password;
  // The peer's answer to `command`; nullopt: nothing listens at all.
  std::optional<ScriptedRedis::Script> peer;
  std::optional<NoticeFailure> failure;  // nullopt: published
};

TEST_F(RedisLoopTest, FailuresAreClassedByWhatWentWrong) {
  using Answer = ScriptedRedis::Answer;
  // Answers PUBLISH with `answer` and anything else as Redis would.
  const auto on_publish = [](const Answer& answer) -> ScriptedRedis::Script {
    return [answer](size_t, const std::vector<std::string>& command) {
      return command[0] == "PUBLISH" ? answer : ScriptedRedis::redis_like(command);
    };
  };
  const std::vector<FailureCase> cases = {
      {"Published", std::nullopt, on_publish(ScriptedRedis::redis_like({"PUBLISH"})), std::nullopt},
      {"NothingListens", std::nullopt, std::nullopt, NoticeFailure::connect},
      {"ClosedBeforeTheReply", std::nullopt, on_publish({.close = true}), NoticeFailure::connect},
      {"ClosedInTheReply", std::nullopt, on_publish({.writes = {":1"}, .close = true}), NoticeFailure::reply},
      {"ErrorReplyToPublish", std::nullopt, on_publish({.writes = {"-ERR unknown command\r\n"}, .last = true}),
       NoticeFailure::reply},
      {"ReplyBreakingTheProtocol", std::nullopt, on_publish({.writes = {"?\r\n"}, .last = true}), NoticeFailure::reply},
      {"PasswordRefused", "not-it",
       [](size_t, const std::vector<std::string>& command) {
         return command[0] == "AUTH" ? Answer{.writes = {"-WRONGPASS invalid username-password pair\r\n"}, .last = true}
                                     : ScriptedRedis::redis_like(command);
       },
       NoticeFailure::auth},
      {"PasswordMissing", std::nullopt, on_publish({.writes = {"-NOAUTH Authentication required.\r\n"}, .last = true}),
       NoticeFailure::auth},
      {"NoAnswer", std::nullopt, on_publish(Answer{}), NoticeFailure::timeout},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedRedis> peer;
    if (c.peer) peer.emplace(*c.peer);
    // The bound ends only the exchange that is never answered; every other one ends on what the
    // peer does, which under AddressSanitizer on a busy machine can take well over half a second
    // and must not be taken for a timeout.
    RedisClient redis = client(peer ? peer->port() : free_port(), c.failure == NoticeFailure::timeout ? 500ms : 10s);
    redis.settings.password = c.password;
    const Published result = publish_all(redis, {"ch"})[0];
    EXPECT_EQ(result.error.has_value(), c.failure.has_value()) << result.error.value_or("");
    if (c.failure) {
      EXPECT_EQ(result.failure, *c.failure) << result.error.value_or("");
    }
    EXPECT_GT(result.exchange.count(), 0) << "the exchange is timed from its start";
  }
}

}  // namespace
}  // namespace veldra::test_support
