// How many event loops the store link runs: one per CPU the process may use, or EVENT_LOOPS. Each
// loop keeps a connection of its own to the store, so the store's side counts them.
#include <gtest/gtest.h>

#include <thread>

#include "harness/freeze_proxy.h"
#include "harness/service_fixture.h"

namespace veldra::test_support {
namespace {

using namespace std::chrono_literals;

class EventLoopsTest : public ServiceTest {};

TEST_F(EventLoopsTest, OneStoreConnectionPerLoop) {
  if (store_client_under_test() == "grpc") GTEST_SKIP() << "gRPC C++'s client has no loops of its own";
  const struct {
    const char* name;
    std::optional<std::string> event_loops;
    std::vector<std::string> wrapper;
    int connections;
  } cases[] = {
      {"set", "3", {}, 3},
      {"one CPU in the affinity mask", std::nullopt, {"/usr/bin/taskset", "-c", "0"}, 1},
      {"the setting over the mask", "2", {"/usr/bin/taskset", "-c", "0"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreezeProxy counted(store().port());  // only counts here: it is never frozen
    ServiceProcess* service = start_service(
        {.env = {{"STORE_URL", "http://127.0.0.1:" + std::to_string(counted.port())}, {"EVENT_LOOPS", c.event_loops}},
         .with_redis = false,
         .wrapper = c.wrapper});
    ASSERT_NE(service, nullptr);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (counted.accepted() < c.connections && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);  // room for a loop too many to show itself
    EXPECT_EQ(counted.accepted(), c.connections) << service->diagnostics();
    service->kill();
  }
}

}  // namespace
}  // namespace veldra::test_support
