#pragma once
// Unary calls on any path with raw message bytes, for what the typed stubs cannot send: unknown
// paths, undecodable or oversized messages, and client-side settings such as compression.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <string>

namespace veldra::test_support {

struct RawAnswer {
  grpc::Status status;
  std::string body;  // the response message bytes (empty unless the call succeeded)
  std::multimap<std::string, std::string> initial_metadata;
  std::multimap<std::string, std::string> trailing_metadata;
};

// Sends `message` as the one request message of a unary call on `path` (e.g.
// "/veldra.reconfig.v1.Reconfig/Noop") with a deadline of `timeout`. `configure` may adjust the
// context before the call starts (compression, metadata, ...).
RawAnswer call_raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& message,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   const std::function<void(grpc::ClientContext&)>& configure = {});

// A protobuf encoding of exactly `size` bytes (size >= 2) made of one length-delimited field
// with number `field`, which a message without that field decodes and skips.
std::string unknown_field_message(size_t size, int field = 15);

}  // namespace veldra::test_support
