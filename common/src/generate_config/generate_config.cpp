#include "generate_config/generate_config.h"

#include "generate_config/rules.h"

namespace veldra::generate_config {

namespace {

Task<grpc::Status> add_hat_type(Generation& g) {
  // Having no hat is a normal case and adds nothing, while a hat id the store cannot resolve is an
  // error.
  if (!g.device.has_hat_id()) co_return grpc::Status::OK;
  storepb::FindHatRequest request;
  request.set_id(g.device.hat_id());
  auto found = co_await g.store.find_hat(request);
  if (!found.ok()) co_return found.status();
  if (!found->has_hat()) co_return missing_record("FindHat", "hat", g.device.hat_id());
  if (found->hat().has_hat_type_id()) g.config.set_hat_type_id(found->hat().hat_type_id());
  co_return grpc::Status::OK;
}

Task<grpc::Status> add_fan(Generation& g) {
  if (!g.device.has_fan_profile_id()) co_return grpc::Status::OK;
  storepb::FindFanProfileRequest request;
  request.set_id(g.device.fan_profile_id());
  auto found = co_await g.store.find_fan_profile(request);
  if (!found.ok()) co_return found.status();
  if (!found->has_fan_profile()) co_return missing_record("FindFanProfile", "fan_profile", g.device.fan_profile_id());
  *g.config.mutable_fan() = fan_from_profile(found->fan_profile());
  co_return grpc::Status::OK;
}

Task<grpc::Status> add_service_instances(Generation& g) {
  storepb::FindServiceInstancesRequest request;
  request.mutable_filter()->set_device_id(g.device.id());
  auto found = co_await g.store.find_service_instances(request);
  if (!found.ok()) co_return found.status();
  // Finding no instances is not an error: the loop adds nothing and the stage succeeds.
  for (const auto& instance : found->service_instances()) {
    *g.config.add_service_instances() = service_instance_entry(instance);
  }
  co_return grpc::Status::OK;
}

Task<grpc::Status> add_file_infos(Generation& g) {
  // Works on the config's own list, so the ids looked up below are the ones the finished
  // configuration carries.
  collapse_adjacent_repeats(*g.config.mutable_file_ids());
  if (g.config.file_ids().empty()) co_return grpc::Status::OK;
  auto found = co_await g.files.find_infos(g.store, g.config.file_ids());
  if (!found.ok()) co_return found.status();
  *g.config.mutable_file_infos() = std::move(*found);
  co_return grpc::Status::OK;
}

}  // namespace

Task<StatusOr<storepb::DeviceConfig>> generate_config(StoreClient& store, ScriptFiles& files,
                                                      const storepb::Device& device) {
  // Holds references to the caller's device, store and files, which must therefore stay alive
  // until this task has finished, across every suspension.
  Generation g{device, store, files, {}};

  std::optional<storepb::Chassis> chassis;
  if (device.has_chassis_id()) {
    storepb::FindChassisRequest request;
    request.set_id(device.chassis_id());
    request.set_include_related(false);
    auto found = co_await g.store.find_chassis(request);
    if (!found.ok()) co_return found.status();
    if (!found->has_chassis()) co_return missing_record("FindChassis", "chassis", device.chassis_id());
    chassis = std::move(*found->mutable_chassis());
  }

  // Asked for whatever the device is, so a store without this subscription fails every generation
  // that gets this far.
  storepb::FindSubscriptionRequest find_subscription;
  find_subscription.set_id(METRICS_SUBSCRIPTION_ID);
  auto subscription = co_await g.store.find_subscription(find_subscription);
  if (!subscription.ok()) co_return subscription.status();
  if (!subscription->has_subscription()) {
    co_return missing_record("FindSubscription", "subscription", METRICS_SUBSCRIPTION_ID);
  }

  auto& config = g.config;
  config.set_agent_id(device.agent_id());
  if (chassis) {
    config.set_chassis_id(chassis->id());
    if (chassis->has_chassis_type_id()) config.set_chassis_type_id(chassis->chassis_type_id());
  }
  if (device.has_device_type_id()) config.set_device_type_id(device.device_type_id());
  if (device.has_hat_id()) config.set_hat_id(device.hat_id());
  *config.add_subscriptions() = subscription_entry(subscription->subscription());

  // Order matters: add_file_infos resolves the file ids that the lambda stage appends, so it has
  // to come after it. A stage that adds file ids belongs before the last one.
  for (auto* step : {add_hat_type, add_fan, add_lambdas_and_trigger_types, add_service_instances, add_file_infos}) {
    grpc::Status status = co_await step(g);
    if (!status.ok()) co_return status;
  }
  // A member of a local is not moved implicitly on return; without std::move the whole
  // configuration would be copied.
  co_return std::move(g.config);
}

}  // namespace veldra::generate_config
