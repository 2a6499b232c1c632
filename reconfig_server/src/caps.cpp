/*
 * Reads a limit written in decimal digits; allowing six characters at most keeps the sum far from
 * overflow.
 */
#include "caps.h"

namespace veldra {

std::optional<size_t> parse_limit(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value == 0 || value > MAX_LIMIT) return std::nullopt;
  return value;
}

}  // namespace veldra
