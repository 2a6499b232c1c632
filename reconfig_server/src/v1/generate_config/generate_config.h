#pragma once
#include <grpcpp/grpcpp.h>

#include "status_or.h"
#include "store_client.h"
#include "task.h"
#include "v1/server.h"

namespace veldra::v1::generate_config {

// Everything one generation reads and builds; lives for one call.
struct Generation {
  const DeviceReconfigGrpcServerV1& server;
  const storepb::Device& device;
  const grpc::ServerContextBase* incoming_call;  // may be null
  StoreClient store;
  storepb::DeviceConfig config;
};

// The complete configuration that `device` should run, or the status of the first failed store call.
Task<StatusOr<storepb::DeviceConfig>> generate_config(const DeviceReconfigGrpcServerV1& server,
                                                      const storepb::Device& device,
                                                      const grpc::ServerContextBase* incoming_call = nullptr);

// The lambda stage: selected lambdas, their trigger types and their script files.
Task<grpc::Status> add_lambdas_and_trigger_types(Generation& generation);

// INTERNAL status for a store answer that succeeded without the record a step needs.
grpc::Status missing_record(std::string_view method, std::string_view field, std::string_view id);

}  // namespace veldra::v1::generate_config
