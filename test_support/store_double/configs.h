#pragma once
// Stored configurations: named and digested by their content, as the store does, so storing the
// same content twice finds the first one. Not thread-safe: the caller locks.
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "store_double/fleet.h"
#include "veldra/store/v1/device_config_ops.pb.h"

namespace veldra::store_double {

// MD5 of the configuration's content bytes (store/config_content.h): equal contents, map entries
// in any order and ids aside, give equal digests. 16 raw bytes.
std::string config_digest(const storepb::DeviceConfig& config);

struct StoredConfig {
  storepb::DeviceConfig config;  // with its id set
  std::string hash_md5;          // config_digest(config)
  const std::string& id() const { return config.id(); }
};

class ConfigStore {
 public:
  // A configuration's id is `id_prefix` followed by its digest in lower-case hex.
  explicit ConfigStore(std::string id_prefix) : id_prefix_(std::move(id_prefix)) {}

  std::string id_of(const storepb::DeviceConfig& config) const;
  // Keeps `config` under its content's id unless that id is kept already; answers the kept one.
  const StoredConfig& create_or_find(const storepb::DeviceConfig& config);
  const StoredConfig* find(const std::string& id) const { return configs_.find(id); }
  // In the order first stored.
  const std::vector<StoredConfig>& all() const { return configs_.all(); }

  grpc::Status find_device_config(const storepb::FindDeviceConfigRequest& request,
                                  storepb::FindDeviceConfigResponse* response) const;
  grpc::Status create_or_find_device_config(const storepb::CreateOrFindDeviceConfigRequest& request,
                                            storepb::CreateOrFindDeviceConfigResponse* response);

 private:
  std::string id_prefix_;
  RecordList<StoredConfig> configs_;
};

}  // namespace veldra::store_double
