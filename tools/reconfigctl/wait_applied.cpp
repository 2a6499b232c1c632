/*
 * Polls the store in rounds, each asking about all devices still waiting, and drops those that
 * have arrived. The expected configurations and the last answers are parallel lists, shortened
 * together after each round. What remains when time runs out is returned with its last answer.
 */
#include "wait_applied.h"

#include <algorithm>
#include <thread>

#include "bounded_calls.h"
#include "grpc_status/status_text.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra::reconfigctl {
namespace {
namespace storepb = ::veldra::store::v1;
constexpr auto ROUND_INTERVAL = std::chrono::milliseconds(50);
constexpr auto MIN_CALL_TIME = std::chrono::milliseconds(100);
constexpr auto MAX_CALL_TIME = std::chrono::milliseconds(5000);
}  // namespace

std::vector<std::pair<ExpectedConfig, std::string>> wait_until_applied(const std::shared_ptr<grpc::Channel>& store,
                                                                       std::vector<ExpectedConfig> expected,
                                                                       size_t jobs, std::chrono::milliseconds limit) {
  auto stub = storepb::Store::NewStub(store);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> last_seen(expected.size());
  for (;;) {
    // Sized once per round and then not resized, because the calls hold pointers to the elements
    // while they are in flight.
    std::vector<storepb::FindDeviceRequest> requests(expected.size());
    std::vector<storepb::FindDeviceResponse> responses(expected.size());
    std::vector<bool> applied(expected.size(), false);
    for (size_t i = 0; i < expected.size(); ++i) requests[i].set_id(expected[i].device_id);
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 30 s left a call gets 5 s, so one slow answer cannot use up the whole wait; with 40 ms
    // left it still gets 100 ms, so the last round may end a little after the deadline.
    const auto call_time = std::clamp(remaining, MIN_CALL_TIME, MAX_CALL_TIME);
    run_bounded(
        expected.size(), jobs, call_time,
        [&](size_t i, grpc::ClientContext* context, std::function<void(grpc::Status)> done) {
          stub->async()->FindDevice(context, &requests[i], &responses[i], std::move(done));
        },
        [&](size_t i, const grpc::Status& status) {
          const auto& device = responses[i].device();
          if (!status.ok()) {
            // A failed call does not end the wait: the device is asked about again in the next
            // round.
            last_seen[i] = describe_status(status);
          } else {
            applied[i] = device.config_id() == expected[i].config_id;
            last_seen[i] = device.has_config_id() ? "on " + device.config_id() : "on no configuration";
          }
        });

    std::vector<ExpectedConfig> still_waiting;
    std::vector<std::string> still_seen;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (applied[i]) continue;
      still_waiting.push_back(std::move(expected[i]));
      still_seen.push_back(std::move(last_seen[i]));
    }
    expected = std::move(still_waiting);
    last_seen = std::move(still_seen);
    // Stops when the pause would reach the deadline. The test comes after the calls, so even a
    // very short limit gets one full round.
    if (expected.empty() || std::chrono::steady_clock::now() + ROUND_INTERVAL >= deadline) break;
    std::this_thread::sleep_for(ROUND_INTERVAL);
  }
  std::vector<std::pair<ExpectedConfig, std::string>> missing;
  for (size_t i = 0; i < expected.size(); ++i) missing.emplace_back(std::move(expected[i]), std::move(last_seen[i]));
  return missing;
}

}  // namespace veldra::reconfigctl
