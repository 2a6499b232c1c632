/*
 * Decides which lambdas a device gets and converts stored records into the matching entries of a
 * device configuration. The functions share no state and depend on their arguments alone, so they
 * can be called in any order. Only the fan conversion builds on another function here, taking its
 * scheme from the type lookup.
 */
#include "generate_config/rules.h"

#include <algorithm>
#include <unordered_set>

namespace veldra::generate_config {

bool should_deploy_lambda_to_device(const storepb::Lambda& lambda, const storepb::Device& device) {
  if (!lambda.has_run_at()) return false;
  const auto& run_at = lambda.run_at();
  switch (run_at.run_at_case()) {
    case storepb::LambdaRunAt::kControlPlane:
      return false;
    case storepb::LambdaRunAt::kDeviceId:
      return run_at.device_id() == device.id();
    // The device must carry each listed tag: tags [a, b] match a device with [a, b, c] but not one
    // with [a, c]. With the flag set and an empty list, all_of is true and every device matches.
    case storepb::LambdaRunAt::kDevicesWithTagIds: {
      if (!run_at.devices_with_tag_ids()) return false;
      const auto& device_tags = device.tag_ids();
      return std::all_of(run_at.tag_ids().begin(), run_at.tag_ids().end(), [&](const std::string& tag) {
        return std::find(device_tags.begin(), device_tags.end(), tag) != device_tags.end();
      });
    }
    case storepb::LambdaRunAt::kAllDevices:
      return run_at.all_devices();
    case storepb::LambdaRunAt::RUN_AT_NOT_SET:
      return false;
  }
  // Reached only by a case value that the switch does not list.
  return false;
}

storepb::DeviceConfig::FanScheme fan_scheme_for(int fan_profile_type) {
  switch (fan_profile_type) {
    case storepb::FP_Unknown:
    case storepb::FP_Off:
      return storepb::DeviceConfig::FS_Off;
    case storepb::FP_On:
      return storepb::DeviceConfig::FS_On;
    case storepb::FP_Thresholds:
      return storepb::DeviceConfig::FS_Thresholds;
    case storepb::FP_Interpolate:
      return storepb::DeviceConfig::FS_Interpolate;
    // A type number without a label of its own lands here, so the fan still gets a defined scheme.
    default:
      return storepb::DeviceConfig::FS_Off;
  }
}

storepb::DeviceConfig::Fan fan_from_profile(const storepb::FanProfile& profile) {
  storepb::DeviceConfig::Fan fan;
  fan.set_scheme(fan_scheme_for(profile.type()));
  // Thresholds are copied in profile order whatever the scheme, so even a fan that is off keeps
  // them.
  for (const auto& threshold : profile.thresholds()) {
    auto* out = fan.add_thresholds();
    out->set_temp_c(threshold.temp_c());
    out->set_speed_pct(threshold.speed_pct());
  }
  return fan;
}

storepb::DeviceConfig::Subscription subscription_entry(const storepb::Subscription& subscription) {
  storepb::DeviceConfig::Subscription entry;
  entry.set_id(subscription.id());
  entry.set_metric_family_regex(subscription.metric_family_regex());
  entry.set_capture_interval_ms(subscription.capture_interval_millis());
  return entry;
}

storepb::DeviceConfig::ServiceInstance service_instance_entry(const storepb::ServiceInstance& instance) {
  storepb::DeviceConfig::ServiceInstance entry;
  entry.set_service_id(instance.service_id());
  entry.set_plan_id(instance.plan_id());
  entry.mutable_metadata()->insert(instance.metadata().begin(), instance.metadata().end());
  entry.set_id(instance.id());
  // An unset URL stays unset in the entry and does not turn into an empty one.
  if (instance.has_dashboard_url()) entry.set_dashboard_url(instance.dashboard_url());
  return entry;
}

std::vector<std::string> distinct_in_order(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& value : values) {
    // insert reports true only for a value not seen before: [b, a, b] gives [b, a].
    if (seen.insert(value).second) out.push_back(value);
  }
  return out;
}

}  // namespace veldra::generate_config
