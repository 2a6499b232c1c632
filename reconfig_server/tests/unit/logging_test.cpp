// Log line format, filter rule, level choice.
#include "logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace veldra::logging {
namespace {

constexpr std::time_t MAY_1_2024_NOON = 1714564800;  // 2024-05-01T12:00:00Z
constexpr std::string_view SVC = "veldra_reconfig_server_new";

// The last option, colour, is off, so the expected lines can be written as plain text.
Options plain(Level level = Level::Trace, bool timestamps = true) { return Options{level, timestamps, false}; }

// Removes ESC, "[", digits or semicolons, and "m", the form of colour and style codes. Another
// kind of escape sequence would stay in the text and make a comparison fail.
std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(FormatLine, EachLevelPaddedToFive) {
  // WARN and INFO get one blank after them, so the target starts in the same column at every
  // level.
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
  // Without timestamps the blank after the time goes too: the line opens with "[INFO", not "[
  // INFO".
  EXPECT_EQ(format_line(plain(Level::Info, false), MAY_1_2024_NOON, Level::Info, SVC,
                        "Listening on 0.0.0.0:3003 for http", {}),
            "[INFO  veldra_reconfig_server_new] Listening on 0.0.0.0:3003 for http\n");
}

TEST(FormatLine, TimestampIsUtcRfc3339WholeSeconds) {
  // Time zero must print as a real date, not be taken for a missing timestamp.
  EXPECT_EQ(format_line(plain(), 0, Level::Info, SVC, "m", {}),
            "[1970-01-01T00:00:00Z INFO  veldra_reconfig_server_new] m\n");
  // This is the last second of a leap day: one second more would be 2024-03-01T00:00:00Z. A wrong
  // leap rule or a shift to local time would change the date or the hour.
  EXPECT_EQ(format_line(plain(), 1709251199, Level::Info, SVC, "m", {}),
            "[2024-02-29T23:59:59Z INFO  veldra_reconfig_server_new] m\n");
}

TEST(FormatLine, KeyValuesInOrder) {
  // The key "b" stands before "a" to show that pairs keep the caller's order and are not sorted. A
  // value with a blank gets no quotes, and an empty value still leaves its key and the equals
  // sign, "a=".
  const KeyValues kvs = {{"store_url", "http://localhost:3001"}, {"b", "two words"}, {"a", ""}};
  EXPECT_EQ(format_line(plain(), MAY_1_2024_NOON, Level::Info, SVC, "Connected to store service", kvs),
            "[2024-05-01T12:00:00Z INFO  veldra_reconfig_server_new] Connected to store service "
            "store_url=http://localhost:3001 b=two words a=\n");
  // A longer target with a module path is written whole, and a pair's value may contain blanks, as
  // "Connection refused" does here.
  EXPECT_EQ(
      format_line(plain(Level::Error), MAY_1_2024_NOON, Level::Error,
                  "veldra_reconfig_server_new::v1::reconfigure_device",
                  "Failed connecting to Redis; device will not be notified of reconfig", {{"e", "Connection refused"}}),
      "[2024-05-01T12:00:00Z ERROR veldra_reconfig_server_new::v1::reconfigure_device] Failed connecting to "
      "Redis; device will not be notified of reconfig e=Connection refused\n");
}

TEST(FormatLine, ContinuationLinesIndentedByFourBlanks) {
  // Each newline inside the message is followed by four blanks, so a continuation line cannot be
  // mistaken for a new entry. The pairs go after the last line of the message, not after the
  // first, and one newline closes the entry.
  EXPECT_EQ(format_line(plain(), MAY_1_2024_NOON, Level::Warn, SVC, "first\nsecond\nthird", {{"k", "v"}}),
            "[2024-05-01T12:00:00Z WARN  veldra_reconfig_server_new] first\n    second\n    third k=v\n");
}

TEST(FormatLine, SystemdDropsOnlyTheTimestamp) {
  // The asterisks are already in the value handed over; the formatter passes them through
  // unchanged.
  const KeyValues kvs = {{"redis_url", "redis://:****@h"}};
  const std::string with = format_line(plain(Level::Info, true), MAY_1_2024_NOON, Level::Info, SVC, "a\nb", kvs);
  const std::string without = format_line(plain(Level::Info, false), MAY_1_2024_NOON, Level::Info, SVC, "a\nb", kvs);
  EXPECT_EQ(without, "[INFO  veldra_reconfig_server_new] a\n    b redis_url=redis://:****@h\n");
  // substr(1) drops the opening bracket of the short form, and the prefix puts it back with the
  // time and a blank. The rest of the two lines, the indentation included, must then be identical.
  EXPECT_EQ(with, "[2024-05-01T12:00:00Z " + without.substr(1));
}

TEST(FormatLine, ColourOnlyWhenEnabledAndPlainTextRecoverable) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    for (bool timestamps : {true, false}) {
      // Gives each combination its own number in a failure message: a level whose value is 2 shows
      // as 21 with timestamps and 20 without.
      SCOPED_TRACE(static_cast<int>(level) * 10 + timestamps);
      const KeyValues kvs = {{"k", "v"}};
      const std::string mono =
          format_line(Options{Level::Trace, timestamps, false}, MAY_1_2024_NOON, level, SVC, "x\ny", kvs);
      const std::string colour =
          format_line(Options{Level::Trace, timestamps, true}, MAY_1_2024_NOON, level, SVC, "x\ny", kvs);
      // The message has a second line and a pair, so the checks cover colour codes placed anywhere
      // in an entry. Once the codes are removed, the coloured text must equal the plain one byte
      // for byte, padding and indentation included.
      EXPECT_EQ(mono.find('\x1b'), std::string::npos);
      EXPECT_NE(colour.find('\x1b'), std::string::npos);
      EXPECT_EQ(strip_ansi(colour), mono);
    }
  }
}

TEST(Passes, ServiceTargetsAtOrAboveLevel) {
  // The bare service name, a longer name that begins with it, and a module path below that name
  // are all taken as the service's own.
  const std::vector<std::string_view> targets = {"veldra_reconfig_server", "veldra_reconfig_server_new",
                                                 "veldra_reconfig_server_new::v1::reconfigure_device"};
  const std::vector<Level> all = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (Level chosen : {Level::Info, Level::Debug, Level::Trace}) {
    for (auto target : targets) {
      for (Level level : all) {
        SCOPED_TRACE(std::string(target) + " chosen=" + std::to_string(static_cast<int>(chosen)) +
                     " level=" + std::to_string(static_cast<int>(level)));
        // A smaller number means a more severe level. With Info chosen, Error, Warn and Info pass
        // while Debug and Trace do not.
        const bool severe_enough = static_cast<int>(level) <= static_cast<int>(chosen);
        EXPECT_EQ(passes(plain(chosen), level, target), severe_enough);
      }
    }
  }
  // Concrete rows.
  EXPECT_TRUE(passes(plain(Level::Info), Level::Info, SVC));
  // These rows name the levels on either side of the limit outright, so they hold without the enum
  // arithmetic used in the loops above.
  EXPECT_FALSE(passes(plain(Level::Info), Level::Debug, SVC));
  EXPECT_TRUE(passes(plain(Level::Debug), Level::Debug, SVC));
  EXPECT_FALSE(passes(plain(Level::Debug), Level::Trace, SVC));
  EXPECT_TRUE(passes(plain(Level::Trace), Level::Trace, SVC));
}

TEST(Passes, LibraryTargetsNeverPass) {
  // The near misses fix how a target is matched: from its first character, with case counted, and
  // against the full service name. "veldra_reconfig" is too short, "x::veldra_reconfig_server_new"
  // has the name in the wrong place, and the capital V spoils the last one.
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
      // Severity does not help a library target: even Error is dropped with Trace chosen.
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        SCOPED_TRACE(std::string(target));
        EXPECT_FALSE(passes(plain(chosen), level, target));
      }
    }
  }
}

TEST(LevelFromFlags, TraceBeatsDebugBeatsInfo) {
  // The first argument asks for debug and the second for trace. With both set, trace wins, so the
  // more detailed level is used.
  EXPECT_EQ(level_from_flags(false, false), Level::Info);
  EXPECT_EQ(level_from_flags(true, false), Level::Debug);
  EXPECT_EQ(level_from_flags(false, true), Level::Trace);
  EXPECT_EQ(level_from_flags(true, true), Level::Trace);
}

}  // namespace
}  // namespace veldra::logging
