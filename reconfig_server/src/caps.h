#pragma once
// Caps on work in progress, read from the environment at start-up.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/urls.h"

namespace veldra {

inline constexpr size_t MAX_CAP = 100000;

// The cap named `name` (for the error) from its variable's text: unset gives `fallback`;
// otherwise decimal digits only, from 1 to MAX_CAP.
Parsed<size_t> parse_cap(std::string_view name, const std::optional<std::string>& text, size_t fallback);

}  // namespace veldra
