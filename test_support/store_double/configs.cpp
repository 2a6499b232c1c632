/*
 * Derives a configuration's id from its digest and keeps one record per id. Both the RPC-shaped
 * methods and direct callers go through the same find and create_or_find, so they agree on ids.
 */
#include "store_double/configs.h"

#include "store/config_content.h"
#include "store_double/lookups.h"
#include "text/hex.h"
#include "text/md5.h"

namespace veldra::store_double {

std::string config_digest(const storepb::DeviceConfig& config) { return md5_digest(config_content_bytes(config)); }

std::string ConfigStore::id_of(const storepb::DeviceConfig& config) const {
  return id_prefix_ + to_hex(config_digest(config));
}

const StoredConfig& ConfigStore::create_or_find(const storepb::DeviceConfig& config) {
  StoredConfig stored{config, config_digest(config)};
  // Any id the caller sent is overwritten here, so the kept record's id follows from its content.
  stored.config.set_id(id_prefix_ + to_hex(stored.hash_md5));
  if (const StoredConfig* kept = configs_.find(stored.id())) return *kept;
  // Copied before the move, which leaves stored unusable; the returned reference must point at the
  // record in the list, not at this local.
  const std::string id = stored.id();
  configs_.add(std::move(stored));
  return *configs_.find(id);
}

grpc::Status ConfigStore::find_device_config(const storepb::FindDeviceConfigRequest& request,
                                             storepb::FindDeviceConfigResponse* response) const {
  const StoredConfig* stored = find(request.id());
  if (stored == nullptr) return not_found("device config", request.id());
  *response->mutable_device_config() = stored->config;
  response->set_hash_md5(stored->hash_md5);
  return grpc::Status::OK;
}

grpc::Status ConfigStore::create_or_find_device_config(const storepb::CreateOrFindDeviceConfigRequest& request,
                                                       storepb::CreateOrFindDeviceConfigResponse* response) {
  const StoredConfig& stored = create_or_find(request.device_config());
  *response->mutable_device_config() = stored.config;
  response->set_hash_md5(stored.hash_md5);
  return grpc::Status::OK;
}

}  // namespace veldra::store_double
