// ReconfigureDevice: the reconfiguration notice on the device's tunnel outbox channel, its exact
// bytes, configuration ids too long for it, and Redis failures that only get logged.
#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <sstream>

#include "harness/scripted_redis.h"
#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(ReconfigureTest, NoticeIsTheConfigChangedEventOnTheDevicesOutboxChannel) {
  // Colons and blanks in the id are kept as they are in the channel name.
  const std::string id = "rack 7:dev-1";
  store().put_device(make_device(id));
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  const Outcome outcome = reconfigure(*service, id);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());
  const std::string& config_id = outcome.response.device_config_id();
  ASSERT_EQ(store().device_configs().size(), 1u);
  EXPECT_EQ(config_id, store().device_configs()[0].config.id());
  ASSERT_EQ(config_id.size(), 36u) << "the store names configurations \"cfg-\" and 32 hex digits";

  const auto notice = subscriber->next(5s);
  ASSERT_TRUE(notice.has_value()) << "no notice published";
  EXPECT_EQ(notice->channel, "d:tunnelOutbox:rack 7:dev-1");
  EXPECT_EQ(notice->payload, std::string("\x3A\x26\x0A\x24", 4) + config_id);
  EXPECT_TRUE(subscriber->quiet_for(300ms)) << "exactly one notice per call";
}

// With REDIS_CONNECTIONS=persistent the service's notices travel over the one connection it
// keeps, each exactly as a connection of its own would carry it.
TEST_F(ReconfigureTest, PersistentConnectionCarriesEveryNoticeOfTheService) {
  constexpr int DEVICES = 20;
  for (int i = 0; i < DEVICES; ++i) store().put_device(make_device("dev-" + std::to_string(i)));
  ServiceProcess* service = start({.env = {{"REDIS_CONNECTIONS", "persistent"}}});
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < DEVICES; ++i) {
    calls.push_back(
        std::async(std::launch::async, [service, i] { return reconfigure(*service, "dev-" + std::to_string(i)); }));
  }
  std::map<std::string, std::string> config_of;  // channel -> configuration id
  for (int i = 0; i < DEVICES; ++i) {
    const Outcome outcome = calls[i].get();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    ASSERT_TRUE(outcome.response.device_was_reconfigured());
    config_of["d:tunnelOutbox:dev-" + std::to_string(i)] = outcome.response.device_config_id();
  }
  std::map<std::string, int> heard;
  for (int i = 0; i < DEVICES; ++i) {
    const auto notice = subscriber->next(5s);
    ASSERT_TRUE(notice.has_value()) << "notice " << i << " of " << DEVICES << " did not arrive";
    ASSERT_EQ(config_of.count(notice->channel), 1u) << notice->channel;
    const std::string& id = config_of[notice->channel];
    EXPECT_EQ(notice->payload,
              std::string("\x3A") + static_cast<char>(id.size() + 2) + "\x0A" + static_cast<char>(id.size()) + id);
    ++heard[notice->channel];
  }
  EXPECT_EQ(heard.size(), static_cast<size_t>(DEVICES)) << "each device notified once";
  // The connection is kept: the one client whose last command was PUBLISH.
  std::istringstream clients(redis().command({"CLIENT", "LIST"}));
  int publishers = 0;
  for (std::string line; std::getline(clients, line);) publishers += line.find(" cmd=publish") != std::string::npos;
  EXPECT_EQ(publishers, 1) << redis().command({"CLIENT", "LIST"});
}

// The id of the stored configuration decides the notice; the store is told to answer it.
struct StoredIdCase {
  std::string name;
  std::string config_id;
  std::optional<std::string> notice;  // nullopt: INTERNAL and nothing published
};

std::vector<StoredIdCase> stored_id_cases() {
  const std::string id125(125, 'x');
  return {
      {"Empty", "", std::string("\x3A\x00", 2)},
      {"Bytes125", id125, std::string("\x3A\x7F\x0A\x7D", 4) + id125},
      {"Bytes126", std::string(126, 'x'), std::nullopt},
      {"Bytes300", std::string(300, 'y'), std::nullopt},
  };
}

class ReconfigureStoredIdTest : public ReconfigureTest, public ::testing::WithParamInterface<StoredIdCase> {};

TEST_P(ReconfigureStoredIdTest, PublishesTheEncodedIdOrFailsWhenItIsNotUtf8) {
  const StoredIdCase& c = GetParam();
  store().put_device(make_device("dev-long-id"));
  store().on<storepb::CreateOrFindDeviceConfigRequest, storepb::CreateOrFindDeviceConfigResponse>(
      "CreateOrFindDeviceConfig", [id = c.config_id](const auto& request, auto* response) {
        *response->mutable_device_config() = request.device_config();
        response->mutable_device_config()->set_id(id);
        response->set_hash_md5(std::string(16, '\x42'));
        return grpc::Status::OK;
      });
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  const Outcome outcome = reconfigure(*service, "dev-long-id");
  const auto methods = store().methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back(), "CreateOrFindDeviceConfig") << "the record is stored first";
  if (c.notice) {
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    EXPECT_TRUE(outcome.response.device_was_reconfigured());
    EXPECT_EQ(outcome.response.device_config_id(), c.config_id);
    const auto notice = subscriber->next(5s);
    ASSERT_TRUE(notice.has_value()) << "no notice published";
    EXPECT_EQ(notice->channel, "d:tunnelOutbox:dev-long-id");
    EXPECT_EQ(notice->payload, *c.notice);
  } else {
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(outcome.status.error_message(), "invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_TRUE(subscriber->quiet_for(500ms)) << "nothing may be published";
    EXPECT_TRUE(handler_lines(*service).empty()) << "the failure is answered, not logged\n" << service->diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureStoredIdTest, ::testing::ValuesIn(stored_id_cases()),
                         [](const auto& info) { return info.param.name; });

// Redis that cannot take the notice: one error line, and the call is answered as usual. The
// error line comes after the decision line, so it also shows whether a debug line was written.
enum class Unusable {
  Down,              // nothing listens at REDIS_URL
  PasswordRequired,  // and none is given
  NameNotResolved,   // the host name does not resolve
  Silent,            // accepts the connection and never answers (the time bound ends it)
};

struct RedisFailureCase {
  std::string name;
  Unusable redis;
  std::vector<std::string> args;
  std::string error;  // a part of the error line's `e`
};

class ReconfigureRedisFailureTest : public ReconfigureTest, public ::testing::WithParamInterface<RedisFailureCase> {};

TEST_P(ReconfigureRedisFailureTest, LogsOneErrorLineAndAnswersNormally) {
  const RedisFailureCase& c = GetParam();
  store().put_device(make_device("dev-unheard"));
  std::unique_ptr<RedisServer> locked;
  std::unique_ptr<ScriptedRedis> silent;
  Launch launch{.args = c.args, .with_redis = false};
  if (c.redis == Unusable::PasswordRequired) {
    locked = std::make_unique<RedisServer>("sesame-42");
    launch.env["REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(locked->port());
  } else if (c.redis == Unusable::NameNotResolved) {
    launch.env["REDIS_URL"] = "redis://no-such-host.invalid:6379";
  } else if (c.redis == Unusable::Silent) {
    silent = std::make_unique<ScriptedRedis>([](size_t, const auto&) { return ScriptedRedis::Answer{}; });
    launch.env["REDIS_URL"] = silent->url();
  }
  ServiceProcess* service = start(launch);
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, "dev-unheard");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());
  ASSERT_EQ(store().device_configs().size(), 1u);
  EXPECT_EQ(outcome.response.device_config_id(), store().device_configs()[0].config.id());

  const bool debug = !c.args.empty();
  const auto lines = handler_lines(*service, debug ? 2 : 1);
  ASSERT_EQ(lines.size(), debug ? 2u : 1u) << service->diagnostics();
  if (debug) {
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].text, "Device needed initial config device_id=dev-unheard");
  }
  const LogLine& error = lines.back();
  RecordProperty("error_line", error.text);
  EXPECT_EQ(error.level, "ERROR");
  EXPECT_THAT(error.text, StartsWith(std::string(REDIS_FAILURE) + " e="));
  EXPECT_GT(error.text.size(), std::string(REDIS_FAILURE).size() + 3) << "the error is named: " << error.text;
  EXPECT_THAT(error.text, HasSubstr(c.error));
  if (c.redis == Unusable::PasswordRequired) {
    std::string lower = error.text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_THAT(lower, HasSubstr("auth")) << "the Redis error names the missing authentication";
  }
  // Nothing retried: the service is idle again and the line stays alone.
  EXPECT_TRUE(service->noop().ok());
  EXPECT_EQ(handler_lines(*service).size(), lines.size()) << service->diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Reconfigure, ReconfigureRedisFailureTest,
    ::testing::Values(RedisFailureCase{"RedisDown", Unusable::Down, {}, "Connection refused"},
                      RedisFailureCase{"RedisDownUnderDebug", Unusable::Down, {"-d"}, "Connection refused"},
                      RedisFailureCase{"PasswordNotGiven", Unusable::PasswordRequired, {}, "NOAUTH"},
                      // Refused by the resolver, or not answered within the bound.
                      RedisFailureCase{"NameNotResolved", Unusable::NameNotResolved, {}, "no-such-host.invalid"},
                      RedisFailureCase{"SilentRedis", Unusable::Silent, {}, "timed out after 5000 ms"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReconfigureTest, PublishesThroughRedisThatRequiresThePasswordGivenInTheUrl) {
  store().put_device(make_device("dev-guarded"));
  RedisServer guarded("sesame-42");
  ServiceProcess* service = start({.env = {{"REDIS_URL", guarded.url()}}, .with_redis = false});
  ASSERT_NE(service, nullptr);
  Subscriber subscriber(guarded.port(), "d:tunnelOutbox:*", guarded.password());

  const Outcome outcome = reconfigure(*service, "dev-guarded");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());

  const auto notice = subscriber.next(5s);
  ASSERT_TRUE(notice.has_value()) << "no notice published\n" << service->diagnostics();
  EXPECT_EQ(notice->channel, "d:tunnelOutbox:dev-guarded");
  EXPECT_EQ(notice->payload, expected_notice(outcome.response.device_config_id()));
  EXPECT_TRUE(handler_lines(*service).empty()) << service->diagnostics();
}

// The forms of REDIS_URL beyond a plain address: the notice reaches Redis through each. The
// database is checked in Redis' command counts, since publish/subscribe ignores it.
struct UrlCase {
  std::string name;
  std::string url;  // "{port}" and "{socket}" stand for the test's Redis
  int64_t database;
  bool acl_user = false;  // Redis has the user "notifier" besides a password for the default user
};

class ReconfigureRedisUrlTest : public ReconfigureTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(ReconfigureRedisUrlTest, PublishesThroughTheRedisTheUrlNames) {
  const UrlCase& c = GetParam();
  store().put_device(make_device("dev-url"));
  RedisServer redis(c.acl_user ? std::optional<std::string>("sesame-42") : std::nullopt, /*unix_socket=*/true);
  if (c.acl_user) redis.command({"ACL", "SETUSER", "notifier", "on", ">n0tify", "&*", "+publish", "+select"});
  std::string url = c.url;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(redis.port())},
                                    {"{socket}", redis.unix_socket_path()}}) {
    if (auto at = url.find(name); at != std::string::npos) url.replace(at, name.size(), value);
  }
  ServiceProcess* service = start({.env = {{"REDIS_URL", url}}, .with_redis = false});
  ASSERT_NE(service, nullptr);
  Subscriber subscriber(redis.port(), "d:tunnelOutbox:*", redis.password());

  const Outcome outcome = reconfigure(*service, "dev-url");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());

  const auto notice = subscriber.next(5s);
  ASSERT_TRUE(notice.has_value()) << "no notice published through " << url << "\n" << service->diagnostics();
  EXPECT_EQ(notice->channel, "d:tunnelOutbox:dev-url");
  EXPECT_EQ(notice->payload, expected_notice(outcome.response.device_config_id()));
  EXPECT_TRUE(handler_lines(*service, 1, 300ms).empty()) << service->diagnostics();
  const std::string selects = redis.info("commandstats", "cmdstat_select");
  if (c.database == 0) {
    EXPECT_EQ(selects, "") << "no SELECT for database 0";
  } else {
    EXPECT_THAT(selects, StartsWith("calls=1,")) << "one SELECT " << c.database;
    EXPECT_THAT(selects, HasSubstr(",failed_calls=0")) << selects;
  }
}

INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureRedisUrlTest,
                         ::testing::Values(UrlCase{"DatabaseThree", "redis://127.0.0.1:{port}/3", 3},
                                           UrlCase{"HostName", "redis://localhost:{port}", 0},
                                           UrlCase{"UnixSocketWithDatabase", "redis+unix://{socket}?db=2", 2},
                                           UrlCase{"AclUser", "redis://notifier:n0tify@127.0.0.1:{port}/1", 1, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldra::test_support::reconfigure
