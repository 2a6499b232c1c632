#include "server.h"

#include "noop.h"
#include "reconfigure_device.h"
#include "task.h"

namespace veldra::v1 {
namespace {

// Runs the handler to its end and finishes the call with its answer or status as the last act;
// the request, response and context stay alive until then because the reactor is not finished.
Task<void> run_reconfigure(std::shared_ptr<const DeviceReconfigGrpcServerV1> server,
                           grpc::CallbackServerContext* context,
                           const reconfig::v1::ReconfigureDeviceRequest* request,
                           reconfig::v1::ReconfigureDeviceResponse* response, grpc::ServerUnaryReactor* reactor) {
  auto result = co_await reconfigure_device::handle(*server, context, *request);
  if (result.ok()) {
    *response = std::move(*result);
    reactor->Finish(grpc::Status::OK);
  } else {
    reactor->Finish(result.status());
  }
}

}  // namespace

grpc::ServerUnaryReactor* ReconfigService::Noop(grpc::CallbackServerContext* context,
                                                const reconfig::v1::NoopRequest* request,
                                                reconfig::v1::NoopResponse* response) {
  *response = noop::handle(*request);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* ReconfigService::ReconfigureDevice(grpc::CallbackServerContext* context,
                                                             const reconfig::v1::ReconfigureDeviceRequest* request,
                                                             reconfig::v1::ReconfigureDeviceResponse* response) {
  auto* reactor = context->DefaultReactor();
  spawn(run_reconfigure(server_, context, request, response, reactor));
  return reactor;
}

}  // namespace veldra::v1
