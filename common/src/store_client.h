#pragma once
// The store service's client, made per use on the process's one store stub. Every unary method
// goes through one generic awaitable. When the client is bound to an incoming call, each store
// call inherits that call's cancellation (a caller that gives up cancels the store call in
// progress), and a call already cancelled makes no further store call.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_await.h"
#include "store_call_observer.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra {

namespace storepb = ::veldra::store::v1;

// INTERNAL for a store answer that succeeded without the record a step needs, naming the method,
// the missing field and what was asked for (an id, a device id or a file name).
inline grpc::Status missing_record(std::string_view method, std::string_view field, std::string_view asked_for) {
  return {grpc::StatusCode::INTERNAL, "store answered " + std::string(method) + " without " + std::string(field) +
                                          " for \"" + std::string(asked_for) + "\""};
}

class StoreClient {
 private:
  using Async = storepb::Store::StubInterface::async_interface;
  using Done = std::function<void(grpc::Status)>;

  template <class Resp, class Req>
  auto unary(void (Async::*method)(grpc::ClientContext*, const Req*, Resp*, Done), StoreMethod which, Req request) {
    auto start = [async = async_, method](grpc::ClientContext* ctx, const Req* req, Resp* resp, Done done) {
      (async->*method)(ctx, req, resp, std::move(done));
    };
    return UnaryCall<Req, Resp, decltype(start)>(std::move(start), context(), std::move(request), precheck(),
                                                 StoreCallTiming(observer_, which));
  }

  std::unique_ptr<grpc::ClientContext> context() const {
    auto made = outgoing_context(incoming_call_);
    if (deadline_) made->set_deadline(*deadline_);
    for (const auto& [key, value] : trace_context_) made->AddMetadata(key, value);
    return made;
  }

  // The caller's trace context, passed on unchanged to every store call so that a tracing system
  // sees the caller, this service and the store in one trace.
  static std::vector<std::pair<std::string, std::string>> trace_context_of(const grpc::CallbackServerContext* call) {
    std::vector<std::pair<std::string, std::string>> found;
    if (call == nullptr) return found;
    for (const char* key : {"traceparent", "tracestate", "grpc-trace-bin"}) {
      const auto [first, last] = call->client_metadata().equal_range(key);
      for (auto it = first; it != last; ++it) {
        found.emplace_back(key, std::string(it->second.data(), it->second.size()));
      }
    }
    return found;
  }

  grpc::Status precheck() const {
    if (incoming_call_ != nullptr && incoming_call_->IsCancelled()) {
      return {grpc::StatusCode::CANCELLED, "Call cancelled before the next store call"};
    }
    return grpc::Status::OK;
  }

 public:
  // `stub` is shared by every call of the process and must outlive the client, and so must
  // `observer`, which hears of every store call that was started (none when null).
  explicit StoreClient(storepb::Store::StubInterface& stub, const grpc::CallbackServerContext* incoming_call = nullptr,
                       StoreCallObserver* observer = nullptr)
      : async_(stub.async()),
        incoming_call_(incoming_call),
        observer_(observer),
        trace_context_(trace_context_of(incoming_call)) {}

  // A client of its own (not bound to an incoming call) whose every call ends by `deadline`.
  StoreClient(storepb::Store::StubInterface& stub, std::chrono::system_clock::time_point deadline)
      : async_(stub.async()), incoming_call_(nullptr), deadline_(deadline) {}

  auto find_device(storepb::FindDeviceRequest r) {
    return unary<storepb::FindDeviceResponse>(&Async::FindDevice, StoreMethod::FindDevice, std::move(r));
  }
  auto find_device_config(storepb::FindDeviceConfigRequest r) {
    return unary<storepb::FindDeviceConfigResponse>(&Async::FindDeviceConfig, StoreMethod::FindDeviceConfig, std::move(r));
  }
  auto create_or_find_device_config(storepb::CreateOrFindDeviceConfigRequest r) {
    return unary<storepb::CreateOrFindDeviceConfigResponse>(&Async::CreateOrFindDeviceConfig, StoreMethod::CreateOrFindDeviceConfig, std::move(r));
  }
  auto find_chassis(storepb::FindChassisRequest r) {
    return unary<storepb::FindChassisResponse>(&Async::FindChassis, StoreMethod::FindChassis, std::move(r));
  }
  auto find_hat(storepb::FindHatRequest r) { return unary<storepb::FindHatResponse>(&Async::FindHat, StoreMethod::FindHat, std::move(r)); }
  auto find_fan_profile(storepb::FindFanProfileRequest r) {
    return unary<storepb::FindFanProfileResponse>(&Async::FindFanProfile, StoreMethod::FindFanProfile, std::move(r));
  }
  auto find_subscription(storepb::FindSubscriptionRequest r) {
    return unary<storepb::FindSubscriptionResponse>(&Async::FindSubscription, StoreMethod::FindSubscription, std::move(r));
  }
  auto find_service_instances(storepb::FindServiceInstancesRequest r) {
    return unary<storepb::FindServiceInstancesResponse>(&Async::FindServiceInstances, StoreMethod::FindServiceInstances, std::move(r));
  }
  auto find_file_infos(storepb::FindFileInfosRequest r) {
    return unary<storepb::FindFileInfosResponse>(&Async::FindFileInfos, StoreMethod::FindFileInfos, std::move(r));
  }
  auto find_lambdas(storepb::FindLambdasRequest r) {
    return unary<storepb::FindLambdasResponse>(&Async::FindLambdas, StoreMethod::FindLambdas, std::move(r));
  }
  auto find_lambda_trigger_type(storepb::FindLambdaTriggerTypeRequest r) {
    return unary<storepb::FindLambdaTriggerTypeResponse>(&Async::FindLambdaTriggerType, StoreMethod::FindLambdaTriggerType, std::move(r));
  }
  // Sends the one request message and half-closes; answered once.
  SingleMessageClientStream<storepb::StreamUploadedFileRequest, storepb::StreamUploadedFileResponse>
  stream_uploaded_file(storepb::StreamUploadedFileRequest r) {
    return {[async = async_](grpc::ClientContext* ctx, storepb::StreamUploadedFileResponse* resp,
                             grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor) {
              async->StreamUploadedFile(ctx, resp, reactor);
            },
            context(), std::move(r), precheck(), StoreCallTiming(observer_, StoreMethod::StreamUploadedFile)};
  }

 private:
  Async* async_;
  const grpc::CallbackServerContext* incoming_call_;
  StoreCallObserver* observer_ = nullptr;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::vector<std::pair<std::string, std::string>> trace_context_;
};

}  // namespace veldra
