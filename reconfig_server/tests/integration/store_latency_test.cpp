// The store channel over a slow link: each connection attempt needs several round trips (TCP,
// then the HTTP/2 handshake up to the store's SETTINGS), so it must be given the time they take,
// at start-up and when connecting again after the store restarts.
#include "reconfigure_helpers.h"
#include "support/delay_proxy.h"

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
  // A call already on its way over the old connection may fail with it; the next ones connect
  // again over the slow link and succeed.
  int failed = 0;
  bool succeeded = false;
  for (int call = 0; call < 10 && !succeeded; ++call) {
    const Outcome outcome = reconfigure(*service, "dev-1");
    succeeded = outcome.status.ok();
    if (!succeeded) {
      ++failed;
      std::cerr << "call after the restart failed: " << outcome.status.error_message() << "\n";
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_LE(failed, 2);
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
