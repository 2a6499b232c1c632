#pragma once
// The pure rules of configuration generation: no I/O, table-tested.
#include <string>
#include <vector>

#include "veldra/store/v1/device.pb.h"
#include "veldra/store/v1/device_config.pb.h"
#include "veldra/store/v1/fan_profile.pb.h"
#include "veldra/store/v1/lambda.pb.h"
#include "veldra/store/v1/service_instance.pb.h"
#include "veldra/store/v1/subscription.pb.h"

namespace veldra::generate_config {

namespace storepb = ::veldra::store::v1;

// Identifier of the metrics subscription that every device receives.
inline constexpr const char* METRICS_SUBSCRIPTION_ID = "c1l3s8en8s3p9tqkiotg";

// Whether `lambda` is placed on `device`, by its `run_at`.
bool should_deploy_lambda_to_device(const storepb::Lambda& lambda, const storepb::Device& device);

// The fan scheme for a profile's type number; numbers outside the table mean off.
storepb::DeviceConfig::FanScheme fan_scheme_for(int fan_profile_type);

// The device's fan settings made from its fan profile.
storepb::DeviceConfig::Fan fan_from_profile(const storepb::FanProfile& profile);

storepb::DeviceConfig::Subscription subscription_entry(const storepb::Subscription& subscription);

storepb::DeviceConfig::ServiceInstance service_instance_entry(const storepb::ServiceInstance& instance);

// Drops every element equal to the one right before it: [a, a, b, a] -> [a, b, a].
template <class Container>
void collapse_adjacent_repeats(Container& items) {
  auto out = items.begin();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (out != items.begin() && *it == *(out - 1)) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  items.erase(out, items.end());
}

// Distinct values in order of first occurrence.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& values);

}  // namespace veldra::generate_config
