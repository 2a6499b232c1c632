#pragma once
#include <cstdint>
#include <string>

#include "runtime/status_or.h"

namespace veldra::metrics {

// METRICS_ADDR, checked: "IPV4:PORT" or "[IPV6]:PORT", the port 1 to 65535 in digits.
struct MetricsAddress {
  std::string text;  // as given, which is the form the HTTP listener takes
  std::string host;  // without brackets
  uint16_t port = 0;
  bool v6 = false;
};

StatusOr<MetricsAddress> parse_metrics_address(const std::string& text);

}  // namespace veldra::metrics
