#pragma once
// One plain HTTP/1.0 GET over a loopback TCP connection, read to the end: enough for the service's
// metrics listener and Prometheus' query API, with no HTTP library in the tests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace veldra::test_support {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// nullopt when nothing listens, the connection fails, or the whole answer does not arrive within
// `timeout`.
std::optional<HttpAnswer> http_get(uint16_t port, const std::string& path,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Percent-encodes everything but unreserved characters, for a query string.
std::string url_encode(const std::string& text);

}  // namespace veldra::test_support
