#include "scripted_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace veldra::fuzz {
namespace {

// The service must use the callback API only: a blocking or completion-queue call is a finding.
[[noreturn]] void unsupported(const char* what) {
  std::fprintf(stderr, "the service used %s, which it must not (callback API only)\n", what);
  std::abort();
}

std::unique_ptr<google::protobuf::Message> copy_of(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return copy;
}

}  // namespace

std::optional<ScriptRecord> Script::next() {
  if (rest_.empty()) return std::nullopt;
  ScriptRecord record;
  record.kind = static_cast<uint8_t>(rest_[0]);
  size_t length = rest_.size() > 1 ? static_cast<uint8_t>(rest_[1]) : 0;
  if (rest_.size() > 2) length |= static_cast<size_t>(static_cast<uint8_t>(rest_[2])) << 8;
  rest_.remove_prefix(std::min<size_t>(3, rest_.size()));
  length = std::min(length, rest_.size());
  record.payload = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return record;
}

std::string script_record(uint8_t kind, std::string_view payload) {
  std::string out;
  out += static_cast<char>(kind);
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>((payload.size() >> 8) & 0xFF);
  out += payload;
  return out;
}

// The client side of one upload stream: answers when the client has started the call and
// half-closed (its last message, or WritesDone), then calls OnDone and forgets the reactor.
class ScriptedStore::UploadWriter final : public grpc::ClientCallbackWriter<storepb::StreamUploadedFileRequest> {
 public:
  UploadWriter(ScriptedStore& store, storepb::StreamUploadedFileResponse* response,
               grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor)
      : store_(store), response_(response), reactor_(reactor) {
    BindReactor(reactor);
  }

  void StartCall() override {
    started_ = true;
    advance();
  }
  void Write(const storepb::StreamUploadedFileRequest* request, grpc::WriteOptions options) override {
    if (finished_) unsupported("a write after the stream ended");
    written_.CopyFrom(*request);
    write_pending_ = true;
    half_closed_ = half_closed_ || options.is_last_message();
    advance();
  }
  void WritesDone() override {
    half_closed_ = true;
    advance();
  }
  void AddHold(int) override {}
  void RemoveHold() override {}

 private:
  void advance() {
    if (!started_ || finished_) return;
    if (write_pending_) {
      write_pending_ = false;
      reactor_->OnWriteDone(true);
      if (finished_) return;  // the reactor went on from inside OnWriteDone
    }
    if (!half_closed_) return;
    finished_ = true;
    const grpc::Status status = store_.answer("StreamUploadedFile", written_, response_);
    reactor_->OnDone(status);  // the reactor may be gone after this
  }

  ScriptedStore& store_;
  storepb::StreamUploadedFileResponse* response_;
  grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor_;
  storepb::StreamUploadedFileRequest written_;
  bool started_ = false;
  bool write_pending_ = false;
  bool half_closed_ = false;
  bool finished_ = false;
};

// The callback interface: every unary call is answered before the method returns.
class ScriptedStore::Async final : public storepb::Store::StubInterface::async_interface {
 public:
  explicit Async(ScriptedStore& store) : store_(store) {}

#define VELDRA_SCRIPTED_STORE_CALLBACK(Method)                                                              \
  void Method(grpc::ClientContext*, const storepb::Method##Request* request, storepb::Method##Response* response, \
              std::function<void(grpc::Status)> done) override {                                              \
    done(store_.answer(#Method, *request, response));                                                         \
  }                                                                                                          \
  void Method(grpc::ClientContext*, const storepb::Method##Request*, storepb::Method##Response*,             \
              grpc::ClientUnaryReactor*) override {                                                           \
    unsupported(#Method " with a unary reactor");                                                           \
  }
  VELDRA_SCRIPTED_STORE_CALLBACK(Noop)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindDevice)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindDeviceConfig)
  VELDRA_SCRIPTED_STORE_CALLBACK(CreateOrFindDeviceConfig)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindChassis)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindHat)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindFanProfile)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindSubscription)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindServiceInstances)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindFileInfos)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindLambdas)
  VELDRA_SCRIPTED_STORE_CALLBACK(FindLambdaTriggerType)
#undef VELDRA_SCRIPTED_STORE_CALLBACK

  void StreamUploadedFile(grpc::ClientContext*, storepb::StreamUploadedFileResponse* response,
                          grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor) override {
    store_.uploads_.push_back(std::make_unique<UploadWriter>(store_, response, reactor));
  }

 private:
  ScriptedStore& store_;
};

ScriptedStore::ScriptedStore(Script script) : script_(script), async_(std::make_unique<Async>(*this)) {}
ScriptedStore::~ScriptedStore() = default;

storepb::Store::StubInterface::async_interface* ScriptedStore::async() { return async_.get(); }

grpc::Status ScriptedStore::answer(const char* method, const google::protobuf::Message& request,
                                   google::protobuf::Message* response) {
  RecordedCall call{method, copy_of(request), nullptr, grpc::Status::OK};
  const auto record = script_.next();
  if (!record) {
    call.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the scripted store has no more answers");
  } else if (record->kind < 0xC0) {
    if (!response->ParseFromArray(record->payload.data(), static_cast<int>(record->payload.size()))) {
      response->Clear();
      call.status = grpc::Status(grpc::StatusCode::INTERNAL, "Failed to parse response");
    }
  } else {
    const std::string text(record->payload);
    call.status = grpc::Status(static_cast<grpc::StatusCode>(1 + record->kind % 16), text, text);
  }
  if (call.status.ok()) call.response = copy_of(*response);
  grpc::Status status = call.status;
  calls_.push_back(std::move(call));
  return status;
}

#define VELDRA_SCRIPTED_STORE_BLOCKING(Method)                                                                   \
  grpc::Status ScriptedStore::Method(grpc::ClientContext*, const storepb::Method##Request&,                     \
                                     storepb::Method##Response*) {                                              \
    unsupported("the blocking " #Method);                                                                       \
  }                                                                                                             \
  grpc::ClientAsyncResponseReaderInterface<storepb::Method##Response>* ScriptedStore::Async##Method##Raw(        \
      grpc::ClientContext*, const storepb::Method##Request&, grpc::CompletionQueue*) {                            \
    unsupported("the completion-queue " #Method);                                                               \
  }                                                                                                             \
  grpc::ClientAsyncResponseReaderInterface<storepb::Method##Response>* ScriptedStore::PrepareAsync##Method##Raw( \
      grpc::ClientContext*, const storepb::Method##Request&, grpc::CompletionQueue*) {                            \
    unsupported("the completion-queue " #Method);                                                               \
  }
VELDRA_SCRIPTED_STORE_BLOCKING(Noop)
VELDRA_SCRIPTED_STORE_BLOCKING(FindDevice)
VELDRA_SCRIPTED_STORE_BLOCKING(FindDeviceConfig)
VELDRA_SCRIPTED_STORE_BLOCKING(CreateOrFindDeviceConfig)
VELDRA_SCRIPTED_STORE_BLOCKING(FindChassis)
VELDRA_SCRIPTED_STORE_BLOCKING(FindHat)
VELDRA_SCRIPTED_STORE_BLOCKING(FindFanProfile)
VELDRA_SCRIPTED_STORE_BLOCKING(FindSubscription)
VELDRA_SCRIPTED_STORE_BLOCKING(FindServiceInstances)
VELDRA_SCRIPTED_STORE_BLOCKING(FindFileInfos)
VELDRA_SCRIPTED_STORE_BLOCKING(FindLambdas)
VELDRA_SCRIPTED_STORE_BLOCKING(FindLambdaTriggerType)
#undef VELDRA_SCRIPTED_STORE_BLOCKING

grpc::ClientWriterInterface<storepb::StreamUploadedFileRequest>* ScriptedStore::StreamUploadedFileRaw(
    grpc::ClientContext*, storepb::StreamUploadedFileResponse*) {
  unsupported("the blocking StreamUploadedFile");
}
grpc::ClientAsyncWriterInterface<storepb::StreamUploadedFileRequest>* ScriptedStore::AsyncStreamUploadedFileRaw(
    grpc::ClientContext*, storepb::StreamUploadedFileResponse*, grpc::CompletionQueue*, void*) {
  unsupported("the completion-queue StreamUploadedFile");
}
grpc::ClientAsyncWriterInterface<storepb::StreamUploadedFileRequest>*
ScriptedStore::PrepareAsyncStreamUploadedFileRaw(grpc::ClientContext*, storepb::StreamUploadedFileResponse*,
                                                 grpc::CompletionQueue*) {
  unsupported("the completion-queue StreamUploadedFile");
}

}  // namespace veldra::fuzz
