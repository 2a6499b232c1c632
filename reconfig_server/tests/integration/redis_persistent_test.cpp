// REDIS_CONNECTIONS=persistent in this process: the Redis loop's one connection, against a real
// redis-server and the scripted Redis. Many notices over one connection with AUTH and SELECT once;
// a connection that Redis ends is replaced and the notice caught in it sent once more; an error
// reply fails its notice only; a Redis that stops answering fails the notices at their bound and
// serves again once it answers; a Redis that cannot be reached is not hammered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "harness/child_process.h"
#include "harness/redis_server.h"
#include "harness/scripted_redis.h"
#include "harness/subscriber.h"
#include "redis/reconnect_backoff.h"
#include "redis/redis_client.h"
#include "runtime/task.h"
#include "tls/tls.h"

namespace veldra::test_support {
namespace {

using ::testing::HasSubstr;
using Answer = ScriptedRedis::Answer;

Task<void> publish_once(const RedisClient& client, std::string channel, std::string payload,
                        std::promise<NoticeOutcome>& out) {
  out.set_value(co_await publish(client, std::move(channel), std::move(payload)));
}

class PersistentRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RedisEventLoop::start();
    ASSERT_TRUE(started.ok()) << started.status().error_message();
    loop_ = std::move(*started);
  }

  RedisClient client(uint16_t port, std::chrono::milliseconds timeout = 10s) {
    RedisSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    return RedisClient{
        .settings = settings, .loop = loop_.get(), .timeout = timeout, .connections = RedisConnections::persistent};
  }

  // Starts one publish per channel at once, in this order (the payload names the channel), and
  // gives their outcomes once all have ended.
  std::vector<NoticeOutcome> publish_all(const RedisClient& client, const std::vector<std::string>& channels) {
    std::vector<std::promise<NoticeOutcome>> promises(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
      spawn(publish_once(client, channels[i], "changed:" + channels[i], promises[i]));
    }
    std::vector<NoticeOutcome> outcomes;
    for (auto& promise : promises) {
      auto future = promise.get_future();
      if (future.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a publish did not end";  // the coroutines refer to the promises
        std::abort();
      }
      outcomes.push_back(future.get());
    }
    return outcomes;
  }

  std::unique_ptr<RedisEventLoop> loop_;
};

std::vector<std::string> channels(const std::string& prefix, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

void expect_all_published(const std::vector<NoticeOutcome>& outcomes) {
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].error, std::nullopt) << "notice " << i;
  }
}

// The clients of `redis` connected to database `db` (the test's own clients use database 0).
size_t clients_on_database(RedisServer& redis, int db) {
  std::istringstream lines(redis.command({"CLIENT", "LIST"}));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" db=" + std::to_string(db) + " ") != std::string::npos) ++count;
  }
  return count;
}

// Every message `subscriber` gets until it is quiet, by channel: how many times each came.
std::map<std::string, int> received(Subscriber& subscriber) {
  std::map<std::string, int> out;
  while (auto message = subscriber.next(500ms)) {
    EXPECT_EQ(message->payload, "changed:" + message->channel) << "the exact bytes published";
    ++out[message->channel];
  }
  return out;
}

TEST_F(PersistentRedisTest, ManyNoticesGoOverOneConnectionAuthenticatedAndSelectedOnce) {
  RedisServer redis("secret");
  Subscriber subscriber(redis.port(), "device:*", "secret");
  RedisClient persistent = client(redis.port());
  persistent.settings.password = "secret";
  persistent.settings.database = 3;

  const auto names = channels("device:", 200);
  expect_all_published(publish_all(persistent, names));

  const std::map<std::string, int> got = received(subscriber);
  ASSERT_EQ(got.size(), names.size());
  for (const auto& name : names) EXPECT_EQ(got.count(name) == 1 ? got.at(name) : 0, 1) << name;
  EXPECT_EQ(clients_on_database(redis, 3), 1u) << "one connection, still open";
  EXPECT_EQ(redis.info("commandstats", "cmdstat_select").substr(0, 8), "calls=1,");
  EXPECT_EQ(redis.info("commandstats", "cmdstat_publish").substr(0, 10), "calls=200,");
}

// The scripted Redis sees the bytes themselves: AUTH, SELECT, then the PUBLISHes in the order the
// notices came, on the one connection it accepted.
TEST_F(PersistentRedisTest, CommandsArriveInOrderOnOneConnection) {
  ScriptedRedis peer(
      [](size_t, const std::vector<std::string>& command) { return ScriptedRedis::redis_like(command); });
  RedisClient persistent = client(peer.port());
  persistent.settings.username = "notifier";
  persistent.settings.password = "pw";
  persistent.settings.database = 2;

  const auto names = channels("device:", 50);
  expect_all_published(publish_all(persistent, names));

  std::vector<std::vector<std::string>> expected = {{"AUTH", "notifier", "pw"}, {"SELECT", "2"}};
  for (const auto& name : names) expected.push_back({"PUBLISH", name, "changed:" + name});
  EXPECT_EQ(peer.commands(), expected);
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(PersistentRedisTest, ConnectionKilledByRedisIsReplaced) {
  RedisServer redis;
  Subscriber subscriber(redis.port(), "device:*");
  RedisClient persistent = client(redis.port());
  persistent.settings.database = 1;

  expect_all_published(publish_all(persistent, channels("device:a", 20)));
  ASSERT_EQ(clients_on_database(redis, 1), 1u);
  redis.command({"CLIENT", "KILL", "TYPE", "normal"});  // not the caller's own, nor the subscriber
  ASSERT_EQ(clients_on_database(redis, 1), 0u);
  expect_all_published(publish_all(persistent, channels("device:b", 20)));

  const std::map<std::string, int> got = received(subscriber);
  EXPECT_EQ(got.size(), 40u) << "every notice arrived, before and after the kill";
  EXPECT_EQ(clients_on_database(redis, 1), 1u) << "a new connection, still open";
}

// The scripted Redis ends its first connection instead of answering one PUBLISH: that notice is
// sent once more on the next connection. A notice whose second try is ended the same way fails with
// the cause (as does any other sent with it both times), and the notices after it are still served.
TEST_F(PersistentRedisTest, NoticeCaughtInABreakIsSentOnceMore) {
  struct Case {
    std::string name;
    std::function<bool(size_t connection, const std::string& channel)> close_on;
    std::optional<std::string> error;  // of the notice on "device:caught"
    size_t connections;
  };
  const std::vector<Case> cases = {
      {"RetriedOnTheNextConnection",
       [](size_t connection, const std::string& channel) { return connection == 0 && channel == "device:caught"; },
       std::nullopt, 2},
      {"FailsAfterItsSecondTry", [](size_t, const std::string& channel) { return channel == "device:caught"; },
       "connection closed by Redis before the reply to PUBLISH", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis peer([&c](size_t connection, const std::vector<std::string>& command) {
      if (command[0] == "PUBLISH" && c.close_on(connection, command[1])) return Answer{.close = true};
      return ScriptedRedis::redis_like(command);
    });
    const RedisClient persistent = client(peer.port());
    const auto outcomes = publish_all(persistent, {"device:before", "device:caught"});
    EXPECT_EQ(outcomes[0].error, std::nullopt);
    EXPECT_EQ(outcomes[1].error, c.error);
    if (c.error) {
      EXPECT_EQ(outcomes[1].failure, NoticeFailure::connect);
    }
    EXPECT_EQ(publish_all(persistent, {"device:after"})[0].error, std::nullopt) << "served on a new connection";
    size_t caught = 0;
    for (const auto& publish : peer.publishes()) caught += publish[1] == "device:caught" ? 1 : 0;
    EXPECT_EQ(caught, 2u) << "sent twice at most";
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

TEST_F(PersistentRedisTest, ErrorReplyFailsThatNoticeOnlyAndTheConnectionStays) {
  ScriptedRedis peer([](size_t, const std::vector<std::string>& command) {
    if (command[0] == "PUBLISH" && command[1] == "device:refused") return Answer{.writes = {"-ERR not now\r\n"}};
    return ScriptedRedis::redis_like(command);
  });
  const auto outcomes = publish_all(client(peer.port()), {"device:1", "device:refused", "device:2"});
  EXPECT_EQ(outcomes[0].error, std::nullopt);
  EXPECT_EQ(outcomes[1].error, "ERR not now");
  EXPECT_EQ(outcomes[1].failure, NoticeFailure::reply);
  EXPECT_EQ(outcomes[2].error, std::nullopt);
  EXPECT_EQ(peer.publishes().size(), 3u) << "none sent twice";
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(PersistentRedisTest, SilentRedisFailsNoticesAtTheirBoundAndServesAgainOnceItAnswers) {
  std::atomic<bool> silent{true};
  ScriptedRedis peer([&silent](size_t, const std::vector<std::string>& command) {
    return silent ? Answer{} : ScriptedRedis::redis_like(command);
  });
  const RedisClient persistent = client(peer.port(), 300ms);
  for (const NoticeOutcome& outcome : publish_all(persistent, {"device:1", "device:2", "device:3"})) {
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_THAT(*outcome.error, HasSubstr("timed out after 300 ms"));
    EXPECT_EQ(outcome.failure, NoticeFailure::timeout);
    EXPECT_GE(outcome.exchange, 250ms) << "libevent may fire a timer a few ms early";
    EXPECT_LT(outcome.exchange, 3s) << "within its bound, not the bound of each try";
  }
  silent = false;
  expect_all_published(publish_all(persistent, {"device:4", "device:5"}));
}

// A Redis that refuses every connection's AUTH: a burst of notices costs one attempt, all failing
// at once with its cause; the next attempt waits for the backoff.
TEST_F(PersistentRedisTest, FailedAttemptFailsTheWaitingNoticesAndTheNextWaitsItsBackoff) {
  ScriptedRedis peer([](size_t, const std::vector<std::string>& command) {
    return command[0] == "AUTH" ? Answer{.writes = {"-WRONGPASS invalid username-password pair\r\n"}}
                                : ScriptedRedis::redis_like(command);
  });
  RedisClient persistent = client(peer.port());
  persistent.settings.password = "not-it";
  for (const NoticeOutcome& outcome : publish_all(persistent, channels("device:", 20))) {
    EXPECT_EQ(outcome.error, "WRONGPASS invalid username-password pair");
    EXPECT_EQ(outcome.failure, NoticeFailure::auth);
  }
  EXPECT_EQ(peer.connections(), 1u) << "no attempt made while the backoff runs";
  EXPECT_TRUE(peer.publishes().empty()) << "a refused AUTH lets no PUBLISH through";
  std::this_thread::sleep_for(ReconnectBackoff::FIRST_DELAY + 50ms);
  publish_all(persistent, {"device:later"});
  EXPECT_EQ(peer.connections(), 2u);

  const NoticeOutcome unreachable = publish_all(client(free_port()), {"device:x"})[0];
  ASSERT_TRUE(unreachable.error.has_value());
  EXPECT_THAT(*unreachable.error, HasSubstr("cannot connect to 127.0.0.1:"));
  EXPECT_EQ(unreachable.failure, NoticeFailure::connect);
}

TEST_F(PersistentRedisTest, ServesOverTlsWithOneHandshakeAndOverAUnixSocket) {
  const CertifiedKey ca = make_certificate_authority("veldra redis test CA");
  RedisServer redis(std::nullopt, true,
                    RedisTlsSetup{make_server_certificate(ca, "IP:127.0.0.1"), ca.certificate_pem, false, ""});
  RedisClient tls = client(redis.tls_port());
  auto context = RedisTls::make(TrustStore{ca.certificate_pem, 1, "test CA"}, std::nullopt);
  ASSERT_TRUE(context.ok()) << context.status().error_message();
  tls.settings.tls = true;
  tls.tls = *context;
  RedisClient unix_socket = client(0);
  unix_socket.settings.host.clear();
  unix_socket.settings.unix_path = redis.unix_socket_path();

  expect_all_published(publish_all(tls, channels("device:tls", 30)));
  EXPECT_EQ(tls.tls->handshakes(), 1u);
  expect_all_published(publish_all(unix_socket, channels("device:unix", 30)));
  EXPECT_EQ(redis.info("commandstats", "cmdstat_publish").substr(0, 9), "calls=60,");
  EXPECT_EQ(redis.info("clients", "connected_clients"), "3") << "the two kept connections and the test's own";
}

}  // namespace
}  // namespace veldra::test_support
