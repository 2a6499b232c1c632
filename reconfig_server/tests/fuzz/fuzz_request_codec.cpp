// The input is a request body as a call delivers it. Its first byte picks the method (bit 0:
// ReconfigureDevice or Noop) and how the body is cut into slices (the other bits: slices of that
// many bytes, 0 for one slice), as gRPC may hand a message over in pieces; the rest is the body.
// Checked, besides not crashing: the service decodes exactly what protobuf's own parser accepts
// from the same bytes; a decoded request has a UTF-8 device id and comes back unchanged through
// the response encoding and the decoder; a refused one is INTERNAL with a reason that names a
// problem, and the reason-finder sees no problem in what protobuf accepts.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "text/hex.h"
#include "text/utf8.h"
#include "v1/request_codec.h"
#include "veldra/reconfig/v1/reconfig_service.pb.h"

namespace veldra {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

constexpr std::string_view PREFIX = "failed to decode Protobuf message: ";
// What describe_decode_failure says when it finds nothing wrong.
constexpr std::string_view NOTHING_FOUND = "the message is malformed";

grpc::ByteBuffer sliced(std::string_view body, size_t slice_bytes) {
  std::vector<grpc::Slice> slices;
  if (slice_bytes == 0 || body.empty()) {
    slices.emplace_back(body.data(), body.size());
  } else {
    for (size_t at = 0; at < body.size(); at += slice_bytes) {
      const std::string_view piece = body.substr(at, slice_bytes);
      slices.emplace_back(piece.data(), piece.size());
    }
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

void check(std::string_view body, size_t slice_bytes, Message& decoded) {
  const std::string shown = "body: " + to_hex(body) + "\nslices of " + std::to_string(slice_bytes) + " bytes\n";
  const grpc::ByteBuffer buffer = sliced(body, slice_bytes);
  const grpc::Status status = v1::decode_request(&buffer, decoded);

  std::unique_ptr<Message> reference(decoded.New());
  const bool parsed = reference->ParseFromArray(body.data(), static_cast<int>(body.size()));
  FUZZ_CHECK(status.ok() == parsed, shown + "decoder: " + status.error_message());

  const std::string reason = v1::describe_decode_failure(body, *decoded.GetDescriptor());
  if (!status.ok()) {
    FUZZ_CHECK(status.error_code() == grpc::StatusCode::INTERNAL, shown + status.error_message());
    FUZZ_CHECK(status.error_message() == std::string(PREFIX) + reason, shown + status.error_message());
    FUZZ_CHECK(reason != NOTHING_FOUND, shown + "a refused request without a reason");
    return;
  }
  FUZZ_CHECK(reason == NOTHING_FOUND, shown + "a problem in an accepted request: " + reason);
  FUZZ_CHECK(MessageDifferencer::Equals(decoded, *reference), shown + decoded.ShortDebugString());
  if (const auto* request = dynamic_cast<const reconfig::v1::ReconfigureDeviceRequest*>(&decoded)) {
    FUZZ_CHECK(!utf8_error(request->device_id()), shown + "device id: " + to_hex(request->device_id()));
  }

  grpc::ByteBuffer encoded;
  v1::encode_response(decoded, &encoded);
  std::unique_ptr<Message> again(decoded.New());
  const grpc::Status redecoded = v1::decode_request(&encoded, *again);
  FUZZ_CHECK(redecoded.ok(), shown + redecoded.error_message());
  FUZZ_CHECK(MessageDifferencer::Equals(decoded, *again),
             shown + "decoded: " + decoded.ShortDebugString() + "\nagain: " + again->ShortDebugString());
}

}  // namespace
}  // namespace veldra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t slice_bytes = data[0] >> 1;
  if (data[0] & 1) {
    veldra::reconfig::v1::NoopRequest request;
    veldra::check(body, slice_bytes, request);
  } else {
    veldra::reconfig::v1::ReconfigureDeviceRequest request;
    veldra::check(body, slice_bytes, request);
  }
  return 0;
}
