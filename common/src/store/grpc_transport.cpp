#include "store/grpc_transport.h"

#include <grpcpp/support/client_callback.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/grpc_await.h"

namespace veldra::store {
namespace {

std::unique_ptr<grpc::ClientContext> context_for(const OutgoingCall& call) {
  auto context = outgoing_context(call.incoming);
  if (call.deadline) context->set_deadline(*call.deadline);
  if (call.metadata != nullptr) {
    for (const auto& [key, value] : *call.metadata) context->AddMetadata(key, value);
  }
  return context;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// One unary call; frees itself when it ends.
struct UnaryState {
  OutgoingCall& call;
  std::unique_ptr<grpc::ClientContext> context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

// A client stream that writes its one message, half-closes and reads the one answer. gRPC's
// generic stub offers streams as bidirectional only; on the wire a client stream is the same.
class SingleMessageStream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  SingleMessageStream(OutgoingCall& call, grpc::GenericStub& stub)
      : call_(call), context_(context_for(call)), request_(to_buffer(call.request)) {
    stub.PrepareBidiStreamingCall(context_.get(), std::string(call.path), grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&response_);
    StartCall();
  }
  void OnReadDone(bool ok) override { got_answer_ = ok; }
  void OnDone(const grpc::Status& status) override {
    call_.status = status;
    if (got_answer_) call_.answer = to_bytes(response_);
    OutgoingCall& call = call_;
    delete this;
    call.complete();
  }

 private:
  OutgoingCall& call_;
  std::unique_ptr<grpc::ClientContext> context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  bool got_answer_ = false;
};

}  // namespace

GrpcTransport::GrpcTransport(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(channel_) {}

void GrpcTransport::start(OutgoingCall& call) {
  if (call.client_stream) {
    new SingleMessageStream(call, stub_);
    return;
  }
  auto* state = new UnaryState{call, context_for(call), to_buffer(call.request), {}};
  stub_.UnaryCall(state->context.get(), std::string(call.path), grpc::StubOptions(), &state->request,
                  &state->response, [state](grpc::Status status) {
                    OutgoingCall& call = state->call;
                    call.status = std::move(status);
                    // gRPC leaves the buffer empty when no message came.
                    if (call.status.ok() && state->response.Valid()) call.answer = to_bytes(state->response);
                    delete state;
                    call.complete();
                  });
}

}  // namespace veldra::store
