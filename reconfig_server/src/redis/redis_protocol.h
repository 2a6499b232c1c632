#pragma once
// The few pieces of the Redis wire protocol that a notice needs: encoding a command, the commands
// of one notice, and judging the reply to each. Pure functions, no I/O.
//
// Why not hiredis' reader (redisReader, which the tests and the dev-store use): a notice's replies
// are at most three one-line replies of known types, and anything else ends the exchange. This
// reader judges a reply on the bytes as they arrive, builds no reply objects, and refuses a line
// longer than MAX_REPLY_LINE however its bytes arrive. hiredis' reader takes the whole grammar
// (bulk strings and arrays of the sizes the peer announces) and buffers until a reply is whole, so
// bounding what a wrong peer can make the service hold, and refusing what a notice never expects,
// would still be code of ours around it. fuzz_redis_reply holds this reader to the protocol.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redis/notice_outcome.h"
#include "text/urls.h"

namespace veldra::redis_protocol {

// A command as one array of bulk strings.
std::string encode_command(const std::vector<std::string_view>& arguments);

// What a command must be answered with to go on.
enum class Expect { Status, Integer };

struct Command {
  std::string name;   // for error texts, e.g. "PUBLISH"
  std::string bytes;  // the encoded command
  Expect expect;
};

// What a connection sends before its first PUBLISH: AUTH (when a user name or password is set),
// then SELECT (when the database is not 0).
std::vector<Command> connection_commands(const RedisSettings& settings);
Command publish_command(std::string_view channel, std::string_view payload);
// A notice on a connection of its own: the connection's commands, then its PUBLISH.
std::vector<Command> notice_commands(const RedisSettings& settings, std::string_view channel, std::string_view payload);

// A reply line longer than this, its CR LF not counted, is refused, whether its end has arrived or
// not (so it is never buffered further); real replies to the notice's commands are a few dozen
// bytes.
inline constexpr size_t MAX_REPLY_LINE = 64 * 1024;

struct ReplyOutcome {
  enum class Kind { NeedMore, Accepted, Failed };
  Kind kind = Kind::NeedMore;
  size_t consumed = 0;  // bytes of the reply, when accepted
  std::string error;    // when failed: Redis' own error text or what was wrong with the reply
  int64_t integer = 0;  // an accepted integer reply's value (PUBLISH: the subscribers that got it)
  // When failed by Redis' own error reply: that reply's length, so that a connection that goes on
  // can skip it. 0 for a reply that breaks the protocol: nothing after it can be trusted.
  size_t error_reply_length = 0;
};

// Judges the first reply in `received` against what `command` expects. Only replies made of one
// line can be accepted, so the rest of any other reply is never needed: its type byte decides.
ReplyOutcome read_reply(std::string_view received, const Command& command);

// How a refused command fails its notice: a refused AUTH, or a command refused for want of one, is
// a matter of credentials; anything else is a reply failure.
NoticeFailure refusal_class(std::string_view command, std::string_view error);

}  // namespace veldra::redis_protocol
