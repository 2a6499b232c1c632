#pragma once
// The store's read methods answered from a fleet: what every store double says to a lookup.
// The caller holds whatever lock guards `fleet`.
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "store_double/fleet.h"
#include "veldra/store/v1/chassis_ops.pb.h"
#include "veldra/store/v1/device_ops.pb.h"
#include "veldra/store/v1/fan_profile_ops.pb.h"
#include "veldra/store/v1/file_info_ops.pb.h"
#include "veldra/store/v1/hat_ops.pb.h"
#include "veldra/store/v1/lambda_ops.pb.h"
#include "veldra/store/v1/lambda_trigger_type_ops.pb.h"
#include "veldra/store/v1/service_instance_ops.pb.h"
#include "veldra/store/v1/subscription_ops.pb.h"

namespace veldra::store_double {

// The store's answer for a record it does not hold: `kind "id" not found`.
grpc::Status not_found(std::string_view kind, const std::string& id);

// lookup(fleet, request, response): the store's answer to one read, for each read method.
// Single records; with include_related, a device brings its chassis and hat, a chassis the
// devices in it and its child chassis.
grpc::Status lookup(const Fleet& fleet, const storepb::FindDeviceRequest& request,
                    storepb::FindDeviceResponse* response);
grpc::Status lookup(const Fleet& fleet, const storepb::FindChassisRequest& request,
                    storepb::FindChassisResponse* response);
grpc::Status lookup(const Fleet& fleet, const storepb::FindHatRequest& request, storepb::FindHatResponse* response);
grpc::Status lookup(const Fleet& fleet, const storepb::FindFanProfileRequest& request,
                    storepb::FindFanProfileResponse* response);
grpc::Status lookup(const Fleet& fleet, const storepb::FindSubscriptionRequest& request,
                    storepb::FindSubscriptionResponse* response);
grpc::Status lookup(const Fleet& fleet, const storepb::FindLambdaTriggerTypeRequest& request,
                    storepb::FindLambdaTriggerTypeResponse* response);
// Lists, in fleet order, filtered and then trimmed to the request's field mask. Service
// instances are not matched by service_tag: UNIMPLEMENTED.
grpc::Status lookup(const Fleet& fleet, const storepb::FindLambdasRequest& request,
                    storepb::FindLambdasResponse* response);
grpc::Status lookup(const Fleet& fleet, const storepb::FindServiceInstancesRequest& request,
                    storepb::FindServiceInstancesResponse* response);
// With ids: those files in the order asked, repeats answered again, unknown ids left out.
// Otherwise every file whose filename, MD5 of its bytes and byte length match the ones the
// filter names (an empty filter matches every file). Either way the other fields must match.
grpc::Status lookup(const Fleet& fleet, const storepb::FindFileInfosRequest& request,
                    storepb::FindFileInfosResponse* response);

// The first stored file with this filename, digest and length; nullptr when none.
const StoredFile* find_same_file(const Fleet& fleet, const std::string& filename, const std::string& hash_md5,
                                 uint32_t length);

}  // namespace veldra::store_double
