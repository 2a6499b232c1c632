#pragma once
#include <grpcpp/grpcpp.h>

#include "status_or.h"
#include "store_client.h"
#include "task.h"
#include "v1/server.h"

namespace veldra::v1::generate_config {

// Everything one generation reads and builds; lives for one call.
struct Generation {
  const storepb::Device& device;
  StoreClient& store;
  storepb::DeviceConfig config;
};

// The complete configuration that `device` should run, or the status of the first failed store call.
// `store` is the calling handler's client (bound to its incoming call).
Task<StatusOr<storepb::DeviceConfig>> generate_config(StoreClient& store, const storepb::Device& device);

// The lambda stage: selected lambdas, their trigger types and their script files.
Task<grpc::Status> add_lambdas_and_trigger_types(Generation& generation);

}  // namespace veldra::v1::generate_config
