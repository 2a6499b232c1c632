// MAX_NOTICES_IN_PROGRESS: notices beyond the cap wait their turn instead of opening more
// connections, and none is lost; a value that is not a count from 1 to 100000 stops start-up.
#include <set>

#include "harness/scripted_redis.h"
#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::StartsWith;

constexpr int CALLS = 50;

TEST_F(ReconfigureTest, CapOfOneSendsEveryNoticeOverOneConnectionAtATime) {
  std::vector<std::string> ids;
  std::set<std::string> channels;
  for (int i = 0; i < CALLS; ++i) {
    ids.push_back("dev-cap-" + std::to_string(i));
    channels.insert(OUTBOX + ids.back());
    store().put_device(make_device(ids.back()));
  }
  // A slow answer keeps each exchange open a while, so that notices let through together would
  // overlap at the peer.
  ScriptedRedis peer([](size_t, const std::vector<std::string>& command) {
    ScriptedRedis::Answer answer = ScriptedRedis::redis_like(command);
    answer.delay = 10ms;
    return answer;
  });
  ServiceProcess* service =
      start({.env = {{"REDIS_URL", peer.url()}, {"MAX_NOTICES_IN_PROGRESS", "1"}}, .with_redis = false});
  ASSERT_NE(service, nullptr);

  std::vector<Outcome> outcomes(CALLS);
  service->channel();  // made once, before the callers share it
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < CALLS; ++i) {
      callers.emplace_back([&, i] { outcomes[i] = reconfigure(*service, ids[i], 60s); });
    }
  }
  for (int i = 0; i < CALLS; ++i) {
    ASSERT_TRUE(outcomes[i].status.ok()) << ids[i] << ": " << outcomes[i].status.error_message();
    EXPECT_TRUE(outcomes[i].response.device_was_reconfigured());
  }

  std::set<std::string> published;
  for (const auto& publish : peer.publishes()) {
    ASSERT_EQ(publish.size(), 3u);
    EXPECT_TRUE(published.insert(publish[1]).second) << "published twice: " << publish[1];
  }
  EXPECT_EQ(published, channels) << "every notice arrives";
  EXPECT_EQ(peer.connections(), static_cast<size_t>(CALLS));
  EXPECT_EQ(peer.most_unanswered_at_once(), 1u);
  EXPECT_TRUE(handler_lines(*service, 1, 300ms).empty()) << service->diagnostics();
}

struct BadCap {
  std::string name;
  std::string value;
};

class NoticeCapStartupTest : public ServiceTest, public ::testing::WithParamInterface<BadCap> {};

TEST_P(NoticeCapStartupTest, ExitsWithStatusOneNamingTheSetting) {
  ServiceProcess& service =
      spawn(environment({.env = {{"MAX_NOTICES_IN_PROGRESS", GetParam().value}}, .with_redis = false}));
  ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
  ASSERT_TRUE(service.process().wait_for_streams_closed(5s));
  auto lines = service.stderr_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("Error: MAX_NOTICES_IN_PROGRESS must be a whole number from 1 to 100000"));
  lines.pop_back();
  EXPECT_THAT(log_lines(lines), ::testing::IsEmpty()) << "refused before the store is contacted\n"
                                                      << service.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Environment, NoticeCapStartupTest,
                         ::testing::Values(BadCap{"Empty", ""}, BadCap{"Zero", "0"}, BadCap{"AboveLimit", "100001"},
                                           BadCap{"TrailingLetter", "12a"}, BadCap{"Negative", "-3"},
                                           BadCap{"LeadingBlank", " 8"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldra::test_support::reconfigure
