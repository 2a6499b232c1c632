/*
 * Checks the hex conversion both ways: bytes become lower-case digits and back, while malformed
 * digits give an empty optional instead of partial bytes.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veldra {
namespace {

TEST(Hex, BytesRoundTripThroughLowerCaseDigits) {
  const struct {
    std::string bytes;
    std::string digits;
  } cases[] = {
      {"", ""},       {std::string("\x00", 1), "00"}, {"\x0f\xf0\xff", "0ff0ff"}, {"\xd4\x1d\x8c\xd9", "d41d8cd9"},
      {"az", "617a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.bytes), c.digits);
    EXPECT_EQ(from_hex(c.digits), c.bytes) << c.digits;
  }
}

TEST(Hex, DigitsAreReadInEitherCaseAndAnythingElseIsRefused) {
  EXPECT_EQ(from_hex("D41D8Cd9"), std::string("\xd4\x1d\x8c\xd9"));
  // Covers odd lengths, a bad digit in either half of a pair, and the spaces, prefix and sign that
  // number parsers often accept.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace veldra
