// The metrics listener's probes, its start-up errors and what it costs in threads.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "integration/metrics_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One process goes through store up, down and up again. Each step polls /readyz, because the
// service notices a change only after a while; `last` holds the latest answer, both for the
// failure messages and for the checks of its text.
TEST_F(MetricsTest, ReadinessFollowsTheStoreWhileHealthStaysUp) {
  ServiceProcess* service = start_metered({.with_redis = false});
  ASSERT_NE(service, nullptr);
  std::string last;
  ASSERT_TRUE(wait_for_status("/readyz", 200, last, 10s)) << last;

  store().stop();
  ASSERT_TRUE(wait_for_status("/readyz", 503, last, 15s)) << last << "\n" << service->diagnostics();
  // Each store client words the cause its own way.
  EXPECT_THAT(last,
              StartsWith(store_client_under_test() == "grpc" ? "503 store channel " : "503 store link not connected: "))
      << "one line naming the cause";
  // The text starts with the status and goes on with the body, so a single newline in all of it
  // means the cause is one line.
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  // Asked while the store is still down; after the restart the answer would say nothing about an
  // outage.
  const auto health = get("/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200) << "a store outage does not make the process unhealthy";

  store().restart();
  EXPECT_TRUE(wait_for_status("/readyz", 200, last, 15s)) << last << "\n" << service->diagnostics();

  const auto unknown = get("/metrics/../secret");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
}

// PUBLISH answers how many subscribers got the notice; 0 means the device's agent is not
// listening. Such a notice is still published, and is counted and logged as unheard as well.
TEST_F(MetricsTest, ANoticeNoSubscriberGotIsPublishedAndCountedAsUnheard) {
  store().put_device(make_device("dev-online"));
  store().put_device(make_device("dev-offline"));
  // The unheard notice is looked for below as a DEBUG line, hence the flag.
  ServiceProcess* service = start_metered({.args = {"-d"}});
  ASSERT_NE(service, nullptr);
  {
    // The subscription has to exist before the call: Redis keeps no published message for later
    // subscribers, so a notice sent first would count as unheard too.
    auto subscriber = subscribe("d:tunnelOutbox:dev-online");
    ASSERT_TRUE(reconfigure(*service, "dev-online").status.ok());
    ASSERT_TRUE(subscriber->next(5s).has_value());
  }
  ASSERT_TRUE(reconfigure(*service, "dev-offline").status.ok());

  // Waits until the second notice is counted, then reads the other counters once. Of the two
  // notices one was heard, which leaves 1 unheard and no failed connection.
  EXPECT_TRUE(wait_for_sample("veldra_notices_published_total", 2, 5s));
  EXPECT_EQ(sample("veldra_notices_unheard_total"), 1.0);
  EXPECT_EQ(sample("veldra_notices_failed_total{reason=\"connect\"}"), 0.0);
  const std::string unheard = "Notice published, but no agent of the device is subscribed";
  ASSERT_TRUE(service->wait_for_stderr(unheard, 5s)) << service->diagnostics();
  const auto lines = service->stderr_lines();
  // Exactly one line: the notice that dev-online's subscriber got must not log it as well.
  const auto count = std::count_if(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.find(unheard) != std::string::npos; });
  EXPECT_EQ(count, 1);
  // The ASSERT on wait_for_stderr ends the test when the text never comes, so a match is expected
  // here and the iterator is dereferenced without a check.
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(unheard) != std::string::npos; });
  EXPECT_THAT(*line, HasSubstr("DEBUG veldra_reconfig_server_new::v1::reconfigure_device] " + unheard +
                               " device_id=dev-offline"));
}

// Linux keeps one directory per thread under /proc/<pid>/task, so the number of entries is the
// number of threads. The `{}` is the end iterator. If the process has gone, the iterator throws
// and the test fails.
size_t threads_of(pid_t pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tasks), {}));
}

// The listener runs civetweb's master thread and two workers; its default would be fifty workers.
TEST_F(MetricsTest, ListenerAddsFewThreads) {
  // Both services run side by side, so their threads are counted in the same second and under the
  // same load on the machine.
  ServiceProcess* plain = start_service({.with_redis = false});
  ServiceProcess* metered = start_metered({.with_redis = false});
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(metered, nullptr);
  // gRPC's and the store link's own threads come and go a little (a pool grows when busy), so the
  // fewest seen with the listener is held against the most seen without, over a second.
  size_t without = 0;
  // Starts at the largest value so that the first reading replaces it, as the 0 above does for the
  // maximum.
  size_t with = SIZE_MAX;
  for (int sample = 0; sample < 5; ++sample) {
    without = std::max(without, threads_of(plain->process().pid()));
    with = std::min(with, threads_of(metered->process().pid()));
    std::this_thread::sleep_for(200ms);
  }
  // Three is the master thread plus two workers. With at most 20 threads seen without the
  // listener, 23 passes and 24 fails; fewer than 23 passes too, as this is only an upper bound.
  EXPECT_LE(with, without + 3) << "threads without the listener: " << without << ", with it: " << with;
}

struct BadAddressCase {
  std::string name;
  std::string value;
  std::string error;  // the Error line, "{}" standing for the value
};

TEST_F(MetricsTest, BadAddressesEndStartUpWithStatusOne) {
  // Keeps its port taken until the test ends. Released before the loop, it would leave the
  // PortInUse case a free port to listen on.
  PortHolder taken;
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.port());
  const std::string invalid = "Error: invalid METRICS_ADDR: \"{}\" ";
  // All but the last two values are refused for their form, and the message quotes them. The last
  // two are well formed and fail only when the socket is bound, so their message ends in the
  // system's own error text. The very last address belongs to a range reserved for documentation,
  // which no host should have.
  const std::vector<BadAddressCase> cases = {
      {"Empty", "", invalid + "(expected HOST:PORT)"},
      {"PortOnly", "9464", invalid + "(expected HOST:PORT)"},
      {"HostName", "localhost:9464",
       invalid + "(expected HOST:PORT, the host an IPv4 address or an IPv6 address in brackets)"},
      {"UnbracketedIpv6", "::1:9464",
       invalid + "(expected HOST:PORT, the host an IPv4 address or an IPv6 address in brackets)"},
      {"BracketedNonsense", "[zz]:9464", invalid + "(the host is not an IPv6 address)"},
      {"NoPort", "127.0.0.1:", invalid + "(the port must be digits, at most 65535)"},
      {"PortNotDigits", "127.0.0.1:94x4", invalid + "(the port must be digits, at most 65535)"},
      {"PortSigned", "127.0.0.1:+9464", invalid + "(the port must be digits, at most 65535)"},
      {"PortTooBig", "127.0.0.1:65536", invalid + "(the port must be digits, at most 65535)"},
      {"PortZero", "127.0.0.1:0", invalid + "(the port must not be 0)"},
      {"PortInUse", taken_address, "Error: cannot listen on METRICS_ADDR {}: Address already in use"},
      {"AddressNotOnThisHost", "192.0.2.1:9464",
       "Error: cannot listen on METRICS_ADDR {}: Cannot assign requested address"},
  };
  for (const BadAddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess& service = spawn(environment({.env = {{"METRICS_ADDR", c.value}}, .with_redis = false}));
    // Compared as an optional, so a service that gives no exit status within the 30 s fails here
    // just like one that ends with another status.
    EXPECT_EQ(service.wait_exit(30s), std::optional<int>(1)) << service.diagnostics();
    std::string error = c.error;
    // Fills in the first "{}" only, so each error text needs exactly one; without it find() gives
    // npos and replace() throws. For PortOnly the result is: Error: invalid METRICS_ADDR: "9464"
    // (expected HOST:PORT).
    error.replace(error.find("{}"), 2, c.value);
    const auto lines = service.stderr_lines();
    ASSERT_FALSE(lines.empty());
    // The error has to be the last line, so nothing may be written after it.
    EXPECT_EQ(lines.back(), error) << service.diagnostics();
    EXPECT_THAT(service.stderr_text(), Not(HasSubstr("Serving metrics"))) << service.diagnostics();
  }
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
