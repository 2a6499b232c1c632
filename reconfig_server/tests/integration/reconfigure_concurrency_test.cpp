// ReconfigureDevice: many calls in flight at once, each answered with its own device's result.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

constexpr int CALLS = 200;

std::string device_id(int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "dev-%03d", i);
  return buffer;
}

// Holds every FindSubscription until all calls have reached it, so that all of them are inside
// the service at the same time; released anyway after a bound.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  int arrived = 0;
  bool all_arrived = false;
};

TEST_F(ReconfigureTest, TwoHundredOverlappingCallsEachGetTheirOwnResult) {
  for (int i = 0; i < CALLS; ++i) {
    storepb::Device device = make_device(device_id(i));
    device.set_agent_id("agent-" + device_id(i));
    store().put_device(device);
  }
  auto gate = std::make_shared<Gate>();
  store().on<storepb::FindSubscriptionRequest, storepb::FindSubscriptionResponse>(
      "FindSubscription", [gate](const auto&, auto* response) {
        std::unique_lock lock(gate->mutex);
        if (++gate->arrived == CALLS) {
          gate->all_arrived = true;
          gate->opened.notify_all();
        }
        gate->opened.wait_for(lock, 60s, [&] { return gate->all_arrived; });
        *response->mutable_subscription() = metrics_subscription();
        return grpc::Status::OK;
      });
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  // Owned by the callbacks too, so that it outlives every call even when the test ends early.
  struct Call {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    reconfigpb::ReconfigureDeviceResponse response;
    grpc::Status status;
  };
  struct Calls {
    std::deque<Call> calls = std::deque<Call>(CALLS);
    std::mutex mutex;
    std::condition_variable finished;
    int done = 0;
  };
  auto state = std::make_shared<Calls>();
  auto stub = service->stub();
  for (int i = 0; i < CALLS; ++i) {
    Call& call = state->calls[i];
    call.context.set_deadline(std::chrono::system_clock::now() + 120s);
    call.request.set_device_id(device_id(i));
    stub->async()->ReconfigureDevice(&call.context, &call.request, &call.response, [state, i](grpc::Status status) {
      std::lock_guard lock(state->mutex);
      state->calls[i].status = std::move(status);
      if (++state->done == CALLS) state->finished.notify_all();
    });
  }
  {
    std::unique_lock lock(state->mutex);
    if (!state->finished.wait_for(lock, 150s, [&] { return state->done == CALLS; })) {
      ADD_FAILURE() << "only " << state->done << " of " << CALLS << " calls answered";
      for (auto& call : state->calls) call.context.TryCancel();
      ASSERT_TRUE(state->finished.wait_for(lock, 30s, [&] { return state->done == CALLS; })) << "calls still pending";
    }
  }
  const std::deque<Call>& calls = state->calls;
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->all_arrived) << "only " << gate->arrived << " calls were in flight together";
  }

  // Each answer names the configuration stored for its own device.
  std::map<std::string, std::string> stored_by_agent;
  for (const auto& stored : store().device_configs()) stored_by_agent[stored.config.agent_id()] = stored.config.id();
  EXPECT_EQ(stored_by_agent.size(), static_cast<size_t>(CALLS));
  std::map<std::string, std::string> expected_notices;
  for (int i = 0; i < CALLS; ++i) {
    const Call& call = calls[i];
    ASSERT_TRUE(call.status.ok()) << device_id(i) << ": " << call.status.error_message();
    EXPECT_TRUE(call.response.device_was_reconfigured()) << device_id(i);
    EXPECT_EQ(call.response.device_config_id(), stored_by_agent["agent-" + device_id(i)]) << device_id(i);
    expected_notices[OUTBOX + device_id(i)] = expected_notice(call.response.device_config_id());
  }

  // One notice per device, on its own channel, naming its own configuration.
  std::map<std::string, std::string> notices;
  int received = 0;
  while (received < CALLS) {
    auto notice = subscriber->next(10s);
    if (!notice) break;
    ++received;
    EXPECT_TRUE(notices.emplace(notice->channel, notice->payload).second) << "second notice on " << notice->channel;
  }
  EXPECT_EQ(received, CALLS);
  EXPECT_EQ(notices, expected_notices);
  EXPECT_TRUE(subscriber->quiet_for(300ms)) << "more notices than calls";
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
