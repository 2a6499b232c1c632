// A store connection that dies silently: the peer keeps the socket open and drops every byte both
// ways, so no reset and no close ever comes (a store host gone behind a NAT entry, a wedged
// process). The service must notice on its own, end the calls held there, and serve again on a
// fresh connection.
#include <future>

#include "harness/freeze_proxy.h"
#include "reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

class StoreSilentDeathTest : public ReconfigureTest {};

TEST_F(StoreSilentDeathTest, CallsHeldAtAFrozenConnectionEndAndServingResumesWithinThirtySeconds) {
  store().put_device(make_device("dev-1"));
  FreezeProxy link(store().port());
  ServiceProcess* service =
      start({.env = {{"STORE_URL", "http://127.0.0.1:" + std::to_string(link.port())}}, .with_redis = false});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(reconfigure(*service, "dev-1").status.ok());

  // Calls without a deadline of their own, held at the store when the connection freezes.
  store().delay("FindDevice", 2s);
  store().clear_calls();
  constexpr int HELD = 8;
  std::vector<std::future<Outcome>> held;
  for (int i = 0; i < HELD; ++i) {
    held.push_back(std::async(std::launch::async, [service] { return reconfigure(*service, "dev-1", 120s); }));
  }
  ASSERT_TRUE(store().wait_for_calls(HELD, 10s));
  link.freeze();
  const auto frozen_at = std::chrono::steady_clock::now();
  store().delay("FindDevice", 0ms);

  // New calls, one a second, each with a short deadline, until one succeeds.
  std::optional<std::chrono::steady_clock::duration> resumed_after;
  while (!resumed_after && std::chrono::steady_clock::now() - frozen_at < 60s) {
    if (reconfigure(*service, "dev-1", 3s).status.ok()) {
      resumed_after = std::chrono::steady_clock::now() - frozen_at;
    } else {
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_TRUE(resumed_after.has_value()) << "no call succeeded within 60 s of the freeze";
  EXPECT_LE(*resumed_after, 30s);

  for (auto& call : held) {
    ASSERT_EQ(call.wait_until(frozen_at + 35s), std::future_status::ready)
        << "a call stayed held at the dead connection";
    const Outcome outcome = call.get();
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE) << outcome.status.error_message();
  }
  EXPECT_GE(link.accepted(), 2) << "serving resumed on a fresh connection";
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
