#pragma once
#include <string>

#include "urls.h"

namespace veldra::metrics {

// METRICS_ADDR: "IPV4:PORT" or "[IPV6]:PORT", the port 1 to 65535 in digits. The result is the
// address in the same form, as the HTTP listener takes it.
Parsed<std::string> parse_metrics_address(const std::string& text);

}  // namespace veldra::metrics
