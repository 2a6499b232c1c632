// Start-up of the real binary: command line, environment, its log lines and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness/service_fixture.h"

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

// A plain TCP connection to 127.0.0.1:port; -1 when refused.
int tcp_connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// The soft and hard limits on open files of a running process, as /proc shows them.
std::string open_files_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "(not found)";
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
                               "Listening on " + env.at("LISTEN_HOST") + ":" + env.at("PORT") + " for http",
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
  const std::regex layout(prefix + R"(INFO  veldra_reconfig_server_new\] Listening on 127\.0\.0\.1:\d+ for http)");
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
  ServiceProcess* service =
      start_service({.env = {{"STORE_URL", store_url}, {"REDIS_URL", redis_url}}, .with_redis = false});
  ASSERT_NE(service, nullptr);

  const auto log = texts(log_lines(service->stderr_lines()));
  ASSERT_EQ(log.size(), 3u) << service->diagnostics();
  EXPECT_EQ(log[0],
            "Connected to store service store_url=http://admin:****@127.0.0.1:" + std::to_string(store().port()));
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
      {"StoreDown",
       {{"STORE_URL", "http://127.0.0.1:" + std::string(DEAD_PORT)}},
       {"Failed connecting to store service"},
       "ERROR"},
      {"PortEmpty", {{"PORT", ""}}, STORE_AND_REDIS},
      {"PortLetters", {{"PORT", "abc"}}, STORE_AND_REDIS},
      {"PortTooLarge", {{"PORT", "70000"}}, STORE_AND_REDIS},
      {"PortNegative", {{"PORT", "-1"}}, STORE_AND_REDIS},
      {"PortLeadingBlank", {{"PORT", " 1"}}, STORE_AND_REDIS},
      {"StoreUrlEmpty", {{"STORE_URL", ""}}, {}},
      {"StoreUrlNotAUrl", {{"STORE_URL", "not a url"}}, {}},
      {"StoreUrlWithoutHost", {{"STORE_URL", "http://"}}, {}},
      // The certificate for Redis is checked before the store is contacted.
      {"RedisCertificateWithPlainUrl",
       {{"REDIS_TLS_CERT_FILE", "/nonexistent/client.crt"}, {"REDIS_TLS_KEY_FILE", "/nonexistent/client.key"}},
       {}},
      {"RedisCertificateUnreadable",
       {{"REDIS_URL", "rediss://127.0.0.1:6380"},
        {"REDIS_TLS_CERT_FILE", "/nonexistent/client.crt"},
        {"REDIS_TLS_KEY_FILE", "/nonexistent/client.key"}},
       {}},
      {"RedisUrlGarbage", {{"REDIS_URL", "garbage"}}, {"Connected to store service"}},
      {"ListenHostName", {{"LISTEN_HOST", "localhost"}}, {}},         // checked before the store
      {"ListenHostEmpty", {{"LISTEN_HOST", ""}}, {}},                 // checked before the store
      {"ListenHostWithPort", {{"LISTEN_HOST", "127.0.0.1:80"}}, {}},  // checked before the store
  };
}

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, ExitsWithStatusOneAfterItsLines) {
  const FailureCase& c = GetParam();
  auto env = c.env;
  for (auto& [name, value] : env) {
    if (auto at = value->find(DEAD_PORT); at != std::string::npos)
      value->replace(at, DEAD_PORT.size(), std::to_string(free_port()));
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
    EXPECT_EQ(last_log->text, "Listening on 127.0.0.1:" + std::to_string(taken) + " for http");
  }
  EXPECT_TRUE(first_service->noop().ok()) << "the service holding the port keeps serving";
}

TEST_F(StartupTest, ListenHostChoosesTheAddressAndItsLine) {
  struct Case {
    std::optional<std::string> listen_host;  // nullopt: unset
    std::string logged_host;
    std::vector<std::string> reachable;  // hosts where Noop is answered
    std::vector<std::string> unreachable;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "0.0.0.0", {"127.0.0.1"}, {}}, {"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, {"[::1]"}},
      {"::1", "[::1]", {"[::1]"}, {"127.0.0.1"}},   {"[::1]", "[::1]", {"[::1]"}, {"127.0.0.1"}},
      {"::", "[::]", {"[::1]", "127.0.0.1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("LISTEN_HOST=" + c.listen_host.value_or("(unset)"));
    ServiceProcess* service = start_service({.env = {{"LISTEN_HOST", c.listen_host}}, .with_redis = false});
    ASSERT_NE(service, nullptr);
    const auto lines = texts(log_lines(service->stderr_lines()));
    ASSERT_EQ(lines.size(), 3u) << service->diagnostics();
    EXPECT_EQ(lines[2], "Listening on " + c.logged_host + ":" + std::to_string(service->port()) + " for http");
    const auto noop_at = [&](const std::string& host) {
      auto stub = reconfig::v1::Reconfig::NewStub(
          grpc::CreateChannel(host + ":" + std::to_string(service->port()), grpc::InsecureChannelCredentials()));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 5s);
      reconfig::v1::NoopResponse response;
      return stub->Noop(&context, reconfig::v1::NoopRequest(), &response).ok();
    };
    for (const auto& host : c.reachable) EXPECT_TRUE(noop_at(host)) << host;
    for (const auto& host : c.unreachable) EXPECT_FALSE(noop_at(host)) << host;
    service->kill();
  }
}

TEST_F(StartupTest, PortZeroWithoutListenHostIsLoggedAsItIsToday) {
  ServiceProcess& service = spawn(env({{"PORT", "0"}, {"LISTEN_HOST", std::nullopt}}));
  ASSERT_TRUE(service.wait_for_stderr("Listening on")) << service.diagnostics();
  const auto lines = texts(log_lines(service.stderr_lines()));
  ASSERT_EQ(lines.size(), 3u) << service.diagnostics();
  EXPECT_EQ(lines[2], "Listening on 0.0.0.0:0 for http");
  EXPECT_EQ(service.wait_exit(1s), std::nullopt) << "serves on a port the system chose\n" << service.diagnostics();
}

TEST_F(StartupTest, UrlsWithUnencodedPasswordsAreRefusedWithoutShowingThem) {
  struct Case {
    std::string variable;
    std::string url;
    std::string secret;
  };
  const std::string store_address = "127.0.0.1:" + std::to_string(store().port());
  const std::vector<Case> cases = {
      {"STORE_URL", "https://admin:s3cr3t pass@" + store_address, "s3cr3t"},
      {"STORE_URL", "http://admin:p@ss#word@" + store_address, "ss#word"},
      {"REDIS_URL", "redis://:50%off@127.0.0.1:6379", "50%off"},
      {"REDIS_URL", "redis://default:p@ss#word@127.0.0.1:6379", "ss#word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.url);
    ServiceProcess& service = spawn(env({{c.variable, c.url}}));
    ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
    ASSERT_TRUE(service.process().wait_for_streams_closed(5s));
    const std::string output = service.stderr_text();
    EXPECT_THAT(output, Not(HasSubstr(c.secret)));
    EXPECT_THAT(output, HasSubstr("percent-encoded"));
    EXPECT_THAT(service.stderr_lines().back(), StartsWith("Error: "));
  }
}

TEST_F(StartupTest, RaisesTheOpenFilesLimitToTheHardLimit) {
  ServiceProcess* service = start_service({.with_redis = false, .wrapper = {"/usr/bin/prlimit", "--nofile=256:4096"}});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(open_files_limits(service->process().pid()), "4096 4096");
}

// Out of descriptors, gRPC stops accepting on the listening socket for good. The service then
// ends serving with status 0 and says why, so that a supervisor starts it again.
TEST_F(StartupTest, ServingEndsWhenConnectionsCanNoLongerBeAccepted) {
  // GRPC_VERBOSITY must not hide the library's report of the failed accept. Two loops, so that
  // what the service holds at start fits in the limit on a machine of any size.
  ServiceProcess* service = start_service({.env = {{"GRPC_VERBOSITY", "NONE"}, {"EVENT_LOOPS", "2"}},
                                           .with_redis = false,
                                           .wrapper = {"/usr/bin/prlimit", "--nofile=64"}});
  ASSERT_NE(service, nullptr);
  // Connections that never speak hold a descriptor each in the service until it runs out.
  std::vector<int> held;
  for (int i = 0; i < 200 && service->running(); ++i) {
    const int fd = tcp_connect(service->port());
    if (fd < 0) break;
    held.push_back(fd);
    std::this_thread::sleep_for(5ms);
  }
  const std::optional<int> status = service->wait_exit(20s);
  for (int fd : held) close(fd);
  ASSERT_EQ(status, std::optional<int>(0)) << service->diagnostics();
  ASSERT_TRUE(service->process().wait_for_streams_closed(5s));

  const auto lines = service->stderr_lines();
  const auto parsed = log_lines(lines);
  ASSERT_EQ(parsed.size(), lines.size()) << service->diagnostics();
  ASSERT_EQ(parsed.size(), 4u) << service->diagnostics();
  EXPECT_EQ(parsed[3].level, "ERROR");
  EXPECT_EQ(parsed[3].target, TARGET);
  EXPECT_EQ(parsed[3].text, "Failed accepting connections; serving ends e=Too many open files");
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
  for (const Case& c : {Case{{"-d", "-d"}, "debug"}, Case{{"--systemd", "-s"}, "systemd"}, Case{{"--bogus"}, "--bogus"},
                        Case{{"extra"}, "extra"}, Case{{"-x"}, "-x"}}) {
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
