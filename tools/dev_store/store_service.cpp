/*
 * Carries gRPC calls to the DevStore and its results back. A unary method has the store fill the
 * response, then passes the status to answer, which logs the outcome and finishes the call, all
 * before the method returns. An upload spans many callbacks instead, so it gets an UploadReactor
 * of its own, which gathers the chunks, waits for the client to end the stream, and only then
 * calls the store. Both hand their log lines to the same optional Log function.
 */
#include "store_service.h"

#include <optional>

#include "grpc_status/status_text.h"

namespace veldra::dev_store {
namespace {

// Uploads are assembled in memory; this keeps one runaway client from exhausting it.
constexpr size_t MAX_UPLOAD_BYTES = 64 * 1024 * 1024;

std::string outcome(const grpc::Status& status) { return status.ok() ? "OK" : describe_status(status); }

// An upload is kept only when the client ended it: a stream the client cancelled keeps nothing,
// even when its bytes arrived in full.
class UploadReactor final : public grpc::ServerReadReactor<storepb::StreamUploadedFileRequest> {
 public:
  UploadReactor(DevStore& store, storepb::StreamUploadedFileResponse* response, StoreService::Log log)
      : store_(store), response_(response), log_(std::move(log)) {
    // Starts the chain: each completed read calls OnReadDone, which starts the next. One read is
    // in flight at a time, so a single request_ can be reused for all messages.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client has half-closed, or cancelled. Reads cannot tell which; a send can: after a
      // cancel the stream is closed both ways and the send fails.
      StartSendInitialMetadata();
      return;
    }
    // The first file_info counts, in whichever message it comes; later ones are ignored.
    if (request_.has_file_info() && !declared_) declared_ = request_.file_info();
    // Tested before appending, so contents_ never grows past the limit. 64 * 1024 * 1024 is
    // 67108864: an upload of exactly that many bytes is accepted, and one more byte ends it.
    if (contents_.size() + request_.chunk().size() > MAX_UPLOAD_BYTES) {
      Finish({grpc::StatusCode::RESOURCE_EXHAUSTED,
              "upload exceeds the " + std::to_string(MAX_UPLOAD_BYTES) + " bytes that dev-store keeps per file"});
      // No new read is started after Finish; what is left is OnDone.
      return;
    }
    contents_ += request_.chunk();
    StartRead(&request_);
  }

  void OnSendInitialMetadataDone(bool ok) override {
    if (!ok) {
      log("cancelled by the client, nothing kept");
      Finish({grpc::StatusCode::CANCELLED, "upload cancelled by the client"});
      return;
    }
    // The store gets a null pointer when no message carried a file_info, and its status decides
    // how the call ends. It writes the stored file's info straight into the response, which is why
    // the id can be logged below.
    grpc::Status status =
        store_.store_upload(declared_ ? &*declared_ : nullptr, contents_, response_->mutable_file_info());
    // Logging has to come before Finish: once the call is finished, OnDone may delete this object
    // on another thread, and no member may be touched after that.
    log(status.ok() ? response_->file_info().id() : outcome(status));
    Finish(status);
  }

  // gRPC calls this last, after all other callbacks of the call. StreamUploadedFile created the
  // object with new and kept no pointer, so it has to free itself here.
  void OnDone() override { delete this; }

 private:
  void log(const std::string& result) {
    // Calling an empty std::function throws, so it is tested first. An upload named a.txt stored
    // under id f1 logs "StreamUploadedFile a.txt -> f1".
    if (log_)
      log_("StreamUploadedFile " + (declared_ ? declared_->filename() : std::string("(no file_info)")) + " -> " +
           result);
  }

  DevStore& store_;
  storepb::StreamUploadedFileResponse* response_;
  StoreService::Log log_;
  storepb::StreamUploadedFileRequest request_;
  std::optional<storepb::FileInfo> declared_;
  std::string contents_;
};

}  // namespace

// The common end of the unary methods. The response has to be complete by now, since Finish sends
// it. The reactor belongs to the context, so nothing here deletes it, unlike an UploadReactor. The
// views in `method` and `subject` are used only during this call, so a caller may pass a temporary
// string.
grpc::ServerUnaryReactor* StoreService::answer(grpc::CallbackServerContext* context, std::string_view method,
                                               std::string_view subject, grpc::Status status) {
  if (log_) log_(std::string(method) + " " + std::string(subject) + " -> " + outcome(status));
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

grpc::ServerUnaryReactor* StoreService::Noop(grpc::CallbackServerContext* context, const storepb::NoopRequest*,
                                             storepb::NoopResponse*) {
  return answer(context, "Noop", "", grpc::Status::OK);
}

// The pattern for look-ups by a single id: the store call is an argument of answer, so it has run
// and filled the response before answer starts.
grpc::ServerUnaryReactor* StoreService::FindDevice(grpc::CallbackServerContext* context,
                                                   const storepb::FindDeviceRequest* request,
                                                   storepb::FindDeviceResponse* response) {
  return answer(context, "FindDevice", request->id(), store_.find_device(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindDeviceConfig(grpc::CallbackServerContext* context,
                                                         const storepb::FindDeviceConfigRequest* request,
                                                         storepb::FindDeviceConfigResponse* response) {
  return answer(context, "FindDeviceConfig", request->id(), store_.find_device_config(*request, response));
}

grpc::ServerUnaryReactor* StoreService::CreateOrFindDeviceConfig(
    grpc::CallbackServerContext* context, const storepb::CreateOrFindDeviceConfigRequest* request,
    storepb::CreateOrFindDeviceConfigResponse* response) {
  // A statement of its own, because the subject needs the id that the store puts in the response.
  // The log shows "agent a7 => c1" on success and "agent a7 => -" on failure.
  grpc::Status status = store_.create_or_find_device_config(*request, response);
  const std::string subject = "agent " + request->device_config().agent_id() + " => " +
                              (status.ok() ? response->device_config().id() : std::string("-"));
  return answer(context, "CreateOrFindDeviceConfig", subject, std::move(status));
}

grpc::ServerUnaryReactor* StoreService::FindChassis(grpc::CallbackServerContext* context,
                                                    const storepb::FindChassisRequest* request,
                                                    storepb::FindChassisResponse* response) {
  return answer(context, "FindChassis", request->id(), store_.find_chassis(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindHat(grpc::CallbackServerContext* context,
                                                const storepb::FindHatRequest* request,
                                                storepb::FindHatResponse* response) {
  return answer(context, "FindHat", request->id(), store_.find_hat(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindFanProfile(grpc::CallbackServerContext* context,
                                                       const storepb::FindFanProfileRequest* request,
                                                       storepb::FindFanProfileResponse* response) {
  return answer(context, "FindFanProfile", request->id(), store_.find_fan_profile(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindSubscription(grpc::CallbackServerContext* context,
                                                         const storepb::FindSubscriptionRequest* request,
                                                         storepb::FindSubscriptionResponse* response) {
  return answer(context, "FindSubscription", request->id(), store_.find_subscription(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindServiceInstances(grpc::CallbackServerContext* context,
                                                             const storepb::FindServiceInstancesRequest* request,
                                                             storepb::FindServiceInstancesResponse* response) {
  return answer(context, "FindServiceInstances", "device " + request->filter().device_id(),
                store_.find_service_instances(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindFileInfos(grpc::CallbackServerContext* context,
                                                      const storepb::FindFileInfosRequest* request,
                                                      storepb::FindFileInfosResponse* response) {
  const auto& filter = request->filter();
  // Ids take precedence in the log text: a filter with three ids shows "3 ids" even if it has a
  // filename too.
  const std::string subject =
      filter.ids_size() > 0 ? std::to_string(filter.ids_size()) + " ids" : "name " + filter.filename();
  // Has to run before the response is counted. As an argument of answer, next to the count, it
  // could be evaluated after it, since C++ leaves the order of arguments open.
  grpc::Status status = store_.find_file_infos(*request, response);
  return answer(context, "FindFileInfos", subject + " (" + std::to_string(response->file_infos_size()) + " found)",
                std::move(status));
}

grpc::ServerUnaryReactor* StoreService::FindLambdas(grpc::CallbackServerContext* context,
                                                    const storepb::FindLambdasRequest* request,
                                                    storepb::FindLambdasResponse* response) {
  return answer(context, "FindLambdas", "", store_.find_lambdas(*request, response));
}

grpc::ServerUnaryReactor* StoreService::FindLambdaTriggerType(grpc::CallbackServerContext* context,
                                                              const storepb::FindLambdaTriggerTypeRequest* request,
                                                              storepb::FindLambdaTriggerTypeResponse* response) {
  return answer(context, "FindLambdaTriggerType", request->id(), store_.find_lambda_trigger_type(*request, response));
}

grpc::ServerReadReactor<storepb::StreamUploadedFileRequest>* StoreService::StreamUploadedFile(
    grpc::CallbackServerContext*, storepb::StreamUploadedFileResponse* response) {
  // Not a leak: the reactor starts reading in its constructor and deletes itself in OnDone. It
  // takes its own copy of the log function.
  return new UploadReactor(store_, response, log_);
}

}  // namespace veldra::dev_store
