// The notice's Redis commands and the judging of their replies.
#include "redis/redis_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "redis/redis_client.h"

namespace veldra::redis_protocol {
namespace {

TEST(EncodeCommand, SendsEachArgumentAsABulkStringWithItsExactBytes) {
  // The payload holds a zero byte and a CR LF, so its view needs the explicit length 4. The reader
  // relies on the announced lengths, not on line ends, to find where an argument stops. The 18
  // counts the bytes of the channel name, blank included.
  EXPECT_EQ(encode_command({"PUBLISH", "d:tunnelOutbox:a b", std::string_view("\x3A\x00\r\n", 4)}),
            "*3\r\n$7\r\nPUBLISH\r\n$18\r\nd:tunnelOutbox:a b\r\n$4\r\n" + std::string("\x3A\x00\r\n", 4) + "\r\n");
  // An empty argument is still sent, as length 0 followed by an empty line, and is counted in the
  // array header.
  EXPECT_EQ(encode_command({"AUTH", ""}), "*2\r\n$4\r\nAUTH\r\n$0\r\n\r\n");
}

// AUTH comes before SELECT and both before PUBLISH, since a server that asks for a password
// refuses other commands until then. Database 0 sends no SELECT, as a new connection starts there.
// A user name without a password is sent with an empty password, not left out.
TEST(NoticeCommands, AuthenticatesAndSelectsOnlyWhenTheSettingsSaySo) {
  struct Case {
    std::string name;
    RedisSettings settings;
    std::vector<std::string> expected;  // the encoded commands
  };
  const auto settings = [](int64_t database, std::optional<std::string> username, std::optional<std::string> password) {
    RedisSettings s;
    s.host = "h";
    s.database = database;
    s.username = std::move(username);
    s.password = std::move(password);
    return s;
  };
  const std::string publish = encode_command({"PUBLISH", "ch", "pl"});
  const std::vector<Case> cases = {
      {"plain", settings(0, std::nullopt, std::nullopt), {publish}},
      {"database", settings(3, std::nullopt, std::nullopt), {encode_command({"SELECT", "3"}), publish}},
      {"password", settings(0, std::nullopt, "pw"), {encode_command({"AUTH", "pw"}), publish}},
      {"user and password",
       settings(12, "u", "pw"),
       {encode_command({"AUTH", "u", "pw"}), encode_command({"SELECT", "12"}), publish}},
      {"user without password", settings(0, "u", std::nullopt), {encode_command({"AUTH", "u", ""}), publish}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto commands = notice_commands(c.settings, "ch", "pl");
    std::vector<std::string> encoded;
    for (const auto& command : commands) encoded.push_back(command.bytes);
    EXPECT_EQ(encoded, c.expected);
    // The replies differ by position: PUBLISH comes last and answers with an integer, and the
    // commands before it answer with a status line. Reading a reply against the wrong command
    // would make a good reply fail.
    EXPECT_EQ(commands.back().expect, Expect::Integer);
    for (size_t i = 0; i + 1 < commands.size(); ++i) EXPECT_EQ(commands[i].expect, Expect::Status);
  }
}

// Fields that do not apply to the kind must keep their empty values: consumed is 0 unless the
// reply is accepted, error is empty unless it failed, and integer is 0 except where a case sets
// it.
struct ReplyCase {
  std::string received;
  Expect expect;
  ReplyOutcome::Kind kind;
  size_t consumed;    // when accepted
  std::string error;  // when failed
  int64_t integer = 0;
};

TEST(ReadReply, AcceptsOnlyTheExpectedOneLineReplyAndNamesWhatIsWrong) {
  using K = ReplyOutcome::Kind;
  // The consumed count includes the type byte and the CR LF: the largest 64-bit integer takes 1 +
  // 19 + 2 = 22. Twenty nines overflow and are refused rather than clamped. An error reply is
  // awaited to its line end because its text becomes the error; when that text is empty, a message
  // naming the command takes its place.
  const std::vector<ReplyCase> cases = {
      {"", Expect::Integer, K::NeedMore, 0, ""},
      {":", Expect::Integer, K::NeedMore, 0, ""},
      {":12\r", Expect::Integer, K::NeedMore, 0, ""},
      {":12\r\n", Expect::Integer, K::Accepted, 5, "", 12},
      {":0\r\n:1\r\n", Expect::Integer, K::Accepted, 4, "", 0},  // what follows is not looked at
      {":-3\r\n", Expect::Integer, K::Accepted, 5, "", -3},
      {":9223372036854775807\r\n", Expect::Integer, K::Accepted, 22, "", INT64_MAX},
      {"+OK\r\n", Expect::Status, K::Accepted, 5, ""},
      {"+OK\r\n+OK\r\n", Expect::Status, K::Accepted, 5, ""},
      {":\r\n", Expect::Integer, K::Failed, 0, "protocol error: invalid integer reply to PUBLISH"},
      {":1x\r\n", Expect::Integer, K::Failed, 0, "protocol error: invalid integer reply to PUBLISH"},
      {":99999999999999999999\r\n", Expect::Integer, K::Failed, 0, "protocol error: invalid integer reply to PUBLISH"},
      {"-NOAUTH Authentication required.\r\n", Expect::Integer, K::Failed, 0, "NOAUTH Authentication required."},
      {"-WRONGPASS invalid username-password pair\r\n", Expect::Status, K::Failed, 0,
       "WRONGPASS invalid username-password pair"},
      {"-\r\n", Expect::Integer, K::Failed, 0, "error reply to PUBLISH"},
      {"-ERR no line end yet", Expect::Integer, K::NeedMore, 0, ""},
      // The type byte alone decides: the rest of such a reply is never awaited.
      {"$", Expect::Integer, K::Failed, 0, "unexpected bulk string reply to PUBLISH"},
      {"$1\r\n1\r\n", Expect::Integer, K::Failed, 0, "unexpected bulk string reply to PUBLISH"},
      {"*2\r\n", Expect::Integer, K::Failed, 0, "unexpected array reply to PUBLISH"},
      {"+OK\r\n", Expect::Integer, K::Failed, 0, "unexpected status reply to PUBLISH"},
      {":1\r\n", Expect::Status, K::Failed, 0, "unexpected integer reply to PUBLISH"},
      {"hello\r\n", Expect::Integer, K::Failed, 0, "protocol error: a reply cannot begin with byte 0x68"},
      {std::string("\0", 1), Expect::Integer, K::Failed, 0, "protocol error: a reply cannot begin with byte 0x00"},
      {"\xFF", Expect::Integer, K::Failed, 0, "protocol error: a reply cannot begin with byte 0xFF"},
  };
  for (const auto& c : cases) {
    // Prints the reply with its control bytes escaped, so a failing case can be read.
    SCOPED_TRACE(testing::PrintToString(c.received));
    // The command's encoded bytes may stay empty here: judging a reply needs only its name, for
    // the error texts, and the expected type.
    const Command command{"PUBLISH", "", c.expect};
    const ReplyOutcome outcome = read_reply(c.received, command);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.consumed, c.consumed);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.integer, c.integer);
  }
}

TEST(ReadReply, RefusesALineThatNeverEnds) {
  const Command command{"PUBLISH", "", Expect::Integer};
  // The type byte counts towards the limit, so this is exactly MAX_REPLY_LINE bytes with no end.
  // One more byte without a line end is refused, which bounds what a caller has to keep while it
  // waits.
  const std::string at_limit = ":" + std::string(MAX_REPLY_LINE - 1, '1');
  EXPECT_EQ(read_reply(at_limit, command).kind, ReplyOutcome::Kind::NeedMore);
  const ReplyOutcome outcome = read_reply(at_limit + "1", command);
  EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "protocol error: reply line too long");
}

// A line's judgement does not hang on how its bytes were cut into reads: one over the limit is
// refused even when its end came with it, and one at the limit is not refused for a first read
// that ends with its CR.
TEST(ReadReply, JudgesALongLineTheSameWhereverItsReadsEnd) {
  using K = ReplyOutcome::Kind;
  const Command command{"AUTH", "", Expect::Status};
  const std::string at_limit = "+" + std::string(MAX_REPLY_LINE - 1, 'x');
  const std::string too_long = "protocol error: reply line too long";
  // The limit leaves out the CR LF, so the accepted line consumes MAX_REPLY_LINE + 2 bytes. The
  // other two lines are one byte too long. The last of them begins as an error reply, yet reports
  // its length and not its text.
  const std::vector<ReplyCase> cases = {
      {at_limit + "\r\n", Expect::Status, K::Accepted, MAX_REPLY_LINE + 2, ""},
      {at_limit + "x\r\n", Expect::Status, K::Failed, 0, too_long},
      {"-" + std::string(MAX_REPLY_LINE, 'E') + "\r\n", Expect::Status, K::Failed, 0, too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.received.front() << " line of " << c.received.size() - 2 << " bytes");
    const ReplyOutcome whole = read_reply(c.received, command);
    EXPECT_EQ(whole.kind, c.kind);
    EXPECT_EQ(whole.consumed, c.consumed);
    EXPECT_EQ(whole.error, c.error);
    // The cuts fall at the limit, one byte past it, and just before the final LF. For the accepted
    // line the last two are the same place, right after its CR, where counting that CR as part of
    // the line would wrongly refuse it.
    for (const size_t cut : {MAX_REPLY_LINE, MAX_REPLY_LINE + 1, c.received.size() - 1}) {
      const ReplyOutcome first = read_reply(std::string_view(c.received).substr(0, cut), command);
      // A first read may ask for more or already give the final verdict with the same error. It
      // may not fail a line that is accepted when read whole.
      EXPECT_TRUE(first.kind == K::NeedMore || (first.kind == c.kind && first.error == c.error))
          << "a first read of " << cut << " bytes: " << first.error;
    }
  }
}

}  // namespace
}  // namespace veldra::redis_protocol
