#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace veldra {

// Describes the first UTF-8 error in `bytes` ("invalid utf-8 sequence of N bytes from index I"
// or "incomplete utf-8 byte sequence from index I"), or nothing when they are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace veldra
