#include "dev_store.h"

#include <google/protobuf/util/field_mask_util.h>
#include <google/protobuf/util/time_util.h>

#include <mutex>

#include "store/config_content.h"
#include "text/hex.h"
#include "text/md5.h"

namespace veldra::dev_store {
namespace {

using google::protobuf::util::FieldMaskUtil;

grpc::Status not_found(std::string_view kind, const std::string& id) {
  return {grpc::StatusCode::NOT_FOUND, std::string(kind) + " \"" + id + "\" not found"};
}

bool contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

// A single-record lookup: copies the record into the answer or says which one is missing.
template <class Record, class Setter>
grpc::Status lookup(const RecordList<Record>& list, std::string_view kind, const std::string& id, Setter set) {
  const Record* record = list.find(id);
  if (record == nullptr) return not_found(kind, id);
  *set() = *record;
  return grpc::Status::OK;
}

bool matches(const storepb::ServiceInstanceFilter& f, const storepb::ServiceInstance& s) {
  if (f.has_device_id() && !contains(s.device_ids(), f.device_id())) return false;
  if (f.has_service_id() && s.service_id() != f.service_id()) return false;
  if (f.has_plan_id() && s.plan_id() != f.plan_id()) return false;
  if (f.has_owner_account_id() && s.owner_account_id() != f.owner_account_id()) return false;
  if (f.has_created_by_account_id() && s.created_by_account_id() != f.created_by_account_id()) return false;
  if (f.has_deleted() && s.has_deleted_at() != f.deleted()) return false;
  return true;
}

bool matches(const storepb::LambdaFilter& f, const storepb::Lambda& l) {
  if (f.has_name() && l.name() != f.name()) return false;
  if (f.has_trigger_type_id() && l.trigger_type_id() != f.trigger_type_id()) return false;
  if (f.has_service_id() && l.service_id() != f.service_id()) return false;
  if (f.has_owner_team_id() && l.owner_team_id() != f.owner_team_id()) return false;
  if (f.has_owner_account_id() && l.owner_account_id() != f.owner_account_id()) return false;
  if (f.has_owner_account_id_or_one_of_owner_team_ids()) {
    const auto& owners = f.owner_account_id_or_one_of_owner_team_ids();
    const bool by_account = l.has_owner_account_id() && l.owner_account_id() == owners.account_id();
    const bool by_team = l.has_owner_team_id() && contains(owners.team_ids(), l.owner_team_id());
    if (!by_account && !by_team) return false;
  }
  return true;
}

bool matches(const storepb::FileInfoFilter& f, const StoredFile& file) {
  if (f.has_filename() && file.info.filename() != f.filename()) return false;
  if (f.has_hash() && file.hash_md5 != f.hash()) return false;
  if (f.has_length() && file.info.size() != f.length()) return false;
  return true;
}

template <class Message>
void trim(const google::protobuf::FieldMask& mask, Message* message) {
  if (mask.paths_size() > 0) FieldMaskUtil::TrimMessage(mask, message);
}

}  // namespace

std::string config_digest(const storepb::DeviceConfig& config) { return md5_digest(config_content_bytes(config)); }

DevStore::DevStore(Fleet fleet) : fleet_(std::move(fleet)) {}

grpc::Status DevStore::find_device(const storepb::FindDeviceRequest& request,
                                   storepb::FindDeviceResponse* response) const {
  std::shared_lock lock(mutex_);
  grpc::Status status = lookup(fleet_.devices, "device", request.id(), [&] { return response->mutable_device(); });
  if (!status.ok() || !request.include_related()) return status;
  const storepb::Device& device = response->device();
  auto* relations = response->mutable_relations();
  if (const auto* chassis = device.has_chassis_id() ? fleet_.chassis.find(device.chassis_id()) : nullptr) {
    *relations->add_chasses() = *chassis;
  }
  if (const auto* hat = device.has_hat_id() ? fleet_.hats.find(device.hat_id()) : nullptr) {
    *relations->add_hats() = *hat;
  }
  return status;
}

grpc::Status DevStore::find_chassis(const storepb::FindChassisRequest& request,
                                    storepb::FindChassisResponse* response) const {
  std::shared_lock lock(mutex_);
  grpc::Status status = lookup(fleet_.chassis, "chassis", request.id(), [&] { return response->mutable_chassis(); });
  if (!status.ok() || !request.include_related()) return status;
  auto* relations = response->mutable_relations();
  for (const auto& device : fleet_.devices.all()) {
    if (device.has_chassis_id() && device.chassis_id() == request.id()) *relations->add_devices() = device;
  }
  for (const auto& child_id : response->chassis().child_chassis_ids()) {
    if (const auto* child = fleet_.chassis.find(child_id)) *relations->add_chasses() = *child;
  }
  return status;
}

grpc::Status DevStore::find_hat(const storepb::FindHatRequest& request, storepb::FindHatResponse* response) const {
  std::shared_lock lock(mutex_);
  return lookup(fleet_.hats, "hat", request.id(), [&] { return response->mutable_hat(); });
}

grpc::Status DevStore::find_fan_profile(const storepb::FindFanProfileRequest& request,
                                        storepb::FindFanProfileResponse* response) const {
  std::shared_lock lock(mutex_);
  return lookup(fleet_.fan_profiles, "fan profile", request.id(), [&] { return response->mutable_fan_profile(); });
}

grpc::Status DevStore::find_subscription(const storepb::FindSubscriptionRequest& request,
                                         storepb::FindSubscriptionResponse* response) const {
  std::shared_lock lock(mutex_);
  return lookup(fleet_.subscriptions, "subscription", request.id(),
                [&] { return response->mutable_subscription(); });
}

grpc::Status DevStore::find_lambda_trigger_type(const storepb::FindLambdaTriggerTypeRequest& request,
                                                storepb::FindLambdaTriggerTypeResponse* response) const {
  std::shared_lock lock(mutex_);
  return lookup(fleet_.lambda_trigger_types, "lambda trigger type", request.id(),
                [&] { return response->mutable_lambda_trigger_type(); });
}

grpc::Status DevStore::find_lambdas(const storepb::FindLambdasRequest& request,
                                    storepb::FindLambdasResponse* response) const {
  std::shared_lock lock(mutex_);
  for (const auto& lambda : fleet_.lambdas.all()) {
    if (request.has_filter() && !matches(request.filter(), lambda)) continue;
    auto* answered = response->add_lambdas();
    *answered = lambda;
    trim(request.field_mask(), answered);
  }
  return grpc::Status::OK;
}

grpc::Status DevStore::find_service_instances(const storepb::FindServiceInstancesRequest& request,
                                              storepb::FindServiceInstancesResponse* response) const {
  if (request.filter().has_service_tag()) {
    return {grpc::StatusCode::UNIMPLEMENTED, "dev-store does not match service instances by service_tag"};
  }
  std::shared_lock lock(mutex_);
  for (const auto& instance : fleet_.service_instances.all()) {
    if (!matches(request.filter(), instance)) continue;
    auto* answered = response->add_service_instances();
    *answered = instance;
    trim(request.field_mask(), answered);
  }
  return grpc::Status::OK;
}

grpc::Status DevStore::find_file_infos(const storepb::FindFileInfosRequest& request,
                                       storepb::FindFileInfosResponse* response) const {
  const auto& filter = request.filter();
  std::shared_lock lock(mutex_);
  if (filter.ids_size() > 0) {
    // In the order asked, repeats answered again; unknown ids are left out.
    for (const auto& id : filter.ids()) {
      const StoredFile* file = fleet_.files.find(id);
      if (file != nullptr && matches(filter, *file)) *response->add_file_infos() = file->info;
    }
    return grpc::Status::OK;
  }
  if (!filter.has_filename() && !filter.has_hash() && !filter.has_length()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "file filter names no ids, filename, hash or length"};
  }
  for (const auto& file : fleet_.files.all()) {
    if (matches(filter, file)) *response->add_file_infos() = file.info;
  }
  return grpc::Status::OK;
}

grpc::Status DevStore::find_device_config(const storepb::FindDeviceConfigRequest& request,
                                          storepb::FindDeviceConfigResponse* response) const {
  std::shared_lock lock(mutex_);
  auto it = configs_.find(request.id());
  if (it == configs_.end()) return not_found("device config", request.id());
  *response->mutable_device_config() = it->second.config;
  response->set_hash_md5(it->second.hash_md5);
  return grpc::Status::OK;
}

grpc::Status DevStore::create_or_find_device_config(const storepb::CreateOrFindDeviceConfigRequest& request,
                                                    storepb::CreateOrFindDeviceConfigResponse* response) {
  const std::string digest = config_digest(request.device_config());
  // The id is derived from the content, so a kept configuration is found by its own id.
  const std::string id = to_hex(digest);
  std::unique_lock lock(mutex_);
  auto [it, created] = configs_.try_emplace(id);
  if (created) {
    it->second.config = request.device_config();
    it->second.config.set_id(id);
    it->second.hash_md5 = digest;
  }
  *response->mutable_device_config() = it->second.config;
  response->set_hash_md5(it->second.hash_md5);
  return grpc::Status::OK;
}

grpc::Status DevStore::store_upload(const storepb::FileInfo* declared, const std::string& contents,
                                    storepb::FileInfo* stored) {
  if (declared == nullptr) return {grpc::StatusCode::INVALID_ARGUMENT, "upload carries no file_info"};
  if (declared->size() != contents.size()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "file_info.size is " + std::to_string(declared->size()) +
                                                    " but the upload carried " + std::to_string(contents.size()) +
                                                    " bytes"};
  }
  StoredFile file;
  file.hash_md5 = md5_digest(contents);
  file.info.set_filename(declared->filename());
  file.info.set_size(static_cast<uint32_t>(contents.size()));

  std::unique_lock lock(mutex_);
  storepb::FileInfoFilter same;
  same.set_filename(file.info.filename());
  same.set_hash(file.hash_md5);
  same.set_length(file.info.size());
  for (const auto& kept : fleet_.files.all()) {
    if (matches(same, kept)) {
      *stored = kept.info;
      return grpc::Status::OK;
    }
  }
  std::string id;
  do {
    id = "upload-" + std::to_string(++uploads_);
  } while (fleet_.files.find(id) != nullptr);
  file.info.set_id(id);
  *file.info.mutable_created_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  *stored = file.info;
  uploaded_ids_.insert(id);
  fleet_.files.add(std::move(file));
  return grpc::Status::OK;
}

grpc::Status DevStore::apply_config(const std::string& device_id, const std::string& config_id) {
  std::unique_lock lock(mutex_);
  storepb::Device* device = fleet_.devices.find(device_id);
  if (device == nullptr) return not_found("device", device_id);
  if (!configs_.contains(config_id)) return not_found("device config", config_id);
  device->set_config_id(config_id);
  return grpc::Status::OK;
}

void DevStore::replace_fleet(Fleet fleet) {
  std::unique_lock lock(mutex_);
  for (const auto& old_device : fleet_.devices.all()) {
    storepb::Device* device = fleet.devices.find(old_device.id());
    if (device != nullptr && !device->has_config_id() && old_device.has_config_id()) {
      device->set_config_id(old_device.config_id());
    }
  }
  for (const auto& id : uploaded_ids_) {
    if (const StoredFile* file = fleet_.files.find(id); file != nullptr && fleet.files.find(id) == nullptr) {
      fleet.files.add(*file);
    }
  }
  fleet_ = std::move(fleet);
}

}  // namespace veldra::dev_store
