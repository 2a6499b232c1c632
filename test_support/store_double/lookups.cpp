/*
 * Answers reads by copying records out of a fleet into protobuf responses, so a response does not
 * point back into the fleet. Single-record reads go through copy_record, which yields NOT_FOUND
 * for an unknown id. Lambda and service instance lists go through list_matching, while file
 * lookups walk the stored files and answer only their FileInfo. The matches overloads treat each
 * set field they test as one more condition and skip unset ones. A list with no match still
 * answers OK.
 */
#include "store_double/lookups.h"

#include <google/protobuf/util/field_mask_util.h>

#include <algorithm>

namespace veldra::store_double {
namespace {

using google::protobuf::util::FieldMaskUtil;

bool contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A single-record lookup: copies the record into the answer or says which one is missing.
template <class Record>
grpc::Status copy_record(const RecordList<Record>& list, std::string_view kind, const std::string& id, Record* out) {
  // Callers pass a mutable_ accessor as `out`, which creates the record field before the search,
  // so after NOT_FOUND the response holds an empty record and the status alone tells of the miss.
  const Record* record = list.find(id);
  if (record == nullptr) return not_found(kind, id);
  *out = *record;
  return grpc::Status::OK;
}

bool matches(const storepb::ServiceInstanceFilter& f, const storepb::ServiceInstance& s) {
  if (f.has_device_id() && !contains(s.device_ids(), f.device_id())) return false;
  if (f.has_service_id() && s.service_id() != f.service_id()) return false;
  if (f.has_plan_id() && s.plan_id() != f.plan_id()) return false;
  if (f.has_owner_account_id() && s.owner_account_id() != f.owner_account_id()) return false;
  if (f.has_created_by_account_id() && s.created_by_account_id() != f.created_by_account_id()) return false;
  // Deletion is read from the presence of deleted_at: deleted = false keeps only instances without
  // it, deleted = true only those with it, and an unset field keeps both.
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
    // The account or one of the teams is enough. An unset string reads as empty, so the has_
    // checks keep a lambda without an owner from matching an empty account id in the filter.
    const bool by_account = l.has_owner_account_id() && l.owner_account_id() == owners.account_id();
    const bool by_team = l.has_owner_team_id() && contains(owners.team_ids(), l.owner_team_id());
    if (!by_account && !by_team) return false;
  }
  return true;
}

bool matches(const storepb::FileInfoFilter& f, const StoredFile& file) {
  if (f.has_filename() && file.info.filename() != f.filename()) return false;
  if (f.has_hash() && file.hash_md5 != f.hash()) return false;
  // Compares the real byte count: a file of 2 bytes described with size 99 matches length 2 and
  // not 99.
  if (f.has_length() && static_cast<uint32_t>(file.contents.size()) != f.length()) return false;
  return true;
}

// The records of `list` that pass `keep`, each trimmed to `mask` (an empty mask keeps all fields).
template <class Record, class Keep, class Add>
void list_matching(const RecordList<Record>& list, const google::protobuf::FieldMask& mask, Keep keep, Add add) {
  for (const auto& record : list.all()) {
    if (!keep(record)) continue;
    // The slot is added only after the record passes, so a rejected record leaves no empty entry
    // in the answer.
    Record* answered = add();
    *answered = record;
    // Trimming works on the copy, so the fleet's record keeps its fields. Filtering came first and
    // may have used fields that the mask removes.
    if (mask.paths_size() > 0) FieldMaskUtil::TrimMessage(mask, answered);
  }
}

}  // namespace

grpc::Status not_found(std::string_view kind, const std::string& id) {
  return {grpc::StatusCode::NOT_FOUND, std::string(kind) + " \"" + id + "\" not found"};
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindDeviceRequest& request,
                    storepb::FindDeviceResponse* response) {
  grpc::Status status = copy_record(fleet.devices, "device", request.id(), response->mutable_device());
  if (!status.ok() || !request.include_related()) return status;
  // Relations are resolved from the copy just placed in the response. An id that names no record
  // in the fleet is left out without an error.
  const storepb::Device& device = response->device();
  auto* relations = response->mutable_relations();
  if (const auto* chassis = device.has_chassis_id() ? fleet.chassis.find(device.chassis_id()) : nullptr) {
    *relations->add_chasses() = *chassis;
  }
  if (const auto* hat = device.has_hat_id() ? fleet.hats.find(device.hat_id()) : nullptr) {
    *relations->add_hats() = *hat;
  }
  return status;
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindChassisRequest& request,
                    storepb::FindChassisResponse* response) {
  grpc::Status status = copy_record(fleet.chassis, "chassis", request.id(), response->mutable_chassis());
  if (!status.ok() || !request.include_related()) return status;
  auto* relations = response->mutable_relations();
  for (const auto& device : fleet.devices.all()) {
    if (device.has_chassis_id() && device.chassis_id() == request.id()) *relations->add_devices() = device;
  }
  // Children come in the order the chassis lists them, one level down only; ids the fleet does not
  // hold are skipped.
  for (const auto& child_id : response->chassis().child_chassis_ids()) {
    if (const auto* child = fleet.chassis.find(child_id)) *relations->add_chasses() = *child;
  }
  return status;
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindHatRequest& request, storepb::FindHatResponse* response) {
  return copy_record(fleet.hats, "hat", request.id(), response->mutable_hat());
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindFanProfileRequest& request,
                    storepb::FindFanProfileResponse* response) {
  return copy_record(fleet.fan_profiles, "fan profile", request.id(), response->mutable_fan_profile());
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindSubscriptionRequest& request,
                    storepb::FindSubscriptionResponse* response) {
  return copy_record(fleet.subscriptions, "subscription", request.id(), response->mutable_subscription());
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindLambdaTriggerTypeRequest& request,
                    storepb::FindLambdaTriggerTypeResponse* response) {
  return copy_record(fleet.lambda_trigger_types, "lambda trigger type", request.id(),
                     response->mutable_lambda_trigger_type());
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindLambdasRequest& request,
                    storepb::FindLambdasResponse* response) {
  list_matching(
      fleet.lambdas, request.field_mask(),
      [&](const storepb::Lambda& lambda) { return !request.has_filter() || matches(request.filter(), lambda); },
      [&] { return response->add_lambdas(); });
  return grpc::Status::OK;
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindServiceInstancesRequest& request,
                    storepb::FindServiceInstancesResponse* response) {
  // Refused before a record is added, so an unsupported filter cannot pass for an empty or
  // unfiltered result. An absent filter reads as the default one, with no field set, and matches
  // every instance.
  if (request.filter().has_service_tag()) {
    return {grpc::StatusCode::UNIMPLEMENTED, "this store does not match service instances by service_tag"};
  }
  list_matching(
      fleet.service_instances, request.field_mask(),
      [&](const storepb::ServiceInstance& instance) { return matches(request.filter(), instance); },
      [&] { return response->add_service_instances(); });
  return grpc::Status::OK;
}

grpc::Status lookup(const Fleet& fleet, const storepb::FindFileInfosRequest& request,
                    storepb::FindFileInfosResponse* response) {
  const auto& filter = request.filter();
  if (filter.ids_size() > 0) {
    // Walking the ids, not the files, gives the asked order and the repeats: c, unknown, a, c is
    // answered as c, a, c.
    for (const auto& id : filter.ids()) {
      const StoredFile* file = fleet.files.find(id);
      if (file != nullptr && matches(filter, *file)) *response->add_file_infos() = file->info;
    }
    return grpc::Status::OK;
  }
  for (const auto& file : fleet.files.all()) {
    if (matches(filter, file)) *response->add_file_infos() = file.info;
  }
  return grpc::Status::OK;
}

const StoredFile* find_same_file(const Fleet& fleet, const std::string& filename, const std::string& hash_md5,
                                 uint32_t length) {
  // Uses the same matching as the file lookup, so both agree on which files are equal.
  storepb::FileInfoFilter same;
  same.set_filename(filename);
  same.set_hash(hash_md5);
  same.set_length(length);
  for (const auto& kept : fleet.files.all()) {
    // The pointer leads into the fleet's vector, so a later add or put can invalidate it.
    if (matches(same, kept)) return &kept;
  }
  return nullptr;
}

}  // namespace veldra::store_double
