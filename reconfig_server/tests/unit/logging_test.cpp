// Log line format, filter rule, level choice.
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace veldra::logging {
namespace {

// Every expected line in these tests spells this moment out as text, so changing the number means
// changing those strings too.
constexpr std::time_t MAY_1_2024_NOON = 1714564800;  // 2024-05-01T12:00:00Z
constexpr std::string_view SVC = "veldra_reconfig_server_new";

// The options are filled by position: level, timestamps, colour. Colour stays off here, so the
// expected strings hold no escape sequences. Trace is the default level, so a test that is only
// about the layout need not name one.
Options plain(Level level = Level::Trace, bool timestamps = true) { return Options{level, timestamps, false}; }

// Removes only sequences of the form ESC [ digits or semicolons m. Any other escape sequence would
// stay in the text and make the comparison with the plain line fail.
std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The level name is filled up to five characters before the blank that separates it from the
// target. WARN and INFO are therefore followed by two blanks, ERROR, DEBUG and TRACE by one, and
// the targets line up.
TEST(FormatLine, EachLevelPaddedToFive) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Error, "[2024-05-01T12:00:00Z ERROR veldra_reconfig_server_new] hello\n"},
      {Level::Warn, "[2024-05-01T12:00:00Z WARN  veldra_reconfig_server_new] hello\n"},
      {Level::Info, "[2024-05-01T12:00:00Z INFO  veldra_reconfig_server_new] hello\n"},
      {Level::Debug, "[2024-05-01T12:00:00Z DEBUG veldra_reconfig_server_new] hello\n"},
      {Level::Trace, "[2024-05-01T12:00:00Z TRACE veldra_reconfig_server_new] hello\n"},
  };
  for (const auto& [level, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(format_line(plain(), MAY_1_2024_NOON, level, SVC, "hello", {}), want);
  }
}

TEST(FormatLine, DocumentedExamples) {
  EXPECT_EQ(
      format_line(plain(Level::Info), MAY_1_2024_NOON, Level::Info, SVC, "Listening on 0.0.0.0:3003 for http", {}),
      "[2024-05-01T12:00:00Z INFO  veldra_reconfig_server_new] Listening on 0.0.0.0:3003 for http\n");
  // With timestamps off the bracket opens directly with the level. The time is still passed in,
  // but leaves no trace in the line.
  EXPECT_EQ(format_line(plain(Level::Info, false), MAY_1_2024_NOON, Level::Info, SVC,
                        "Listening on 0.0.0.0:3003 for http", {}),
            "[INFO  veldra_reconfig_server_new] Listening on 0.0.0.0:3003 for http\n");
}

// Time zero pins the zone, since a local-time conversion would shift it anywhere but at UTC.
// 1709251199 is the last second of 29 February 2024, so a wrong leap-year step or an offset of one
// second would show a different date.
TEST(FormatLine, TimestampIsUtcRfc3339WholeSeconds) {
  EXPECT_EQ(format_line(plain(), 0, Level::Info, SVC, "m", {}),
            "[1970-01-01T00:00:00Z INFO  veldra_reconfig_server_new] m\n");
  EXPECT_EQ(format_line(plain(), 1709251199, Level::Info, SVC, "m", {}),
            "[2024-02-29T23:59:59Z INFO  veldra_reconfig_server_new] m\n");
}

TEST(FormatLine, KeyValuesInOrder) {
  // The key b stands before a to show that pairs keep the order given and are not sorted. A value
  // with a blank gets no quotes, and an empty value still writes its key and the equals sign.
  const KeyValues kvs = {{"store_url", "http://localhost:3001"}, {"b", "two words"}, {"a", ""}};
  EXPECT_EQ(format_line(plain(), MAY_1_2024_NOON, Level::Info, SVC, "Connected to store service", kvs),
            "[2024-05-01T12:00:00Z INFO  veldra_reconfig_server_new] Connected to store service "
            "store_url=http://localhost:3001 b=two words a=\n");
  EXPECT_EQ(
      format_line(plain(Level::Error), MAY_1_2024_NOON, Level::Error,
                  "veldra_reconfig_server_new::v1::reconfigure_device",
                  "Failed connecting to Redis; device will not be notified of reconfig", {{"e", "Connection refused"}}),
      "[2024-05-01T12:00:00Z ERROR veldra_reconfig_server_new::v1::reconfigure_device] Failed connecting to "
      "Redis; device will not be notified of reconfig e=Connection refused\n");
}

// A line break in the message is kept and followed by four blanks, so a continuation cannot be
// mistaken for a new record, which starts with a bracket. The key-values come once, after the last
// message line. Line breaks in values are handled differently: they are escaped, as the next test
// shows.
TEST(FormatLine, ContinuationLinesIndentedByFourBlanks) {
  EXPECT_EQ(format_line(plain(), MAY_1_2024_NOON, Level::Warn, SVC, "first\nsecond\nthird", {{"k", "v"}}),
            "[2024-05-01T12:00:00Z WARN  veldra_reconfig_server_new] first\n    second\n    third k=v\n");
}

// What a peer puts in a value (an error reply, a device id) cannot start a line of its own or
// send the terminal commands; every value the service wrote before is written the same.
TEST(FormatLine, ValuesEscapeControlsAndBadBytesAndAreCutPastTheBound) {
  // Ten bytes over the bound, which is the number the cut marker must report.
  const std::string long_ascii(MAX_VALUE_BYTES + 10, 'a');
  // 'é' is two bytes: the bound falls inside the last one, so the cut moves back before it.
  const std::string long_accented = std::string(MAX_VALUE_BYTES - 1, 'a') + "\xc3\xa9" + "tail";
  // Control characters and bytes that are not valid UTF-8 are escaped, the latter one by one: the
  // three bytes of an encoded surrogate give three \x groups. Valid two-byte controls such as C2
  // 85 are written by code point, while C2 A0, just past that range, is kept. A backslash is not
  // escaped, so a value holding a literal backslash and n looks the same as an escaped line break.
  // For long_accented the input is MAX_VALUE_BYTES + 5 bytes and MAX_VALUE_BYTES - 1 are kept,
  // which leaves 6 cut.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Connection refused", "Connection refused"},
      {"two words, quotes \" and \\ stay", "two words, quotes \" and \\ stay"},
      {"ERR x\n[2024-05-01T12:00:00Z INFO  veldra_reconfig_server_new] forged",
       "ERR x\\n[2024-05-01T12:00:00Z INFO  veldra_reconfig_server_new] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b end", "c1 \\u{85} \\u{9b} end"},
      {"kept: \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
       "kept: \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"bad \xff \xc3 \xed\xa0\x80 \xc0\xaf", "bad \\xff \\xc3 \\xed\\xa0\\x80 \\xc0\\xaf"},
      {"truncated \xe2\x80", "truncated \\xe2\\x80"},
      {long_ascii, std::string(MAX_VALUE_BYTES, 'a') + "...[10 bytes cut]"},
      {std::string(MAX_VALUE_BYTES, 'b'), std::string(MAX_VALUE_BYTES, 'b')},
      {long_accented, std::string(MAX_VALUE_BYTES - 1, 'a') + "...[6 bytes cut]"},
  };
  for (const auto& [value, written] : cases) {
    // The long cases would flood a failure message, so the trace shows at most their first 80
    // bytes.
    SCOPED_TRACE(value.substr(0, 80));
    const std::string line = format_line(plain(), MAY_1_2024_NOON, Level::Error, SVC, "m", {{"e", value}});
    EXPECT_EQ(line, "[2024-05-01T12:00:00Z ERROR veldra_reconfig_server_new] m e=" + written + "\n");
    // The first line break found must be the last byte, which rules out one anywhere inside the
    // record.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
  }
}

TEST(FormatLine, SystemdDropsOnlyTheTimestamp) {
  const KeyValues kvs = {{"redis_url", "redis://:****@h"}};
  const std::string with = format_line(plain(Level::Info, true), MAY_1_2024_NOON, Level::Info, SVC, "a\nb", kvs);
  const std::string without = format_line(plain(Level::Info, false), MAY_1_2024_NOON, Level::Info, SVC, "a\nb", kvs);
  EXPECT_EQ(without, "[INFO  veldra_reconfig_server_new] a\n    b redis_url=redis://:****@h\n");
  // Dropping the opening bracket of the short line and putting the bracket and time in front must
  // give the long line byte for byte, so nothing besides the timestamp may depend on the option.
  EXPECT_EQ(with, "[2024-05-01T12:00:00Z " + without.substr(1));
}

// The message has two lines and a key-value pair, so the comparison also covers indentation and
// pairs, for all five levels with and without a timestamp.
TEST(FormatLine, ColourOnlyWhenEnabledAndPlainTextRecoverable) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    for (bool timestamps : {true, false}) {
      // Packs both loop variables into one number: the last digit is 1 with timestamps and 0
      // without, the digits before it are the level's value.
      SCOPED_TRACE(static_cast<int>(level) * 10 + timestamps);
      const KeyValues kvs = {{"k", "v"}};
      const std::string mono =
          format_line(Options{Level::Trace, timestamps, false}, MAY_1_2024_NOON, level, SVC, "x\ny", kvs);
      const std::string colour =
          format_line(Options{Level::Trace, timestamps, true}, MAY_1_2024_NOON, level, SVC, "x\ny", kvs);
      EXPECT_EQ(mono.find('\x1b'), std::string::npos);
      EXPECT_NE(colour.find('\x1b'), std::string::npos);
      // Colour may only add sequences around the text. Padding counted over the escape bytes, or a
      // blank moved by them, would break this equality.
      EXPECT_EQ(strip_ansi(colour), mono);
    }
  }
}

// The service's targets are accepted with and without the _new ending and with a module path
// behind it.
TEST(Passes, ServiceTargetsAtOrAboveLevel) {
  const std::vector<std::string_view> targets = {"veldra_reconfig_server", "veldra_reconfig_server_new",
                                                 "veldra_reconfig_server_new::v1::reconfigure_device"};
  const std::vector<Level> all = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (Level chosen : {Level::Info, Level::Debug, Level::Trace}) {
    for (auto target : targets) {
      for (Level level : all) {
        SCOPED_TRACE(std::string(target) + " chosen=" + std::to_string(static_cast<int>(chosen)) +
                     " level=" + std::to_string(static_cast<int>(level)));
        // This relies on the enum running from Error, the smallest value, to Trace, the largest.
        // If that order changed, this expectation would change with it, which is why the rows
        // after the loops name their levels and results outright.
        const bool severe_enough = static_cast<int>(level) <= static_cast<int>(chosen);
        EXPECT_EQ(passes(plain(chosen), level, target), severe_enough);
      }
    }
  }
  // Concrete rows.
  EXPECT_TRUE(passes(plain(Level::Info), Level::Info, SVC));
  EXPECT_FALSE(passes(plain(Level::Info), Level::Debug, SVC));
  EXPECT_TRUE(passes(plain(Level::Debug), Level::Debug, SVC));
  EXPECT_FALSE(passes(plain(Level::Debug), Level::Trace, SVC));
  EXPECT_TRUE(passes(plain(Level::Trace), Level::Trace, SVC));
}

// The match is case-sensitive and starts at the first character. "veldra_reconfig" is too short,
// "x::veldra_reconfig_server_new" has the name in the wrong place, and a capital V is enough to
// miss. Severity does not help: even an Error from such a target is dropped when Trace is chosen.
TEST(Passes, LibraryTargetsNeverPass) {
  const std::vector<std::string_view> targets = {"grpc",
                                                 "protobuf",
                                                 "h2",
                                                 "tonic",
                                                 "hyper",
                                                 "",
                                                 "veldra",
                                                 "veldra_reconfig",
                                                 "x::veldra_reconfig_server_new",
                                                 "Veldra_reconfig_server_new",
                                                 LIBRARY_TARGET};
  for (auto target : targets) {
    for (Level chosen : {Level::Info, Level::Debug, Level::Trace}) {
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        SCOPED_TRACE(std::string(target));
        EXPECT_FALSE(passes(plain(chosen), level, target));
      }
    }
  }
}

// The first argument is the debug flag and the second the trace flag. Giving both is not an error;
// the more detailed level wins.
TEST(LevelFromFlags, TraceBeatsDebugBeatsInfo) {
  EXPECT_EQ(level_from_flags(false, false), Level::Info);
  EXPECT_EQ(level_from_flags(true, false), Level::Debug);
  EXPECT_EQ(level_from_flags(false, true), Level::Trace);
  EXPECT_EQ(level_from_flags(true, true), Level::Trace);
}

}  // namespace
}  // namespace veldra::logging
