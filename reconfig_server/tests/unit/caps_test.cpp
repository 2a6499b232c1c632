// The caps on work in progress read from the environment.
#include "settings/caps.h"

#include <gtest/gtest.h>

namespace veldra {
namespace {

TEST(ParseCap, TakesDecimalDigitsFromOneTo100000) {
  // nullopt stands for a variable that is not set and yields the default, here 128; an empty
  // string is a set value and is refused below.
  const auto unset = parse_cap("MAX_X", std::nullopt, 128);
  ASSERT_TRUE(unset.ok()) << unset.status().error_message();
  EXPECT_EQ(*unset, 128u);
  // A leading zero does not mean octal: "0100" is 100, not 64. 100000 is the inclusive upper end.
  const std::vector<std::pair<std::string, size_t>> good = {{"1", 1}, {"64", 64}, {"0100", 100}, {"100000", 100000}};
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    const auto parsed = parse_cap("MAX_X", text, 128);
    ASSERT_TRUE(parsed.ok()) << parsed.status().error_message();
    EXPECT_EQ(*parsed, value);
  }
  // 100001 is one past the end, and the long run of nines would overflow 64 bits, so it must not
  // wrap into range.
  const std::vector<std::string> bad = {
      "", "0", "000", "100001", "99999999999999999999999", "-1", "+5", " 5", "5 ", "5k", "1e3", "0x10", "\xD9\xA3"};
  for (const auto& text : bad) {
    // PrintToString quotes and escapes the text, which keeps "" and " 5" recognisable in a
    // failure.
    SCOPED_TRACE(testing::PrintToString(text));
    const auto parsed = parse_cap("MAX_X", text, 128);
    EXPECT_FALSE(parsed.ok());
    EXPECT_NE(parsed.status().error_message().find("MAX_X must be a whole number from 1 to 100000"), std::string::npos)
        << parsed.status().error_message();
  }
  EXPECT_NE(parse_cap("MAX_X", "5k", 1).status().error_message().find("not \"5k\""), std::string::npos);
  EXPECT_EQ(parse_cap("MAX_X", "\x1B[2J", 1).status().error_message().find('\x1B'), std::string::npos)
      << "control bytes are not echoed";
}

}  // namespace
}  // namespace veldra
