#include "store/grpc_transport.h"

#include <grpcpp/support/client_callback.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/grpc_await.h"

namespace veldra::store {
namespace {

std::shared_ptr<grpc::ClientContext> context_for(const OutgoingCall& call) {
  std::shared_ptr<grpc::ClientContext> context = outgoing_context(call.incoming);
  if (call.deadline) context->set_deadline(*call.deadline);
  if (call.metadata != nullptr) {
    for (const auto& [key, value] : *call.metadata) context->AddMetadata(key, value);
  }
  return context;
}

// gRPC cancels the store call when the incoming call is cancelled; the slot carries the other
// cancellations (the service cutting calls as it stops). The canceller keeps the context alive,
// so a cancellation racing the call's end touches no freed context. False when the call was
// cancelled before it started.
bool arm_cancellation(const OutgoingCall& call, const std::shared_ptr<grpc::ClientContext>& context) {
  if (call.cancel_slot == nullptr) return true;
  return call.cancel_slot->arm([context] { context->TryCancel(); });
}

void disarm_cancellation(const OutgoingCall& call) {
  if (call.cancel_slot != nullptr) call.cancel_slot->disarm();
}

const grpc::Status CANCELLED_BEFORE_START(grpc::StatusCode::CANCELLED, "Call cancelled by the caller");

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
  std::shared_ptr<grpc::ClientContext> context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

// A client stream that writes its one message, half-closes and reads the one answer. gRPC's
// generic stub offers streams as bidirectional only; on the wire a client stream is the same.
class SingleMessageStream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  SingleMessageStream(OutgoingCall& call, grpc::GenericStub& stub, std::shared_ptr<grpc::ClientContext> context)
      : call_(call), context_(std::move(context)), request_(to_buffer(call.request)) {
    stub.PrepareBidiStreamingCall(context_.get(), std::string(call.path), grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&response_);
    StartCall();
  }
  void OnReadDone(bool ok) override { got_answer_ = ok; }
  void OnDone(const grpc::Status& status) override {
    disarm_cancellation(call_);
    call_.status = status;
    if (got_answer_) call_.answer = to_bytes(response_);
    OutgoingCall& call = call_;
    delete this;
    call.complete();
  }

 private:
  OutgoingCall& call_;
  std::shared_ptr<grpc::ClientContext> context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  bool got_answer_ = false;
};

}  // namespace

GrpcTransport::GrpcTransport(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)), stub_(channel_) {}

void GrpcTransport::start(OutgoingCall& call) {
  auto context = context_for(call);
  if (!arm_cancellation(call, context)) {
    call.status = CANCELLED_BEFORE_START;
    call.complete();
    return;
  }
  if (call.client_stream) {
    new SingleMessageStream(call, stub_, std::move(context));
    return;
  }
  auto* state = new UnaryState{call, std::move(context), to_buffer(call.request), {}};
  stub_.UnaryCall(state->context.get(), std::string(call.path), grpc::StubOptions(), &state->request, &state->response,
                  [state](grpc::Status status) {
                    OutgoingCall& call = state->call;
                    disarm_cancellation(call);
                    call.status = std::move(status);
                    // gRPC leaves the buffer empty when no message came.
                    if (call.status.ok() && state->response.Valid()) call.answer = to_bytes(state->response);
                    delete state;
                    call.complete();
                  });
}

}  // namespace veldra::store
