#pragma once
// Request and response bodies of the Reconfig methods, decoded and encoded by the service itself
// so that an undecodable request gets a status that says so (gRPC's own handler would answer
// UNIMPLEMENTED, which a client reads as "no such method").
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

namespace veldra::v1 {

// Decodes the one request message into `out`: OK, INTERNAL "Missing request message." when the
// body held no message, or INTERNAL "failed to decode Protobuf message: <reason>".
grpc::Status decode_request(const grpc::ByteBuffer* body, google::protobuf::Message& out);

// The same for a message already taken out of its body (the service's own server).
grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& out);

// Encodes `message` as the response body.
void encode_response(const google::protobuf::Message& message, grpc::ByteBuffer* body);

// Why `bytes` does not decode as `type` (e.g. "invalid wire type 7 for field 2", "field
// device_id (1) is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"); pure.
std::string describe_decode_failure(std::string_view bytes, const google::protobuf::Descriptor& type);

}  // namespace veldra::v1
