/*
 * Maps the calls of the Store service onto one DevStore that it refers to but does not own. gRPC
 * invokes the methods on its own threads, and several may run at once, sharing the store and the
 * log function. Unary methods return a reactor that is already finished, while the upload returns
 * one that lives on until its stream ends.
 */
#pragma once
// The gRPC face of the development store: every method of veldra.store.v1.Store answered from
// a DevStore on gRPC's callback API.
#include <functional>
#include <string>

#include "dev_store.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra::dev_store {

// Has to outlive the server it is registered with, because gRPC keeps only a pointer to it.
class StoreService final : public storepb::Store::CallbackService {
 public:
  using Log = std::function<void(const std::string&)>;
  // `log`, when set, receives one line per call: method, the id asked for, the outcome.
  StoreService(DevStore& store, Log log) : store_(store), log_(std::move(log)) {}

  // Takes nothing from the store and answers OK, so it shows only that the server responds.
  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const storepb::NoopRequest* request,
                                 storepb::NoopResponse* response) override;
  grpc::ServerUnaryReactor* FindDevice(grpc::CallbackServerContext* context, const storepb::FindDeviceRequest* request,
                                       storepb::FindDeviceResponse* response) override;
  grpc::ServerUnaryReactor* FindDeviceConfig(grpc::CallbackServerContext* context,
                                             const storepb::FindDeviceConfigRequest* request,
                                             storepb::FindDeviceConfigResponse* response) override;
  // Logs the agent id from the request together with the id of the configuration returned, or "-"
  // when the store reports a failure.
  grpc::ServerUnaryReactor* CreateOrFindDeviceConfig(grpc::CallbackServerContext* context,
                                                     const storepb::CreateOrFindDeviceConfigRequest* request,
                                                     storepb::CreateOrFindDeviceConfigResponse* response) override;
  grpc::ServerUnaryReactor* FindChassis(grpc::CallbackServerContext* context,
                                        const storepb::FindChassisRequest* request,
                                        storepb::FindChassisResponse* response) override;
  grpc::ServerUnaryReactor* FindHat(grpc::CallbackServerContext* context, const storepb::FindHatRequest* request,
                                    storepb::FindHatResponse* response) override;
  grpc::ServerUnaryReactor* FindFanProfile(grpc::CallbackServerContext* context,
                                           const storepb::FindFanProfileRequest* request,
                                           storepb::FindFanProfileResponse* response) override;
  grpc::ServerUnaryReactor* FindSubscription(grpc::CallbackServerContext* context,
                                             const storepb::FindSubscriptionRequest* request,
                                             storepb::FindSubscriptionResponse* response) override;
  grpc::ServerUnaryReactor* FindServiceInstances(grpc::CallbackServerContext* context,
                                                 const storepb::FindServiceInstancesRequest* request,
                                                 storepb::FindServiceInstancesResponse* response) override;
  // The log line gives the number of files found as well as what was asked for.
  grpc::ServerUnaryReactor* FindFileInfos(grpc::CallbackServerContext* context,
                                          const storepb::FindFileInfosRequest* request,
                                          storepb::FindFileInfosResponse* response) override;
  grpc::ServerUnaryReactor* FindLambdas(grpc::CallbackServerContext* context,
                                        const storepb::FindLambdasRequest* request,
                                        storepb::FindLambdasResponse* response) override;
  grpc::ServerUnaryReactor* FindLambdaTriggerType(grpc::CallbackServerContext* context,
                                                  const storepb::FindLambdaTriggerTypeRequest* request,
                                                  storepb::FindLambdaTriggerTypeResponse* response) override;
  // Returns before any data has been handled; the response is filled in later, when the client has
  // ended the stream, and the context is not used.
  grpc::ServerReadReactor<storepb::StreamUploadedFileRequest>* StreamUploadedFile(
      grpc::CallbackServerContext* context, storepb::StreamUploadedFileResponse* response) override;

 private:
  // Logs the call and finishes it with `status`. To be called once per call, after the response is
  // filled.
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* context, std::string_view method,
                                   std::string_view subject, grpc::Status status);

  // Uploads in progress hold this reference too, so the store has to outlive them as well as the
  // service.
  DevStore& store_;
  // May be empty, which turns logging off. When set, it has to cope with calls from several
  // threads at once.
  Log log_;
};

}  // namespace veldra::dev_store
