#pragma once
// What reconfiguring a device would do, found without writing anything: the service's own
// reads and generation (with script files that the store lacks noted, not uploaded), compared
// with the configuration the device is on.
#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generate_config/decision.h"
#include "runtime/task.h"
#include "store/store_client.h"

namespace veldra::reconfigctl {

// `changed` is what a reconfiguration would change; `plan` says "would change".
using generate_config::Decision;

struct PlannedUpload {
  std::string filename;
  uint32_t size = 0;
};

struct DevicePlan {
  std::string device_id;
  grpc::Status status;  // when not OK, nothing else is set
  Decision decision = Decision::initial;
  std::vector<PlannedUpload> uploads;  // in the order a reconfiguration would upload them
  std::vector<std::string> changes;    // for changed: the changed paths
};

// The decision on a generated configuration, as the service would take it: no current
// configuration means initial; otherwise equal contents (apart from id) mean unchanged.
DevicePlan decide(std::string device_id, const storepb::DeviceConfig* current, const storepb::DeviceConfig& next);

// FindDevice, FindDeviceConfig and the generation's reads, in the service's order; never a write.
Task<DevicePlan> plan_device(StoreClient& store, std::string device_id);

}  // namespace veldra::reconfigctl
