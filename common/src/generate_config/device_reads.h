#pragma once
// The reads that open every reconfiguration, real or planned: the device record, then the
// configuration it points to.
#include <optional>
#include <string>

#include "runtime/status_or.h"
#include "runtime/task.h"
#include "store/store_client.h"

namespace veldra::generate_config {

struct DeviceAndCurrentConfig {
  storepb::Device device;
  // Whether the device names a configuration and the store answered it with a record; without
  // one the next configuration is the device's initial one.
  bool has_current = false;
  storepb::DeviceConfig current;  // when has_current and asked for with KeepCurrent::record
  std::string current_digest;     // the store's hash_md5 of that answer (empty when not asked)
};

// The service decides by digest alone and does not hold the record through the generation.
enum class KeepCurrent { digest_only, record };

// FindDevice (without related records), then FindDeviceConfig of its config_id when it has one
// (even an empty one). The status of the first failed call, or INTERNAL when the store answers
// without the device.
Task<StatusOr<DeviceAndCurrentConfig>> read_device_and_current_config(StoreClient& store, const std::string& device_id,
                                                                      KeepCurrent keep);

}  // namespace veldra::generate_config
