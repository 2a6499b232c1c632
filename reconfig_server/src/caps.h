#pragma once
// Caps on work in progress, read from the environment at start-up.
#include <cstddef>
#include <optional>
#include <string_view>

namespace veldra {

inline constexpr size_t MAX_LIMIT = 100000;

// A cap given as decimal digits only, from 1 to MAX_LIMIT; nothing otherwise.
std::optional<size_t> parse_limit(std::string_view text);

}  // namespace veldra
