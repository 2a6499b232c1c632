// Start-up of the real binary: command line, environment, its log lines and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support/service_fixture.h"

namespace veldra::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* TARGET = "veldra_reconfig_server_new";

// Seconds between an RFC 3339 "YYYY-MM-DDTHH:MM:SSZ" timestamp and now.
long seconds_from_now(const std::string& timestamp) {
  std::tm tm{};
  const char* end = strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return 1L << 30;
  return std::labs(static_cast<long>(std::time(nullptr) - timegm(&tm)));
}

// The messages (with key-values) of the service's log lines, in order.
std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

// Redis is never contacted at start-up, so these cases name a Redis port where nothing listens.
class StartupTest : public ServiceTest {
 protected:
  ServiceProcess::Env env(std::map<std::string, std::optional<std::string>> changes = {}) {
    return environment({.env = std::move(changes), .with_redis = false});
  }
};

struct FlagsCase {
  std::vector<std::string> args;
  bool timestamps;
};

class StartupLinesTest : public StartupTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(StartupLinesTest, WritesExactlyTheThreeInfoLinesInOrder) {
  const ServiceProcess::Env env = this->env();
  ServiceProcess& service = spawn(env, GetParam().args);
  ASSERT_TRUE(service.wait_until_serving()) << service.diagnostics();

  const auto lines = service.stderr_lines();
  const auto parsed = log_lines(lines);
  ASSERT_EQ(parsed.size(), lines.size()) << "only service lines may appear\n" << service.diagnostics();
  EXPECT_EQ(texts(parsed), (std::vector<std::string>{
                               "Connected to store service store_url=" + env.at("STORE_URL"),
                               "Connected to Redis redis_url=" + env.at("REDIS_URL"),
                               "Listening on 0.0.0.0:" + env.at("PORT") + " for http",
                           }));
  for (const auto& line : parsed) {
    EXPECT_EQ(line.level, "INFO");
    EXPECT_EQ(line.target, TARGET);
    EXPECT_EQ(line.timestamp.has_value(), GetParam().timestamps);
    if (line.timestamp) {
      EXPECT_LT(seconds_from_now(*line.timestamp), 300) << *line.timestamp;
    }
  }
  // The exact layout, beyond what parsing tolerates: "[", timestamp and blank, "INFO" padded to five.
  const std::string prefix = GetParam().timestamps ? R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )" : R"(\[)";
  const std::regex layout(prefix + R"(INFO  veldra_reconfig_server_new\] Listening on 0\.0\.0\.0:\d+ for http)");
  EXPECT_TRUE(std::regex_match(lines.at(2), layout)) << lines.at(2);
  EXPECT_THAT(service.stdout_text(), IsEmpty());
  EXPECT_EQ(store().methods(), std::vector<std::string>{"Noop"}) << "start-up probes the store once";
}

INSTANTIATE_TEST_SUITE_P(Flags, StartupLinesTest,
                         ::testing::Values(FlagsCase{{}, true}, FlagsCase{{"-d"}, true},
                                           FlagsCase{{"--systemd"}, false}, FlagsCase{{"-dt"}, true},
                                           FlagsCase{{"-s", "--debug", "--trace"}, false}),
                         [](const auto& info) {
                           std::string name = "Args";
                           for (const auto& arg : info.param.args) {
                             for (char c : arg) {
                               if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             name += '_';
                           }
                           return name;
                         });

TEST_F(StartupTest, MasksPasswordsInTheLoggedUrls) {
  const std::string store_url = "http://admin:hunter2@127.0.0.1:" + std::to_string(store().port());
  const std::string redis_address = "127.0.0.1:" + std::to_string(free_port()) + "/3";
  const std::string redis_url = "redis://user:hunter2@" + redis_address;
  ServiceProcess* service = start_service({.env = {{"STORE_URL", store_url}, {"REDIS_URL", redis_url}}, .with_redis = false});
  ASSERT_NE(service, nullptr);

  const auto log = texts(log_lines(service->stderr_lines()));
  ASSERT_EQ(log.size(), 3u) << service->diagnostics();
  EXPECT_EQ(log[0], "Connected to store service store_url=http://admin:****@127.0.0.1:" + std::to_string(store().port()));
  EXPECT_EQ(log[1], "Connected to Redis redis_url=redis://user:****@" + redis_address);
  EXPECT_THAT(service->stderr_text(), Not(HasSubstr("hunter2")));
}

// A start-up failure: exit status 1, the expected log lines, then one "Error: " line last.
struct FailureCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> log;  // expected beginnings of the log lines' texts, in order
  std::string level = "INFO";    // level of every expected log line
};

const std::vector<std::string> STORE_AND_REDIS = {"Connected to store service", "Connected to Redis"};

// In an environment value, replaced by a port where nothing listens when the test runs.
constexpr std::string_view DEAD_PORT = "{dead-port}";

std::vector<FailureCase> failure_cases() {
  return {
      {"StoreDown", {{"STORE_URL", "http://127.0.0.1:" + std::string(DEAD_PORT)}}, {"Failed connecting to store service"}, "ERROR"},
      {"PortEmpty", {{"PORT", ""}}, STORE_AND_REDIS},
      {"PortLetters", {{"PORT", "abc"}}, STORE_AND_REDIS},
      {"PortTooLarge", {{"PORT", "70000"}}, STORE_AND_REDIS},
      {"PortNegative", {{"PORT", "-1"}}, STORE_AND_REDIS},
      {"PortLeadingBlank", {{"PORT", " 1"}}, STORE_AND_REDIS},
      {"StoreUrlEmpty", {{"STORE_URL", ""}}, {}},
      {"StoreUrlNotAUrl", {{"STORE_URL", "not a url"}}, {}},
      {"StoreUrlWithoutHost", {{"STORE_URL", "http://"}}, {}},
      {"RedisUrlTls", {{"REDIS_URL", "rediss://127.0.0.1:6380"}}, {"Connected to store service"}},
      {"RedisUrlGarbage", {{"REDIS_URL", "garbage"}}, {"Connected to store service"}},
  };
}

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, ExitsWithStatusOneAfterItsLines) {
  const FailureCase& c = GetParam();
  auto env = c.env;
  for (auto& [name, value] : env) {
    if (auto at = value->find(DEAD_PORT); at != std::string::npos) value->replace(at, DEAD_PORT.size(), std::to_string(free_port()));
  }
  ServiceProcess& service = spawn(this->env(env));
  ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
  ASSERT_TRUE(service.process().wait_for_streams_closed(5s));

  auto lines = service.stderr_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("Error: "));
  lines.pop_back();
  const auto parsed = log_lines(lines);
  ASSERT_EQ(parsed.size(), lines.size()) << service.diagnostics();
  ASSERT_EQ(parsed.size(), c.log.size()) << service.diagnostics();
  for (size_t i = 0; i < c.log.size(); ++i) {
    EXPECT_THAT(parsed[i].text, StartsWith(c.log[i]));
    EXPECT_EQ(parsed[i].level, c.level);
  }
}

INSTANTIATE_TEST_SUITE_P(Environment, StartupFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(StartupTest, StoreAnsweringNoopWithAnErrorEndsStartupWithoutAnErrorRecord) {
  store().fail("Noop", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store in maintenance"));
  ServiceProcess& service = spawn(env());
  ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
  ASSERT_TRUE(service.process().wait_for_streams_closed(5s));
  const auto lines = service.stderr_lines();
  ASSERT_EQ(lines.size(), 1u) << service.diagnostics();
  EXPECT_THAT(lines[0], StartsWith("Error: "));
  EXPECT_THAT(lines[0], HasSubstr("store in maintenance"));
  EXPECT_EQ(store().methods(), std::vector<std::string>{"Noop"});
}

TEST_F(StartupTest, PortInUseIsReportedAfterTheListeningLine) {
  PortHolder socket_holder;
  ServiceProcess* first_service = start_service({.with_redis = false});
  ASSERT_NE(first_service, nullptr);

  for (const uint16_t taken : {socket_holder.port(), first_service->port()}) {
    SCOPED_TRACE("port " + std::to_string(taken));
    ServiceProcess& service = spawn(env({{"PORT", std::to_string(taken)}}));
    ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
    ASSERT_TRUE(service.process().wait_for_streams_closed(5s));
    auto lines = service.stderr_lines();
    ASSERT_EQ(lines.size(), 4u) << service.diagnostics();
    EXPECT_THAT(lines[3], StartsWith("Error: "));
    const auto last_log = parse_log_line(lines[2]);
    ASSERT_TRUE(last_log.has_value()) << lines[2];
    EXPECT_EQ(last_log->text, "Listening on 0.0.0.0:" + std::to_string(taken) + " for http");
  }
  EXPECT_TRUE(first_service->noop().ok()) << "the service holding the port keeps serving";
}

TEST_F(StartupTest, VersionIsPrintedWithoutStarting) {
  for (const char* flag : {"--version", "-V"}) {
    // No store and no Redis: nothing may be contacted.
    ServiceProcess& service = spawn(ServiceProcess::base_env(), {flag});
    ASSERT_EQ(service.wait_exit(), std::optional<int>(0)) << service.diagnostics();
    ASSERT_TRUE(service.process().wait_for_streams_closed(5s));
    EXPECT_EQ(service.stdout_text(), "veldra-reconfig-server-new 2.2.7\n");
    EXPECT_THAT(service.stderr_text(), IsEmpty());
  }
  EXPECT_THAT(store().methods(), IsEmpty());
}

TEST_F(StartupTest, BadCommandLineExitsWithStatusOneBeforeAnyLogLine) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the offending argument the error names
  };
  for (const Case& c : {Case{{"-d", "-d"}, "debug"}, Case{{"--systemd", "-s"}, "systemd"},
                        Case{{"--bogus"}, "--bogus"}, Case{{"extra"}, "extra"}, Case{{"-x"}, "-x"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServiceProcess& service = spawn(env(), c.args);
    ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
    ASSERT_TRUE(service.process().wait_for_streams_closed(5s));
    const auto lines = service.stderr_lines();
    EXPECT_FALSE(lines.empty());
    EXPECT_THAT(log_lines(lines), IsEmpty()) << service.diagnostics();
    EXPECT_THAT(service.stderr_text(), HasSubstr(c.named));
  }
  EXPECT_THAT(store().methods(), IsEmpty()) << "nothing starts after a command-line error";
}

TEST_F(StartupTest, LibraryAndFilterSettingsInTheEnvironmentChangeNothing) {
  ServiceProcess* service = start_service({.env = {{"GRPC_VERBOSITY", "debug"},
                                                   {"GRPC_TRACE", "all"},
                                                   {"RUST_LOG", "trace"},
                                                   {"RUST_LOG_STYLE", "always"},
                                                   {"LOG_LEVEL", "trace"}},
                                           .with_redis = false});
  ASSERT_NE(service, nullptr);
  // Give the libraries something to talk about: calls that succeed and calls that fail.
  EXPECT_TRUE(service->noop().ok());
  EXPECT_EQ(call_raw(service->channel(), "/veldra.reconfig.v1.Reconfig/Nope", "").status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_FALSE(call_raw(service->channel(), "/veldra.reconfig.v1.Reconfig/Noop", "\xff").status.ok());
  service->kill();
  ASSERT_TRUE(service->process().wait_for_streams_closed(5s));

  const auto lines = service->stderr_lines();
  const auto parsed = log_lines(lines);
  EXPECT_EQ(parsed.size(), lines.size()) << "every line must be one of the service's own\n" << service->diagnostics();
  EXPECT_EQ(parsed.size(), 3u) << "no debug or trace records without a flag\n" << service->diagnostics();
}

}  // namespace
}  // namespace veldra::test_support
