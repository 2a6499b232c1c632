#pragma once
// Whole-number settings read from the environment at start-up: caps on work in progress and
// bounds in seconds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/status_or.h"

namespace veldra {

inline constexpr size_t MAX_CAP = 100000;

// The setting named `name` (for the error) from its variable's text: unset gives `fallback`;
// otherwise decimal digits only, from `min` to `max`.
StatusOr<size_t> parse_whole_number(std::string_view name, const std::optional<std::string>& text, size_t fallback,
                                    size_t min, size_t max);

// A cap: from 1 to MAX_CAP.
inline StatusOr<size_t> parse_cap(std::string_view name, const std::optional<std::string>& text, size_t fallback) {
  return parse_whole_number(name, text, fallback, 1, MAX_CAP);
}

}  // namespace veldra
