#pragma once
#include <grpcpp/grpcpp.h>

#include <memory>

#include "redis_client.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"

namespace veldra::v1 {

// The one service object, shared read-only by every call for the life of the process.
struct DeviceReconfigGrpcServerV1 {
  std::shared_ptr<grpc::Channel> store_channel;
  RedisClient redis_client;
};

// The `Reconfig` service on gRPC's callback API: each call runs as its own coroutine.
class ReconfigService final : public reconfig::v1::Reconfig::CallbackService {
 public:
  explicit ReconfigService(std::shared_ptr<const DeviceReconfigGrpcServerV1> server) : server_(std::move(server)) {}

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const reconfig::v1::NoopRequest* request,
                                 reconfig::v1::NoopResponse* response) override;
  grpc::ServerUnaryReactor* ReconfigureDevice(grpc::CallbackServerContext* context,
                                              const reconfig::v1::ReconfigureDeviceRequest* request,
                                              reconfig::v1::ReconfigureDeviceResponse* response) override;

 private:
  std::shared_ptr<const DeviceReconfigGrpcServerV1> server_;
};

}  // namespace veldra::v1
