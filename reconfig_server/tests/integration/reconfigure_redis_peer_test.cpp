// ReconfigureDevice with a peer at REDIS_URL that answers PUBLISH as no Redis should: whatever it
// sends, the service lives on, the call is answered as usual, an exchange that failed gets one
// error line, and the next notice goes through.
#include "harness/scripted_redis.h"
#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct PeerCase {
  std::string name;
  ScriptedRedis::Answer answer;      // to the first connection's PUBLISH
  std::optional<std::string> error;  // a part of the error line; nullopt: the notice went out
};

std::vector<PeerCase> peer_cases() {
  return {
      {"TwoRepliesToPublish", {.writes = {":1\r\n:1\r\n"}, .last = true}, std::nullopt},
      {"ExtraReplyWrittenLater", {.writes = {":1\r\n", ":2\r\n-ERR extra\r\n"}, .last = true}, std::nullopt},
      {"ReplyOneByteAtATime", {.writes = {":", "1", "2", "\r", "\n"}, .last = true}, std::nullopt},
      {"BulkReply", {.writes = {"$5\r\nhello\r\n"}, .last = true}, "unexpected bulk string reply to PUBLISH"},
      {"Garbage",
       {.writes = {std::string("\x16\x03\x01\x00", 4) + " not redis\r\n"}, .last = true},
       "protocol error: a reply cannot begin with byte 0x16"},
      {"ClosesInTheMiddleOfTheReply",
       {.writes = {":1"}, .close = true, .last = true},
       "connection closed by Redis in the middle of the reply to PUBLISH"},
      {"ClosesWithoutReplying",
       {.close = true, .last = true},
       "connection closed by Redis before the reply to PUBLISH"},
  };
}

class ReconfigureRedisPeerTest : public ReconfigureTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ReconfigureRedisPeerTest, ServiceLivesOnAndTheNextNoticeGoesThrough) {
  const PeerCase& c = GetParam();
  store().put_device(make_device("dev-first"));
  store().put_device(make_device("dev-second"));
  ScriptedRedis peer([answer = c.answer](size_t connection, const std::vector<std::string>& command) {
    if (connection == 0 && !command.empty() && command[0] == "PUBLISH") return answer;
    return ScriptedRedis::redis_like(command);
  });
  ServiceProcess* service = start({.env = {{"REDIS_URL", peer.url()}}, .with_redis = false});
  ASSERT_NE(service, nullptr);

  const Outcome first = reconfigure(*service, "dev-first");
  ASSERT_TRUE(first.status.ok()) << first.status.error_message() << "\n" << service->diagnostics();
  EXPECT_TRUE(first.response.device_was_reconfigured());
  const size_t expected_lines = c.error ? 1 : 0;
  // Waits a little longer than needed, so that a line too many would show.
  auto lines = handler_lines(*service, expected_lines + 1, 300ms);
  ASSERT_EQ(lines.size(), expected_lines) << service->diagnostics();
  if (c.error) {
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_THAT(lines[0].text, StartsWith(std::string(REDIS_FAILURE) + " e="));
    EXPECT_THAT(lines[0].text, HasSubstr(*c.error));
  }

  const Outcome second = reconfigure(*service, "dev-second");
  ASSERT_TRUE(second.status.ok()) << second.status.error_message() << "\n" << service->diagnostics();
  EXPECT_TRUE(second.response.device_was_reconfigured());
  EXPECT_TRUE(service->running());
  EXPECT_EQ(handler_lines(*service, expected_lines + 1, 300ms).size(), expected_lines) << service->diagnostics();

  const auto publishes = peer.publishes();
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_EQ(publishes[0], (std::vector<std::string>{"PUBLISH", std::string(OUTBOX) + "dev-first",
                                                    expected_notice(first.response.device_config_id())}));
  EXPECT_EQ(publishes[1], (std::vector<std::string>{"PUBLISH", std::string(OUTBOX) + "dev-second",
                                                    expected_notice(second.response.device_config_id())}));
  EXPECT_EQ(peer.connections(), 2u) << "one connection per notice";
}

INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureRedisPeerTest, ::testing::ValuesIn(peer_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldra::test_support::reconfigure
