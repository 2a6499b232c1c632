#include "harness/raw_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <stdexcept>

namespace veldra::test_support {
namespace {

std::multimap<std::string, std::string> copy(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::multimap<std::string, std::string> out;
  for (const auto& [key, value] : metadata)
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  return out;
}

std::string varint(uint64_t value) {
  std::string out;
  do {
    char byte = static_cast<char>(value & 0x7f);
    value >>= 7;
    if (value != 0) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (value != 0);
  return out;
}

}  // namespace

RawAnswer call_raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& message,
                   std::chrono::milliseconds timeout, const std::function<void(grpc::ClientContext&)>& configure) {
  // A completion queue, not a callback: the context and buffers then live on this stack until
  // the call has certainly finished with them.
  grpc::ClientContext context;
  const auto deadline = std::chrono::system_clock::now() + timeout;
  context.set_deadline(deadline);
  if (configure) configure(context);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  RawAnswer answer;

  grpc::CompletionQueue queue;
  grpc::GenericStub stub(channel);
  auto call = stub.PrepareUnaryCall(&context, path, request, &queue);
  call->StartCall();
  int tag = 0;
  call->Finish(&response, &answer.status, &tag);
  void* got = nullptr;
  bool ok = false;
  // The deadline ends the call; the extra time only guards against a completion that never comes.
  if (queue.AsyncNext(&got, &ok, deadline + std::chrono::seconds(10)) != grpc::CompletionQueue::GOT_EVENT) {
    context.TryCancel();
    queue.Next(&got, &ok);
  }
  call.reset();
  queue.Shutdown();
  while (queue.Next(&got, &ok)) {
  }

  if (answer.status.ok()) {
    std::vector<grpc::Slice> slices;
    if (response.Dump(&slices).ok()) {
      for (const auto& s : slices) answer.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  answer.initial_metadata = copy(context.GetServerInitialMetadata());
  answer.trailing_metadata = copy(context.GetServerTrailingMetadata());
  return answer;
}

std::string unknown_field_message(size_t size, int field) {
  const std::string tag = varint(static_cast<uint64_t>(field) << 3 | 2);
  // The length prefix's own size depends on the length: try the widths from small to large.
  for (size_t width = 1; width <= 10; ++width) {
    if (size < tag.size() + width) break;
    const size_t payload = size - tag.size() - width;
    const std::string length = varint(payload);
    if (length.size() == width) return tag + length + std::string(payload, 'x');
  }
  throw std::invalid_argument("no single-field encoding of " + std::to_string(size) + " bytes");
}

}  // namespace veldra::test_support
