/*
 * Builds the byte strings sent to Redis and judges what comes back, keeping no state between
 * calls. notice_commands pairs each encoded command with the kind of reply it needs. The caller
 * sends one command, then passes its input so far to read_reply with that same command until the
 * outcome is no longer NeedMore. An accepted outcome says how many bytes to drop before the next
 * reply is judged.
 */
#include "redis/redis_protocol.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace veldra::redis_protocol {
namespace {

// An empty name marks a byte that begins no known reply. '-' gets one too, so read_reply tests for
// it separately.
std::string_view type_name(char type) {
  switch (type) {
    case '+':
      return "status";
    case ':':
      return "integer";
    case '$':
      return "bulk string";
    case '*':
      return "array";
    default:
      return "";
  }
}

ReplyOutcome failed(std::string error) { return {ReplyOutcome::Kind::Failed, 0, std::move(error)}; }

// The whole text must be one number that fits: "12x" stops short of the end, and an overflow sets
// the error. A minus sign is taken, a plus sign or leading space is not.
std::optional<int64_t> parse_integer(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

// Lengths count bytes, so an argument may itself hold CR LF. {"SELECT", "2"} becomes *2, $6,
// SELECT, $1, 2, each followed by CR LF.
std::string encode_command(const std::vector<std::string_view>& arguments) {
  std::string out = "*" + std::to_string(arguments.size()) + "\r\n";
  for (const auto argument : arguments) {
    out += "$" + std::to_string(argument.size()) + "\r\n";
    out += argument;
    out += "\r\n";
  }
  return out;
}

std::vector<Command> connection_commands(const RedisSettings& settings) {
  std::vector<Command> commands;
  // A user name without a password still sends three arguments, the last one empty; a password
  // alone sends the two-argument form.
  if (settings.username || settings.password) {
    const std::string_view password = settings.password ? std::string_view(*settings.password) : std::string_view();
    commands.push_back({"AUTH",
                        settings.username ? encode_command({"AUTH", *settings.username, password})
                                          : encode_command({"AUTH", password}),
                        Expect::Status});
  }
  if (settings.database != 0) {
    commands.push_back({"SELECT", encode_command({"SELECT", std::to_string(settings.database)}), Expect::Status});
  }
  return commands;
}

Command publish_command(std::string_view channel, std::string_view payload) {
  return {"PUBLISH", encode_command({"PUBLISH", channel, payload}), Expect::Integer};
}

std::vector<Command> notice_commands(const RedisSettings& settings, std::string_view channel,
                                     std::string_view payload) {
  std::vector<Command> commands = connection_commands(settings);
  commands.push_back(publish_command(channel, payload));
  return commands;
}

ReplyOutcome read_reply(std::string_view received, const Command& command) {
  if (received.empty()) return {};
  const char type = received.front();
  if (type != '-' && type_name(type).empty()) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(type));
    return failed(std::string("protocol error: a reply cannot begin with byte ") + byte);
  }
  const bool expected =
      (type == '+' && command.expect == Expect::Status) || (type == ':' && command.expect == Expect::Integer);
  if (type != '-' && !expected) {
    return failed("unexpected " + std::string(type_name(type)) + " reply to " + command.name);
  }

  // `end` is also the count of bytes before the CR, type byte included: for ":12\r\n" it is 3, the
  // text is "12" and 5 bytes are consumed.
  const size_t end = received.find("\r\n");
  // The line's length whether or not its end has arrived, a last CR (which may begin the end) not
  // counted: a line is then refused or not whatever reads its bytes came in.
  const size_t line = end != std::string_view::npos ? end : received.size() - (received.back() == '\r' ? 1 : 0);
  if (line > MAX_REPLY_LINE) return failed("protocol error: reply line too long");
  if (end == std::string_view::npos) return {};
  const std::string_view text = received.substr(1, end - 1);
  if (type == '-') {
    ReplyOutcome refused = failed(text.empty() ? "error reply to " + command.name : std::string(text));
    refused.error_reply_length = end + 2;
    return refused;
  }
  if (type == '+') return {ReplyOutcome::Kind::Accepted, end + 2, {}};
  const std::optional<int64_t> integer = parse_integer(text);
  if (!integer) return failed("protocol error: invalid integer reply to " + command.name);
  return {ReplyOutcome::Kind::Accepted, end + 2, {}, *integer};
}

// For AUTH the error text is not looked at, so a malformed reply to it counts as auth too.
NoticeFailure refusal_class(std::string_view command, std::string_view error) {
  const bool credentials = command == "AUTH" || error.starts_with("NOAUTH") || error.starts_with("WRONGPASS");
  return credentials ? NoticeFailure::auth : NoticeFailure::reply;
}

}  // namespace veldra::redis_protocol
