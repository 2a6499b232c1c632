#pragma once
#include <grpcpp/grpcpp.h>

#include <string>

#include "runtime/status_or.h"
#include "runtime/task.h"
#include "v1/decision.h"
#include "v1/server.h"

namespace veldra::v1::reconfigure_device {

inline constexpr std::string_view LOG_TARGET = "veldra_reconfig_server_new::v1::reconfigure_device";

// Read the device and its previous configuration, generate, store, decide, notify, answer. On
// success `*decision` (when given) says what was decided. The caller's cancellation reaches the
// store call in progress through `store_calls` (when given) as well as through `context`. A call
// of the service's own server has no `context`: its trace context comes as `trace_context`.
Task<StatusOr<reconfig::v1::ReconfigureDeviceResponse>> handle(const DeviceReconfigGrpcServerV1& server,
                                                               const grpc::CallbackServerContext* context,
                                                               const reconfig::v1::ReconfigureDeviceRequest& request,
                                                               Decision* decision = nullptr,
                                                               store::CancelSlot* store_calls = nullptr,
                                                               const store::Metadata* trace_context = nullptr);

// Publishes the reconfiguration notice. Redis failures are logged (and counted, with `metrics`)
// here and not passed back; the only failure returned is a notice that is not valid UTF-8.
Task<grpc::Status> notify_device_of_reconfig(const RedisClient& redis_client, const std::string& device_id,
                                             const std::string& config_id, NoticeObserver* metrics = nullptr);

}  // namespace veldra::v1::reconfigure_device
