/*
 * Plans a device by reading it with its current configuration, generating the next one and
 * comparing the two. The first failing step ends the plan with its status alone. `decide` needs no
 * store, so the rule can be tested by itself.
 */
#include "plan.h"

#include "config_diff.h"
#include "generate_config/device_reads.h"
#include "generate_config/generate_config.h"

namespace veldra::reconfigctl {

DevicePlan decide(std::string device_id, const storepb::DeviceConfig* current, const storepb::DeviceConfig& next) {
  DevicePlan plan;
  plan.device_id = std::move(device_id);
  // Nothing to compare with, so `changes` stays empty.
  if (current == nullptr) {
    plan.decision = generate_config::decide(false, false);
    return plan;
  }
  ConfigComparison comparison = compare_configs(*current, next);
  plan.decision = generate_config::decide(true, comparison.same);
  if (!comparison.same) plan.changes = std::move(comparison.changes);
  return plan;
}

Task<DevicePlan> plan_device(StoreClient& store, std::string device_id) {
  auto failed = [&](grpc::Status status) {
    DevicePlan plan;
    plan.device_id = device_id;
    plan.status = std::move(status);
    return plan;
  };
  auto read =
      co_await generate_config::read_device_and_current_config(store, device_id, generate_config::KeepCurrent::record);
  if (!read.ok()) co_return failed(read.status());
  generate_config::PlanScriptFiles files;
  auto generated = co_await generate_config::generate_config(store, files, read->device);
  if (!generated.ok()) co_return failed(generated.status());

  DevicePlan plan = decide(device_id, read->has_current ? &read->current : nullptr, *generated);
  // Copied last because `decide` builds a fresh plan; a failed generation has already returned
  // above, so its plan lists no uploads.
  for (const auto& upload : files.uploads()) plan.uploads.push_back({upload.filename, upload.size});
  co_return plan;
}

}  // namespace veldra::reconfigctl
