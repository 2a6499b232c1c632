// Stopping gracefully (SHUTDOWN_GRACE_SECONDS): on SIGTERM or SIGINT the service stops taking
// calls, lets the calls in progress and waiting finish within the grace, cuts the rest, and
// exits 0; a second signal ends it at once. And a bound on calls waiting for a turn
// (MAX_CALLS_WAITING): a call beyond it is refused at once.
#include <signal.h>

#include <future>

#include "integration/metrics_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;

std::future<Outcome> reconfigure_async(ServiceProcess& service, const std::string& device_id,
                                       std::chrono::milliseconds timeout = 60s) {
  return std::async(std::launch::async,
                    [&service, device_id, timeout] { return reconfigure(service, device_id, timeout); });
}

// The service's info line that contains `needle`, waiting for it (bounded); empty when none came.
std::string info_line(const ServiceProcess& service, const std::string& needle) {
  if (!service.wait_for_stderr(needle, 15s)) return {};
  for (const auto& line : log_lines(service.stderr_lines())) {
    if (line.level == "INFO" && line.text.find(needle) != std::string::npos) return line.text;
  }
  return {};
}

class DrainTest : public MetricsTest {
 protected:
  // Starts the service with metrics, the given grace and cap, and `calls` devices put in the
  // store; then sends one call per device and waits until all of them are counted in flight.
  ServiceProcess* start_with_calls(const char* grace, size_t calls, const char* cap) {
    for (size_t i = 0; i < calls; ++i) store().put_device(make_device("dev-" + std::to_string(i)));
    ServiceProcess* service =
        start_metered({.env = {{"SHUTDOWN_GRACE_SECONDS", grace}, {"MAX_CALLS_IN_PROGRESS", cap}}});
    if (service == nullptr) return nullptr;
    for (size_t i = 0; i < calls; ++i) calls_.push_back(reconfigure_async(*service, "dev-" + std::to_string(i)));
    if (!wait_for_sample("veldra_reconfigure_device_calls_in_flight", static_cast<double>(calls), 15s)) {
      ADD_FAILURE() << "the calls did not arrive\n" << service->diagnostics();
      return nullptr;
    }
    return service;
  }

  std::vector<std::future<Outcome>> calls_;
};

TEST_F(DrainTest, CallsInProgressAndWaitingFinishThenTheServiceExitsZero) {
  auto subscriber = subscribe();
  std::promise<void> release;
  store().set_behaviour("FindSubscription", {.hold = release.get_future().share()});
  ServiceProcess* service = start_with_calls("30", 3, "2");  // 2 held at the store, 1 waiting
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(store().wait_for_calls(4, 10s));  // FindDevice, FindSubscription for the 2 holding a turn

  ::kill(service->process().pid(), SIGTERM);
  const std::string began = info_line(*service, "Drain began");
  EXPECT_THAT(began, HasSubstr("calls_in_progress=2"));
  EXPECT_THAT(began, HasSubstr("calls_waiting=1"));
  const auto ready = get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "draining\n");

  // Soon new callers are not taken (behind a balancer they go elsewhere), while the held calls go on.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 1s);
    reconfigpb::NoopResponse response;
    refused = !reconfigpb::Reconfig::NewStub(service->new_channel())->Noop(&context, {}, &response).ok();
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused) << "new calls were still taken 5 s into the drain";
  EXPECT_TRUE(service->running());

  release.set_value();
  for (auto& call : calls_) {
    const Outcome outcome = call.get();
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(subscriber->next(10s)) << "notice " << i << " of 3 did not come";
  EXPECT_EQ(service->wait_exit(20s), 0) << service->diagnostics();
  const std::string ended = info_line(*service, "Drain ended");
  EXPECT_THAT(ended, HasSubstr("calls_finished=3"));
  EXPECT_THAT(ended, HasSubstr("calls_cut=0"));
}

TEST_F(DrainTest, CallsStillRunningAfterTheGraceAreCutAndTheStoreSeesIt) {
  store().set_behaviour("FindSubscription", {.hang = true});
  ServiceProcess* service = start_with_calls("1", 3, "2");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(store().wait_for_calls(4, 10s));

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(service->process().pid(), SIGINT);
  for (auto& call : calls_) {
    const Outcome outcome = call.get();
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::CANCELLED) << outcome.status.error_message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << "the grace was 1 s";
  EXPECT_TRUE(store().wait_for_cancellations(2, 5s)) << "the held store calls were left open";
  EXPECT_EQ(service->wait_exit(20s), 0) << service->diagnostics();
  const std::string ended = info_line(*service, "Drain ended");
  EXPECT_THAT(ended, HasSubstr("calls_finished=0"));
  EXPECT_THAT(ended, HasSubstr("calls_cut=3"));
}

// Without the setting the signal keeps its default action; with it, a second signal during the
// drain ends the process at once all the same.
TEST_F(DrainTest, ASecondSignalOrNoGraceEndsTheProcessAtOnce) {
  for (const bool with_grace : {false, true}) {
    SCOPED_TRACE(with_grace ? "second signal during a drain" : "no grace set");
    store().put_device(make_device("dev-held"));
    store().set_behaviour("FindSubscription", {.hang = true});
    Launch launch;
    if (with_grace) launch.env["SHUTDOWN_GRACE_SECONDS"] = "600";
    ServiceProcess* service = start(launch);
    ASSERT_NE(service, nullptr);
    auto held = reconfigure_async(*service, "dev-held", 30s);
    ASSERT_TRUE(store().wait_for_calls(2, 10s));

    ::kill(service->process().pid(), SIGTERM);
    if (with_grace) {
      ASSERT_TRUE(service->wait_for_stderr("Drain began"));
      EXPECT_FALSE(service->wait_exit(500ms)) << "the drain ended while a call was held";
      ::kill(service->process().pid(), SIGTERM);
    }
    EXPECT_EQ(service->wait_exit(5s), 128 + SIGTERM) << service->diagnostics();
    EXPECT_FALSE(held.get().status.ok());
    store().reset_behaviours();
  }
}

TEST_F(MetricsTest, CallsBeyondTheBoundOnWaitingAreRefusedAtOnce) {
  for (const char* id : {"dev-holder", "dev-waiter", "dev-refused"}) store().put_device(make_device(id));
  std::vector<std::future<Outcome>> calls;
  std::promise<void> release;
  store().set_behaviour("FindSubscription", {.hold = release.get_future().share()});
  ServiceProcess* service = start_metered({.env = {{"MAX_CALLS_IN_PROGRESS", "1"}, {"MAX_CALLS_WAITING", "1"}}});
  ASSERT_NE(service, nullptr);

  calls.push_back(reconfigure_async(*service, "dev-holder"));
  ASSERT_TRUE(store().wait_for_calls(2, 10s));
  calls.push_back(reconfigure_async(*service, "dev-waiter"));
  ASSERT_TRUE(wait_for_sample("veldra_reconfigure_device_calls_in_flight", 2, 10s)) << service->diagnostics();

  const Outcome refused = reconfigure(*service, "dev-refused", 10s);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.error_message(), "too many calls waiting");
  EXPECT_EQ(sample("veldra_reconfigure_device_calls_total{result=\"RESOURCE_EXHAUSTED\"}"), 1);

  release.set_value();
  for (auto& call : calls) {
    const Outcome outcome = call.get();
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  }
  std::vector<std::string> asked;
  for (const auto& request : store().requests<storepb::FindDeviceRequest>("FindDevice")) asked.push_back(request.id());
  EXPECT_THAT(asked, ::testing::ElementsAre("dev-holder", "dev-waiter")) << "the refused call reached the store";
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
