#pragma once
// Hexadecimal text of bytes (digests shown as ids, bytes in test and fuzz messages), and back.
#include <optional>
#include <string>
#include <string_view>

namespace veldra {

// Two lower-case hex digits per byte, no separator.
std::string to_hex(std::string_view bytes);

// The bytes that `digits` (an even number of hex digits, either case) spell; nullopt for anything
// else.
std::optional<std::string> from_hex(std::string_view digits);

}  // namespace veldra
