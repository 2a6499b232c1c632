#pragma once
// How one device configuration differs from another, field by field, ignoring `id`.
#include <string>
#include <vector>

#include "veldra/store/v1/device_config.pb.h"

namespace veldra::reconfigctl {

struct ConfigComparison {
  // Equal apart from `id`, repeated fields in order: the store then gives both the same digest
  // (it digests the deterministic encoding without the id), so the service would not reconfigure.
  bool same = false;
  // One line per changed path, e.g. `fan.thresholds[2].speed_pct: 80 -> 95`,
  // `lambdas[+] usage-report (...)`, `service_instances[-] svc-7`. Elements of set-like
  // repeated fields (lambdas, trigger types, service instances, subscriptions, endpoints, file
  // infos, file ids) are matched by id; a change of their order is one line of its own,
  // `lambdas: order changed (a, b -> b, a)`.
  std::vector<std::string> changes;
};

ConfigComparison compare_configs(const store::v1::DeviceConfig& before, const store::v1::DeviceConfig& after);

}  // namespace veldra::reconfigctl
