#include "settings/caps.h"

#include <algorithm>

namespace veldra {

Parsed<size_t> parse_whole_number(std::string_view name, const std::optional<std::string>& text, size_t fallback,
                                  size_t min, size_t max) {
  if (!text) return {fallback, {}};
  std::string error = std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + " in decimal digits";
  // The value is shown when printing it cannot garble the terminal.
  if (std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    error += ", not \"" + *text + "\"";
  }
  if (text->empty()) return {std::nullopt, error};
  size_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return {std::nullopt, error};
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value > max) return {std::nullopt, error};
  }
  if (value < min) return {std::nullopt, error};
  return {value, {}};
}

}  // namespace veldra
