#pragma once
// The development store's behaviour without the network: each method answers one store call
// from the in-memory fleet with the store double's lookups (test_support/store_double/). Its own
// are the uploads, the configuration a device agent applies, and replacing the fixture.
// Thread-safe: lookups share a lock, changes take it alone.
#include <grpcpp/support/status.h>

#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "store_double/configs.h"
#include "store_double/fleet.h"
#include "store_double/lookups.h"

namespace veldra::dev_store {

namespace storepb = ::veldra::store::v1;
using store_double::config_digest;
using store_double::Fleet;
using store_double::RecordList;
using store_double::StoredFile;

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
  // A filter naming no ids, filename, hash or length is refused rather than answered with every file.
  grpc::Status find_file_infos(const storepb::FindFileInfosRequest& request,
                               storepb::FindFileInfosResponse* response) const;
  grpc::Status find_lambdas(const storepb::FindLambdasRequest& request, storepb::FindLambdasResponse* response) const;
  grpc::Status find_lambda_trigger_type(const storepb::FindLambdaTriggerTypeRequest& request,
                                        storepb::FindLambdaTriggerTypeResponse* response) const;

  // Keeps an uploaded file. `declared` is the upload's file_info (nullptr when none was sent).
  // An upload with the name and bytes of a file already kept answers that file, so that
  // generations racing to upload the same script end up naming one file.
  grpc::Status store_upload(const storepb::FileInfo* declared, const std::string& contents, storepb::FileInfo* stored);

  // What a device agent does once it has applied a configuration: the device now names it.
  grpc::Status apply_config(const std::string& device_id, const std::string& config_id);

  // Replaces the fixture records. Kept: stored configurations, uploaded files, and the
  // configuration each device was on when the new fixture names none for it.
  void replace_fleet(Fleet fleet);

 private:
  // The store double's lookup of the fleet, under the shared lock.
  template <class Request, class Response>
  grpc::Status read(const Request& request, Response* response) const {
    std::shared_lock lock(mutex_);
    return store_double::lookup(fleet_, request, response);
  }

  mutable std::shared_mutex mutex_;
  Fleet fleet_;
  // Ids are the content digest in hex, with no prefix.
  store_double::ConfigStore configs_{""};
  std::unordered_set<std::string> uploaded_ids_;
  uint64_t uploads_ = 0;
};

}  // namespace veldra::dev_store
