// The store channel over a slow link: each connection attempt needs several round trips (TCP,
// then the HTTP/2 handshake up to the store's SETTINGS), so it must be given the time they take,
// at start-up and when connecting again after the store restarts.
#include "harness/delay_proxy.h"
#include "reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

class StoreLatencyTest : public ReconfigureTest {};

TEST_F(StoreLatencyTest, StartsAndReconnectsAfterAStoreRestartOverASlowLink) {
  store().put_device(make_device("dev-1"));
  DelayProxy slow_link(store().port(), 200ms);  // each way
  ServiceProcess* service =
      start({.env = {{"STORE_URL", "http://127.0.0.1:" + std::to_string(slow_link.port())}}, .with_redis = false});
  ASSERT_NE(service, nullptr);
  const Outcome before = reconfigure(*service, "dev-1");
  ASSERT_TRUE(before.status.ok()) << before.status.error_message();

  store().restart();
  const auto restarted = std::chrono::steady_clock::now();
  // A call already on its way over the old connection may fail with it, and while an attempt to
  // connect again has just failed calls end at once rather than wait ("Service was not ready");
  // within a few seconds the link is connected again over the slow link and calls succeed.
  bool succeeded = false;
  for (int call = 0; call < 200 && !succeeded && std::chrono::steady_clock::now() - restarted < 10s; ++call) {
    const Outcome outcome = reconfigure(*service, "dev-1", 5s);
    succeeded = outcome.status.ok();
    if (succeeded) break;
    const grpc::StatusCode code = outcome.status.error_code();
    EXPECT_TRUE(
        code == grpc::StatusCode::UNAVAILABLE ||
        (code == grpc::StatusCode::UNKNOWN && outcome.status.error_message().starts_with("Service was not ready: ")))
        << code << " " << outcome.status.error_message();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 5s) << "connected again within a few seconds";
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
