/*
 * Answers store calls from two in-memory collections: fleet_ for the fixture records and uploads,
 * and configs_ for device configurations. Most lookups go through the read helper, which takes the
 * lock itself. The mutex is not recursive, so a method that already holds it must not call read or
 * another locking method. One mutex covers both collections because apply_config checks one before
 * changing the other.
 */
#include "dev_store.h"

#include <google/protobuf/util/time_util.h>

#include <mutex>

namespace veldra::dev_store {

DevStore::DevStore(Fleet fleet) : fleet_(std::move(fleet)) {}

grpc::Status DevStore::find_device(const storepb::FindDeviceRequest& request,
                                   storepb::FindDeviceResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_chassis(const storepb::FindChassisRequest& request,
                                    storepb::FindChassisResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_hat(const storepb::FindHatRequest& request, storepb::FindHatResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_fan_profile(const storepb::FindFanProfileRequest& request,
                                        storepb::FindFanProfileResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_subscription(const storepb::FindSubscriptionRequest& request,
                                         storepb::FindSubscriptionResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_lambda_trigger_type(const storepb::FindLambdaTriggerTypeRequest& request,
                                                storepb::FindLambdaTriggerTypeResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_lambdas(const storepb::FindLambdasRequest& request,
                                    storepb::FindLambdasResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_service_instances(const storepb::FindServiceInstancesRequest& request,
                                              storepb::FindServiceInstancesResponse* response) const {
  return read(request, response);
}

grpc::Status DevStore::find_file_infos(const storepb::FindFileInfosRequest& request,
                                       storepb::FindFileInfosResponse* response) const {
  const auto& filter = request.filter();
  // Presence is what counts: a filename set to an empty string still passes, while an empty id
  // list does not. A request without a filter reads as a default one and is refused. Only the
  // request is examined, so no lock is needed until read takes it.
  if (filter.ids_size() == 0 && !filter.has_filename() && !filter.has_hash() && !filter.has_length()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "file filter names no ids, filename, hash or length"};
  }
  return read(request, response);
}

grpc::Status DevStore::find_device_config(const storepb::FindDeviceConfigRequest& request,
                                          storepb::FindDeviceConfigResponse* response) const {
  // Configurations live in configs_, not in the fleet, so read cannot serve this lookup.
  std::shared_lock lock(mutex_);
  return configs_.find_device_config(request, response);
}

grpc::Status DevStore::create_or_find_device_config(const storepb::CreateOrFindDeviceConfigRequest& request,
                                                    storepb::CreateOrFindDeviceConfigResponse* response) {
  // Finding and creating happen under one exclusive lock, because the call may add a
  // configuration.
  std::unique_lock lock(mutex_);
  return configs_.create_or_find_device_config(request, response);
}

grpc::Status DevStore::store_upload(const storepb::FileInfo* declared, const std::string& contents,
                                    storepb::FileInfo* stored) {
  if (declared == nullptr) return {grpc::StatusCode::INVALID_ARGUMENT, "upload carries no file_info"};
  if (declared->size() != contents.size()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "file_info.size is " + std::to_string(declared->size()) +
                                                    " but the upload carried " + std::to_string(contents.size()) +
                                                    " bytes"};
  }
  // Only the name and size are taken over; an id or creation time sent by the uploader is dropped,
  // and both are assigned below. The record is prepared before locking so that this work does not
  // hold up other calls.
  storepb::FileInfo info;
  info.set_filename(declared->filename());
  info.set_size(static_cast<uint32_t>(contents.size()));
  StoredFile file = store_double::stored_file(std::move(info), contents);

  std::unique_lock lock(mutex_);
  // The search and the add below share one exclusive lock, so two equal uploads cannot both miss
  // and be kept twice. Name, MD5 and size must all match: the same bytes under another name become
  // a new file.
  if (const StoredFile* kept =
          store_double::find_same_file(fleet_, file.info.filename(), file.hash_md5, file.info.size())) {
    *stored = kept->info;
    return grpc::Status::OK;
  }
  std::string id;
  // A fixture may already use such an id. With uploads_ at 0 and "upload-1" taken, the loop moves
  // on and settles on "upload-2".
  do {
    id = "upload-" + std::to_string(++uploads_);
  } while (fleet_.files.find(id) != nullptr);
  file.info.set_id(id);
  *file.info.mutable_created_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  *stored = file.info;
  // Remembered so that replace_fleet can tell uploads from fixture files and carry them over.
  uploaded_ids_.insert(id);
  fleet_.files.add(std::move(file));
  return grpc::Status::OK;
}

// Both ids are checked before anything changes, so a refused call leaves the device on its former
// configuration. Only a configuration present in configs_ can be applied.
grpc::Status DevStore::apply_config(const std::string& device_id, const std::string& config_id) {
  std::unique_lock lock(mutex_);
  storepb::Device* device = fleet_.devices.find(device_id);
  if (device == nullptr) return store_double::not_found("device", device_id);
  if (configs_.find(config_id) == nullptr) return store_double::not_found("device config", config_id);
  device->set_config_id(config_id);
  return grpc::Status::OK;
}

// Carries state from the old fleet into the new one before swapping them, all under the exclusive
// lock, so readers see either the old fleet or the finished new one. configs_ is not touched, so
// carried-over configuration ids still resolve there if they did before.
void DevStore::replace_fleet(Fleet fleet) {
  std::unique_lock lock(mutex_);
  for (const auto& old_device : fleet_.devices.all()) {
    storepb::Device* device = fleet.devices.find(old_device.id());
    // The new fixture wins where it names a configuration: a device on "a" stays on "a" if the
    // fixture leaves it unset, but moves to "b" if the fixture says "b". Devices absent from the
    // new fixture are dropped.
    if (device != nullptr && !device->has_config_id() && old_device.has_config_id()) {
      device->set_config_id(old_device.config_id());
    }
  }
  for (const auto& id : uploaded_ids_) {
    // A fixture file with the same id takes precedence over the upload. The file is copied while
    // fleet_ still holds it, so this must come before the move below.
    if (const StoredFile* file = fleet_.files.find(id); file != nullptr && fleet.files.find(id) == nullptr) {
      fleet.files.add(*file);
    }
  }
  fleet_ = std::move(fleet);
}

}  // namespace veldra::dev_store
