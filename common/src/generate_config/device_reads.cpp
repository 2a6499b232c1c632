#include "generate_config/device_reads.h"

namespace veldra::generate_config {

Task<StatusOr<DeviceAndCurrentConfig>> read_device_and_current_config(StoreClient& store, const std::string& device_id,
                                                                      KeepCurrent keep) {
  DeviceAndCurrentConfig read;
  storepb::FindDeviceRequest find_device;
  find_device.set_id(device_id);
  find_device.set_include_related(false);
  auto found_device = co_await store.find_device(find_device);
  if (!found_device.ok()) co_return found_device.status();
  if (!found_device->has_device()) co_return missing_record("FindDevice", "device", device_id);
  read.device = std::move(*found_device->mutable_device());

  if (read.device.has_config_id()) {
    storepb::FindDeviceConfigRequest find_config;
    find_config.set_id(read.device.config_id());
    if (keep == KeepCurrent::record) {
      auto current = co_await store.find_device_config(find_config);
      if (!current.ok()) co_return current.status();
      // An answer without a record is no error here, unlike a missing device: has_current becomes
      // false and the digest is still taken.
      read.has_current = current->has_device_config();
      if (read.has_current) read.current = std::move(*current->mutable_device_config());
      read.current_digest = std::move(*current->mutable_hash_md5());
    } else {
      // Fills the same presence flag and digest without the record, so current stays default and
      // must not be read.
      auto current = co_await store.find_device_config_digest(find_config);
      if (!current.ok()) co_return current.status();
      read.has_current = current->has_config;
      read.current_digest = std::move(current->hash_md5);
    }
  }
  co_return read;
}

}  // namespace veldra::generate_config
