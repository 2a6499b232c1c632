#pragma once
// The development store's behaviour without the network: each method answers one store call
// from the in-memory fleet. Thread-safe: lookups share a lock, changes take it alone.
#include <grpcpp/support/status.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "fleet.h"
#include "veldra/store/v1/chassis_ops.pb.h"
#include "veldra/store/v1/device_config_ops.pb.h"
#include "veldra/store/v1/device_ops.pb.h"
#include "veldra/store/v1/fan_profile_ops.pb.h"
#include "veldra/store/v1/file_info_ops.pb.h"
#include "veldra/store/v1/hat_ops.pb.h"
#include "veldra/store/v1/lambda_ops.pb.h"
#include "veldra/store/v1/lambda_trigger_type_ops.pb.h"
#include "veldra/store/v1/service_instance_ops.pb.h"
#include "veldra/store/v1/subscription_ops.pb.h"

namespace veldra::dev_store {

// MD5 of the deterministic encoding of `config` with its `id` cleared: equal contents (map
// entries in any order) give equal digests. 16 raw bytes.
std::string config_digest(const storepb::DeviceConfig& config);

class DevStore {
 public:
  explicit DevStore(Fleet fleet);

  grpc::Status find_device(const storepb::FindDeviceRequest& request, storepb::FindDeviceResponse* response) const;
  grpc::Status find_device_config(const storepb::FindDeviceConfigRequest& request,
                                  storepb::FindDeviceConfigResponse* response) const;
  grpc::Status create_or_find_device_config(const storepb::CreateOrFindDeviceConfigRequest& request,
                                            storepb::CreateOrFindDeviceConfigResponse* response);
  grpc::Status find_chassis(const storepb::FindChassisRequest& request, storepb::FindChassisResponse* response) const;
  grpc::Status find_hat(const storepb::FindHatRequest& request, storepb::FindHatResponse* response) const;
  grpc::Status find_fan_profile(const storepb::FindFanProfileRequest& request,
                                storepb::FindFanProfileResponse* response) const;
  grpc::Status find_subscription(const storepb::FindSubscriptionRequest& request,
                                 storepb::FindSubscriptionResponse* response) const;
  grpc::Status find_service_instances(const storepb::FindServiceInstancesRequest& request,
                                      storepb::FindServiceInstancesResponse* response) const;
  grpc::Status find_file_infos(const storepb::FindFileInfosRequest& request,
                               storepb::FindFileInfosResponse* response) const;
  grpc::Status find_lambdas(const storepb::FindLambdasRequest& request, storepb::FindLambdasResponse* response) const;
  grpc::Status find_lambda_trigger_type(const storepb::FindLambdaTriggerTypeRequest& request,
                                        storepb::FindLambdaTriggerTypeResponse* response) const;

  // Keeps an uploaded file. `declared` is the upload's file_info (nullptr when none was sent).
  // An upload with the name and bytes of a file already kept answers that file, so that
  // generations racing to upload the same script end up naming one file.
  grpc::Status store_upload(const storepb::FileInfo* declared, const std::string& contents,
                            storepb::FileInfo* stored);

  // What a device agent does once it has applied a configuration: the device now names it.
  grpc::Status apply_config(const std::string& device_id, const std::string& config_id);

  // Replaces the fixture records. Kept: stored configurations, uploaded files, and the
  // configuration each device was on when the new fixture names none for it.
  void replace_fleet(Fleet fleet);

 private:
  struct StoredConfig {
    storepb::DeviceConfig config;  // with its id set
    std::string hash_md5;
  };

  mutable std::shared_mutex mutex_;
  Fleet fleet_;
  std::map<std::string, StoredConfig> configs_;
  std::unordered_set<std::string> uploaded_ids_;
  uint64_t uploads_ = 0;
};

}  // namespace veldra::dev_store
