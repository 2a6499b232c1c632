#pragma once
// One gRPC request written by hand on a connection of its own: an HTTP/2 POST (libnghttp2's client
// session on a blocking socket) whose headers and body are exactly what the test gives, so it can
// carry no message, a cut-off message, an odd compression flag or a grpc-timeout of any form. The
// answer comes back as the wire had it: :status, the response headers and the trailers apart,
// and the body bytes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldra::test_support {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Answer {
  std::optional<int> http_status;  // :status; nullopt when no response headers came
  H2Fields headers;                // the response header block, :status left out, in order
  H2Fields trailers;               // the trailing header block; empty for a trailers-only answer
  std::string body;                // the DATA bytes, as sent (gRPC prefixes included)
  std::optional<uint32_t> reset;   // the error code of a RST_STREAM the server sent
  bool complete = false;           // the server ended the stream (END_STREAM or RST_STREAM)
  std::string transcript;          // what happened, frame by frame, for failure messages

  // grpc-status from the trailers, or from the headers of a trailers-only answer.
  std::optional<int> grpc_status() const;
  // grpc-message as sent (percent-encoded) and decoded; "" when there is none.
  std::string grpc_message_on_wire() const;
  std::string grpc_message() const;
  // The value of the first field named `name` in the headers, then the trailers.
  std::optional<std::string> field(const std::string& name) const;
};

// Sends `body` as the whole request body of a POST to `path`, with the headers :method, :scheme,
// :authority, :path, content-type application/grpc and te trailers, then `headers` in order.
// Waits up to `limit` for the server to end the stream; an answer that is not complete by then
// comes back as far as it got.
H2Answer call_h2(uint16_t port, const std::string& path, const std::string& body, const H2Fields& headers = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// A gRPC length-prefixed frame: the compression flag, the 4-byte big-endian length, the bytes.
std::string grpc_frame(const std::string& message, unsigned char flag = 0);
// A prefix alone: the flag and a declared length, whatever bytes follow it.
std::string grpc_prefix(uint32_t declared_length, unsigned char flag = 0);

// %XX sequences decoded (grpc-message's encoding); anything else kept as it is.
std::string percent_decode(const std::string& text);

}  // namespace veldra::test_support
