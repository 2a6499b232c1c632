#pragma once
// One gRPC request sent with the `nghttp` CLI (plaintext or TLS), for tests that read its
// frame-by-frame transcript; h2_call.h is the in-process client that checks every field.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldra::test_support {

struct NghttpAnswer {
  std::optional<int> grpc_status;  // nullopt: no grpc-status header or trailer came back
  std::string grpc_message;        // percent-decoded
  std::string transcript;          // nghttp's verbose output, for failure messages
};

// `headers` are extra "name: value" lines; content-type application/grpc and te trailers are sent.
// `over_tls`: https, the server's certificate not checked.
NghttpAnswer call_nghttp(uint16_t port, const std::string& path, const std::string& body,
                         const std::vector<std::string>& headers = {}, bool over_tls = false);

}  // namespace veldra::test_support
