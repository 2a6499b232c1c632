// ReconfigureDevice under pressure: a caller that gives up cancels the store call in progress;
// calls beyond MAX_CALLS_IN_PROGRESS wait their turn in arrival order, and a caller that gives up
// while waiting leaves the queue.
#include <future>

#include "integration/metrics_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// How soon after the caller's deadline the store must see its call cancelled. The store polls
// every 2 ms; the rest is margin for a loaded machine running sanitizers.
constexpr auto CANCEL_SEEN_WITHIN = 1000ms;

std::future<Outcome> reconfigure_async(ServiceProcess& service, const std::string& device_id,
                                       std::chrono::milliseconds timeout = 30s) {
  return std::async(std::launch::async,
                    [&service, device_id, timeout] { return reconfigure(service, device_id, timeout); });
}

struct HangCase {
  std::string method;  // the store method that never answers
  size_t position;     // its place in full_device_calls()
};

class ReconfigureCancellationTest : public ReconfigureTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(ReconfigureCancellationTest, CallerDeadlineCancelsTheStoreCallInProgress) {
  const HangCase& c = GetParam();
  put_full_device(store());
  auto subscriber = subscribe();
  store().set_behaviour(c.method, {.hang = true});
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  const Outcome outcome = reconfigure(*service, FULL_DEVICE, 300ms);
  EXPECT_TRUE(caller_deadline_passed(outcome.status));

  ASSERT_TRUE(store().wait_for_cancellations(1, 5s)) << "the store call was left waiting";
  const auto cancellations = store().cancellations();
  EXPECT_EQ(cancellations.front().method, c.method);
  EXPECT_LT(cancellations.front().seen - deadline, CANCEL_SEEN_WITHIN);

  // Nothing after the cancelled step: no further store call, no notice.
  EXPECT_TRUE(subscriber->quiet_for(300ms));
  std::vector<std::string> expected(full_device_calls().begin(),
                                    full_device_calls().begin() + static_cast<std::ptrdiff_t>(c.position + 1));
  EXPECT_THAT(store().methods(), ElementsAreArray(expected));

  store().reset_behaviours();
  const Outcome later = reconfigure(*service, FULL_DEVICE);
  EXPECT_TRUE(later.status.ok()) << later.status.error_message();
}

INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureCancellationTest,
                         ::testing::Values(HangCase{"FindDevice", 0}, HangCase{"FindLambdas", 6},
                                           HangCase{"StreamUploadedFile", 8}, HangCase{"CreateOrFindDeviceConfig", 14}),
                         [](const auto& info) { return info.param.method; });

// Arrival order is made by sending each call once the metrics count the one before it in flight
// (a call is counted on arrival, before it waits for its turn); the store holds the first call
// until all have arrived, so that every other one waits.
TEST_F(MetricsTest, CallsBeyondTheCapWaitTheirTurnInArrivalOrder) {
  const std::vector<std::string> devices = {"dev-a", "dev-b", "dev-c", "dev-d", "dev-e"};
  for (const auto& id : devices) store().put_device(make_device(id));
  // Declared before the promise: should an assertion end the test early, the promise goes first
  // and lets the held call go on, so that waiting for the calls does not take their deadlines.
  std::vector<std::future<Outcome>> calls;
  std::promise<void> release_first;
  store().set_behaviour("FindSubscription", {.hold = release_first.get_future().share()});
  ServiceProcess* service = start_metered({.env = {{"MAX_CALLS_IN_PROGRESS", "1"}}});
  ASSERT_NE(service, nullptr);

  calls.push_back(reconfigure_async(*service, devices[0]));
  ASSERT_TRUE(store().wait_for_calls(2, 10s));  // FindDevice, FindSubscription: held
  for (size_t i = 1; i < devices.size(); ++i) {
    calls.push_back(reconfigure_async(*service, devices[i]));
    ASSERT_TRUE(wait_for_sample("veldra_reconfigure_device_calls_in_flight", static_cast<double>(i + 1), 10s))
        << devices[i] << " did not arrive\n"
        << service->diagnostics();
  }
  EXPECT_EQ(store().requests<storepb::FindDeviceRequest>("FindDevice").size(), 1u)
      << "a call went past the one holding the only place";
  release_first.set_value();
  for (auto& call : calls) {
    const Outcome outcome = call.get();
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  }

  // One call at a time: each device's store calls form one unbroken run, in arrival order.
  std::vector<std::string> runs;
  for (const auto& request : store().calls()) {
    if (request.method != "FindDevice") continue;
    runs.push_back(request.request_as<storepb::FindDeviceRequest>().id());
  }
  EXPECT_THAT(runs, ElementsAreArray(devices));
  const auto all = store().methods();
  const size_t per_call = all.size() / devices.size();
  ASSERT_EQ(all.size(), per_call * devices.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i] == "FindDevice", i % per_call == 0) << "calls overlapped at store call " << i;
  }
}

TEST_F(ReconfigureTest, CallerGivingUpWhileWaitingLeavesTheQueue) {
  store().put_device(make_device("dev-holder"));
  store().put_device(make_device("dev-waiter"));
  store().put_device(make_device("dev-next"));
  store().set_behaviour("FindSubscription", {.hang = true});
  ServiceProcess* service = start({.env = {{"MAX_CALLS_IN_PROGRESS", "1"}}});
  ASSERT_NE(service, nullptr);

  auto holder = reconfigure_async(*service, "dev-holder", 1500ms);
  ASSERT_TRUE(store().wait_for_calls(2, 5s));  // FindDevice, FindSubscription: holds the one place
  const Outcome waiter = reconfigure(*service, "dev-waiter", 300ms);
  EXPECT_TRUE(caller_deadline_passed(waiter.status));
  EXPECT_TRUE(caller_deadline_passed(holder.get().status));
  ASSERT_TRUE(store().wait_for_cancellations(1, 5s));

  // The place is free again, and the call that gave up never reached the store.
  store().reset_behaviours();
  const Outcome next = reconfigure(*service, "dev-next", 10s);
  EXPECT_TRUE(next.status.ok()) << next.status.error_message();
  std::vector<std::string> asked;
  for (const auto& request : store().requests<storepb::FindDeviceRequest>("FindDevice")) asked.push_back(request.id());
  EXPECT_THAT(asked, ElementsAre("dev-holder", "dev-next"));
}

TEST_F(ReconfigureTest, CapsMustBeWholeNumbersInRange) {
  for (const std::string name : {"MAX_CALLS_IN_PROGRESS", "MAX_STREAMS_PER_CONNECTION"}) {
    for (const char* bad : {"0", "abc", "100001", ""}) {
      ServiceProcess& service = spawn(environment({.env = {{name, bad}}}));
      EXPECT_EQ(service.wait_exit(), 1) << name << "=" << bad;
      EXPECT_THAT(service.stderr_text(), HasSubstr("Error: " + name + " must be a whole number from 1 to 100000"))
          << name << "=" << bad;
    }
  }
}

TEST_F(ReconfigureTest, StreamsPerConnectionBeyondTheBoundWaitInTheClient) {
  store().put_device(make_device("dev-first"));
  store().put_device(make_device("dev-second"));
  store().delay("FindSubscription", 400ms);
  ServiceProcess* service = start({.env = {{"MAX_STREAMS_PER_CONNECTION", "1"}}});
  ASSERT_NE(service, nullptr);

  auto first = reconfigure_async(*service, "dev-first");
  ASSERT_TRUE(store().wait_for_calls(2, 5s));               // FindDevice, FindSubscription
  auto second = reconfigure_async(*service, "dev-second");  // same connection: no stream for it yet

  // Another connection is served meanwhile.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2s);
  reconfigpb::NoopResponse noop;
  EXPECT_TRUE(reconfigpb::Reconfig::NewStub(service->new_channel())->Noop(&context, {}, &noop).ok());

  EXPECT_TRUE(first.get().status.ok());
  EXPECT_TRUE(second.get().status.ok());
  std::vector<std::string> asked;
  for (const auto& request : store().requests<storepb::FindDeviceRequest>("FindDevice")) asked.push_back(request.id());
  ASSERT_THAT(asked, ElementsAre("dev-first", "dev-second"));
  // The second call reached the service only once the first had ended: its calls follow all of the first's.
  const auto methods = store().methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "FindDevice"), 2);
  EXPECT_EQ(methods[methods.size() / 2], "FindDevice") << "the two calls' store calls interleaved";
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
