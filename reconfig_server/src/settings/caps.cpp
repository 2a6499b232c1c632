#include "settings/caps.h"

#include <algorithm>

namespace veldra {

StatusOr<size_t> parse_whole_number(std::string_view name, const std::optional<std::string>& text, size_t fallback,
                                    size_t min, size_t max) {
  if (!text) return fallback;
  std::string error = std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + " in decimal digits";
  // The value is shown when printing it cannot garble the terminal.
  if (std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    error += ", not \"" + *text + "\"";
  }
  // A refused setting: the variable's text is at fault.
  const grpc::Status refused(grpc::StatusCode::INVALID_ARGUMENT, error);
  if (text->empty()) return refused;
  size_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return refused;
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value > max) return refused;
  }
  if (value < min) return refused;
  return value;
}

}  // namespace veldra
