#pragma once
#include <grpcpp/grpcpp.h>

#include <memory>

#include "fifo_limit.h"
#include "metrics/service_metrics.h"
#include "redis_client.h"
#include "store_link.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"

namespace veldra::v1 {

// The one service object, shared read-only by every call for the life of the process.
struct DeviceReconfigGrpcServerV1 {
  // The link to the store that every call's store clients share.
  std::shared_ptr<StoreLink> store_link;
  RedisClient redis_client;
  // Null when METRICS_ADDR is unset; then no clock is read for metrics.
  std::shared_ptr<metrics::ServiceMetrics> metrics;
};

// The `Reconfig` service on gRPC's callback API. Both methods take their request bytes raw and
// decode them here; each `ReconfigureDevice` call runs as its own coroutine, at most
// `max_calls_in_progress` at once, the others waiting in arrival order.
class ReconfigService final
    : public reconfig::v1::Reconfig::WithRawCallbackMethod_Noop<
          reconfig::v1::Reconfig::WithRawCallbackMethod_ReconfigureDevice<reconfig::v1::Reconfig::Service>> {
 public:
  ReconfigService(std::shared_ptr<const DeviceReconfigGrpcServerV1> server, size_t max_calls_in_progress)
      : server_(std::move(server)), calls_in_progress_(max_calls_in_progress) {}

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* ReconfigureDevice(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                              grpc::ByteBuffer* response) override;

 private:
  std::shared_ptr<const DeviceReconfigGrpcServerV1> server_;
  FifoLimit calls_in_progress_;
};

}  // namespace veldra::v1
