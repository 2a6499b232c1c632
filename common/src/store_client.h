#pragma once
// The store service's client, made per use on a copy of the shared store channel. Every unary
// method goes through one generic awaitable; when the client is bound to an incoming call, a
// call that was cancelled (or whose deadline passed) makes no further store call.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <utility>

#include "grpc_await.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra {

namespace storepb = ::veldra::store::v1;

class StoreClient {
 private:
  using Async = storepb::Store::StubInterface::async_interface;
  using Done = std::function<void(grpc::Status)>;

  template <class Resp, class Req>
  auto unary(void (Async::*method)(grpc::ClientContext*, const Req*, Resp*, Done), Req request) {
    auto* async = stub_->async();
    auto start = [async, method](grpc::ClientContext* ctx, const Req* req, Resp* resp, Done done) {
      (async->*method)(ctx, req, resp, std::move(done));
    };
    return UnaryCall<Req, Resp, decltype(start)>(std::move(start), std::move(request), precheck());
  }

  grpc::Status precheck() const {
    if (incoming_call_ != nullptr && incoming_call_->IsCancelled()) {
      return {grpc::StatusCode::CANCELLED, "Call cancelled before the next store call"};
    }
    return grpc::Status::OK;
  }

 public:
  explicit StoreClient(std::shared_ptr<grpc::Channel> channel,
                       const grpc::ServerContextBase* incoming_call = nullptr)
      : stub_(storepb::Store::NewStub(std::move(channel))), incoming_call_(incoming_call) {}

  auto noop(storepb::NoopRequest r) { return unary<storepb::NoopResponse>(&Async::Noop, std::move(r)); }
  auto find_device(storepb::FindDeviceRequest r) {
    return unary<storepb::FindDeviceResponse>(&Async::FindDevice, std::move(r));
  }
  auto find_device_config(storepb::FindDeviceConfigRequest r) {
    return unary<storepb::FindDeviceConfigResponse>(&Async::FindDeviceConfig, std::move(r));
  }
  auto create_or_find_device_config(storepb::CreateOrFindDeviceConfigRequest r) {
    return unary<storepb::CreateOrFindDeviceConfigResponse>(&Async::CreateOrFindDeviceConfig, std::move(r));
  }
  auto find_chassis(storepb::FindChassisRequest r) {
    return unary<storepb::FindChassisResponse>(&Async::FindChassis, std::move(r));
  }
  auto find_hat(storepb::FindHatRequest r) { return unary<storepb::FindHatResponse>(&Async::FindHat, std::move(r)); }
  auto find_fan_profile(storepb::FindFanProfileRequest r) {
    return unary<storepb::FindFanProfileResponse>(&Async::FindFanProfile, std::move(r));
  }
  auto find_subscription(storepb::FindSubscriptionRequest r) {
    return unary<storepb::FindSubscriptionResponse>(&Async::FindSubscription, std::move(r));
  }
  auto find_service_instances(storepb::FindServiceInstancesRequest r) {
    return unary<storepb::FindServiceInstancesResponse>(&Async::FindServiceInstances, std::move(r));
  }
  auto find_file_infos(storepb::FindFileInfosRequest r) {
    return unary<storepb::FindFileInfosResponse>(&Async::FindFileInfos, std::move(r));
  }
  auto find_lambdas(storepb::FindLambdasRequest r) {
    return unary<storepb::FindLambdasResponse>(&Async::FindLambdas, std::move(r));
  }
  auto find_lambda_trigger_type(storepb::FindLambdaTriggerTypeRequest r) {
    return unary<storepb::FindLambdaTriggerTypeResponse>(&Async::FindLambdaTriggerType, std::move(r));
  }
  // Sends the one request message and half-closes; answered once.
  SingleMessageClientStream<storepb::StreamUploadedFileRequest, storepb::StreamUploadedFileResponse>
  stream_uploaded_file(storepb::StreamUploadedFileRequest r) {
    auto* async = stub_->async();
    return {[async](grpc::ClientContext* ctx, storepb::StreamUploadedFileResponse* resp,
                    grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor) {
              async->StreamUploadedFile(ctx, resp, reactor);
            },
            std::move(r), precheck()};
  }

  std::unique_ptr<storepb::Store::Stub> stub_;
  const grpc::ServerContextBase* incoming_call_;
};

}  // namespace veldra
