/*
 * Splits the address text into host and port, checks each in turn, and answers with the parsed
 * parts or with an INVALID_ARGUMENT status that quotes the text and the first reason found.
 */
#include "metrics/metrics_address.h"

#include <arpa/inet.h>

#include "text/urls.h"

namespace veldra::metrics {
namespace {

grpc::Status refused(const std::string& text, const std::string& why) {
  return {grpc::StatusCode::INVALID_ARGUMENT, "invalid METRICS_ADDR: \"" + text + "\" (" + why + ")"};
}

}  // namespace

StatusOr<MetricsAddress> parse_metrics_address(const std::string& text) {
  // The last colon divides host from port, since an IPv6 host holds colons itself: "[::1]:9464"
  // gives "[::1]" and "9464".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return refused(text, "expected HOST:PORT");
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);

  // Large enough for either address family; only inet_pton's verdict is used, the converted bytes
  // are dropped.
  unsigned char buffer[sizeof(in6_addr)];
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) != 1) {
      return refused(text, "the host is not an IPv6 address");
    }
  } else if (inet_pton(AF_INET, host.c_str(), buffer) != 1) {
    return refused(text, "expected HOST:PORT, the host an IPv4 address or an IPv6 address in brackets");
  }

  const auto port = parse_port(port_text);
  if (!port) return refused(text, "the port must be digits, at most 65535");
  if (*port == 0) return refused(text, "the port must not be 0");
  return MetricsAddress{text, bracketed ? host.substr(1, host.size() - 2) : host, *port, bracketed};
}

}  // namespace veldra::metrics
