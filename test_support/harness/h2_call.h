#pragma once
// One gRPC request written by hand: an HTTP/2 POST whose body is exactly the given bytes (so it
// can hold no message, a cut-off message or an odd compression flag), sent with `nghttp`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldra::test_support {

struct H2Answer {
  std::optional<int> grpc_status;  // nullopt: no grpc-status header or trailer came back
  std::string grpc_message;        // percent-decoded
  std::string transcript;          // nghttp's verbose output, for failure messages
};

// `headers` are extra "name: value" lines; content-type application/grpc and te trailers are sent.
// `over_tls`: https, the server's certificate not checked.
H2Answer call_h2(uint16_t port, const std::string& path, const std::string& body,
                 const std::vector<std::string>& headers = {}, bool over_tls = false);

// A gRPC length-prefixed frame: the compression flag, the 4-byte big-endian length, the bytes.
std::string grpc_frame(const std::string& message, unsigned char flag = 0);

}  // namespace veldra::test_support
