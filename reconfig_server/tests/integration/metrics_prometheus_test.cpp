// The metrics as a real Prometheus server scrapes them: every kind of call the service answers,
// counted once, under the result, method and code it ended with.
#include <cmath>

#include "harness/prometheus_server.h"
#include "integration/metrics_helpers.h"
#include "settings/app_opts.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Given to Prometheus as the name of the scrape job and used again in the `up` query, which finds
// its series by this label.
constexpr const char* JOB = "veldra-reconfig";

struct Expected {
  std::string query;
  double value;
};

// Six ReconfigureDevice calls are made: dev-a twice, the full device once, a missing device twice
// and dev-b once with Redis stopped. Three Noop calls come between. Every number in the table
// further down follows from these, so a call added here changes several rows.
TEST_F(MetricsTest, PrometheusScrapesEachOutcomeExactly) {
  // Wall clock time, because process_start_time_seconds is in seconds since the Unix epoch. It is
  // read before the service starts, which makes it a lower bound.
  const double test_started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  store().put_device(make_device("dev-a"));
  store().put_device(make_device("dev-b"));
  put_full_device(store());
  ServiceProcess* service = start_metered();
  ASSERT_NE(service, nullptr);
  PrometheusServer prometheus(JOB, metrics_address());

  const Outcome initial = reconfigure(*service, "dev-a");
  ASSERT_TRUE(initial.status.ok()) << initial.status.error_message();
  ASSERT_TRUE(initial.response.device_was_reconfigured());

  storepb::Device device = make_device("dev-a");
  // The device now names the configuration it was just given, so the second call arrives at the
  // same one and counts as unchanged, with no notice.
  device.set_config_id(initial.response.device_config_id());
  store().put_device(device);
  const Outcome unchanged = reconfigure(*service, "dev-a");
  ASSERT_TRUE(unchanged.status.ok()) << unchanged.status.error_message();
  ASSERT_FALSE(unchanged.response.device_was_reconfigured());

  // A device with a previous configuration, whose reconfiguration calls every store method.
  const Outcome changed = reconfigure(*service, FULL_DEVICE);
  ASSERT_TRUE(changed.status.ok()) << changed.status.error_message();
  ASSERT_TRUE(changed.response.device_was_reconfigured());

  for (int i = 0; i < 2; ++i) {
    const Outcome missing = reconfigure(*service, "dev-missing");
    ASSERT_EQ(missing.status.error_code(), grpc::StatusCode::NOT_FOUND) << missing.status.error_message();
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->noop().ok());

  // The call still succeeds; only its notice fails, for want of a connection.
  redis().stop();
  // A first configuration for dev-b, so it counts as the second "initial" result, while its notice
  // is the one failure with reason "connect".
  const Outcome unnotified = reconfigure(*service, "dev-b");
  ASSERT_TRUE(unnotified.status.ok()) << unnotified.status.error_message();
  // Read after the last call that reaches the store, so the number is complete. It is a double
  // because it is compared with sample values.
  const double store_calls = static_cast<double>(store().calls().size());

  // Counters only grow, so once a scrape shows the last calls every value is final.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // An empty optional also differs from 6.0, so the loop goes on while Prometheus has no data yet.
  // Running out of time is not a failure here: the comparisons below then show which values are
  // short.
  while (std::chrono::steady_clock::now() < deadline &&
         (prometheus.value("sum(veldra_reconfigure_device_duration_seconds_count)") != 6.0 ||
          prometheus.value("sum(veldra_noop_calls_total)") != 3.0)) {
    std::this_thread::sleep_for(250ms);
  }

  const std::string version = std::string("{version=\"") + PROGRAM_VERSION + "\"}";
  // The results add up to 2 + 1 + 1 + 2 = 6 calls. FindDevice succeeds for 4 of them and finds
  // nothing for 2. The 4 that succeed each store a configuration, and all but the unchanged one
  // try a notice: 2 published and 1 failed make 3 exchanges.
  const std::vector<Expected> expected = {
      {"up{job=\"" + std::string(JOB) + "\"}", 1},
      {"sum(veldra_reconfigure_device_calls_total{result=\"initial\"})", 2},
      {"sum(veldra_reconfigure_device_calls_total{result=\"unchanged\"})", 1},
      {"sum(veldra_reconfigure_device_calls_total{result=\"changed\"})", 1},
      {"sum(veldra_reconfigure_device_calls_total{result=\"NOT_FOUND\"})", 2},
      {"sum(veldra_reconfigure_device_calls_total)", 6},
      {"sum(veldra_reconfigure_device_duration_seconds_count)", 6},
      {"sum(veldra_reconfigure_device_calls_in_flight)", 0},
      {"sum(veldra_noop_calls_total)", 3},
      {"sum(veldra_notices_published_total)", 2},
      {"sum(veldra_notices_failed_total{reason=\"connect\"})", 1},
      {"sum(veldra_notices_failed_total)", 1},
      {"sum(veldra_notice_exchange_duration_seconds_count)", 3},
      {"sum(veldra_store_calls_total{method=\"FindDevice\",code=\"OK\"})", 4},
      {"sum(veldra_store_calls_total{method=\"FindDevice\",code=\"NOT_FOUND\"})", 2},
      {"sum(veldra_store_calls_total{method=\"FindDeviceConfig\",code=\"OK\"})", 2},
      {"sum(veldra_store_calls_total{method=\"CreateOrFindDeviceConfig\",code=\"OK\"})", 4},
      {"sum(veldra_store_calls_total{method=\"StreamUploadedFile\",code=\"OK\"})", 2},
      {"sum(veldra_store_call_duration_seconds_count{method=\"FindDevice\"})", 6},
      // Every store call the fake store saw, counted once, and timed once.
      {"sum(veldra_store_calls_total)", store_calls},
      {"sum(veldra_store_call_duration_seconds_count)", store_calls},
      {"sum(veldra_reconfig_build_info" + version + ")", 1},
  };
  for (const Expected& e : expected) {
    // A query without a result gives an empty optional, which equals no expected number, not even
    // 0.
    const auto value = prometheus.value(e.query);
    EXPECT_EQ(value, std::optional<double>(e.value)) << e.query << "\n" << prometheus.diagnostics();
  }

  const auto started = prometheus.value("process_start_time_seconds");
  ASSERT_TRUE(started.has_value());
  // Rounded down because the exported time may be in whole seconds: with a test started at 100.7
  // and a process at 100.9, an exported 100 still passes.
  EXPECT_GE(*started, std::floor(test_started));
  EXPECT_LE(*started, test_started + 60);

  // No device id in any label.
  const auto exposed = get("/metrics");
  ASSERT_TRUE(exposed.has_value());
  // The ids written out in this test all begin with "dev-". As a label, a device id would add a
  // series for every device.
  EXPECT_THAT(exposed->body, Not(HasSubstr("dev-")));
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
