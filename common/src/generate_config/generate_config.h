#pragma once
// Configuration generation: everything a device should run, read from the store. Shared by the
// service (which then stores the result) and reconfigctl's plan (which only compares it).
#include <grpcpp/grpcpp.h>

#include "generate_config/script_files.h"
#include "runtime/status_or.h"
#include "runtime/task.h"
#include "store/store_client.h"

namespace veldra::generate_config {

// Everything one generation reads and builds; lives for one call.
struct Generation {
  const storepb::Device& device;
  StoreClient& store;
  ScriptFiles& files;
  storepb::DeviceConfig config;
};

// The complete configuration that `device` should run, or the status of the first failed store call.
// `store` is the caller's client; `files` decides what becomes of script files the store lacks.
Task<StatusOr<storepb::DeviceConfig>> generate_config(StoreClient& store, ScriptFiles& files,
                                                      const storepb::Device& device);

// The lambda stage: selected lambdas, their trigger types and their script files.
Task<grpc::Status> add_lambdas_and_trigger_types(Generation& generation);

}  // namespace veldra::generate_config
