// The input is what Redis sends on one notice's connection. Its first byte picks the notice's
// commands (bit 0: PUBLISH alone, or AUTH, SELECT and PUBLISH) and whether the first line is
// stretched (bit 1: MAX_REPLY_LINE - 32 'x', plus up to 63 more by the other six bits, are put
// after its type byte, so that lines around the length limit are within reach); the rest is the
// bytes received. The replies are judged as the client judges them: one after another, on what has
// arrived so far, after each read. Checked, besides not crashing: every judgement asks for more
// bytes (holding no more than a line of the limit), fails with a reason (Redis' own text for an
// error reply), or accepts one whole line of the expected type within the limit and the bytes
// given; a one-line reply the protocol allows is accepted; and the bytes arriving in two reads,
// cut anywhere, are judged as when they arrive in one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "redis/redis_protocol.h"

namespace veldra::redis_protocol {
namespace {

// The bytes, printable and with long runs of one byte shortened.
std::string show(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    const auto c = static_cast<unsigned char>(bytes[i]);
    char one[8];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      one[0] = static_cast<char>(c);
      one[1] = '\0';
    } else {
      std::snprintf(one, sizeof one, "\\x%02x", c);
    }
    if (run > 8) {
      out += std::string("<") + std::to_string(run) + " x " + one + ">";
      i += run;
    } else {
      out += one;
      ++i;
    }
  }
  return out + "\"";
}

// An optional '-' and decimal digits (leading zeros allowed) naming a value that fits in int64.
bool decimal_int64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty()) return false;
  const unsigned __int128 bound = negative ? static_cast<unsigned __int128>(INT64_MAX) + 1 : INT64_MAX;
  unsigned __int128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > bound) return false;
  }
  return true;
}

bool same(const ReplyOutcome& a, const ReplyOutcome& b) {
  return a.kind == b.kind && a.consumed == b.consumed && a.error == b.error && a.integer == b.integer;
}

std::string describe(const ReplyOutcome& outcome) {
  switch (outcome.kind) {
    case ReplyOutcome::Kind::NeedMore:
      return "needs more";
    case ReplyOutcome::Kind::Accepted:
      return "accepted " + std::to_string(outcome.consumed) + " bytes";
    case ReplyOutcome::Kind::Failed:
      return "failed: " + show(outcome.error);
  }
  return "?";
}

// What one judgement of `received` may say, and what it must say of a line it can judge.
void check_judgement(std::string_view received, const Command& command, const ReplyOutcome& outcome) {
  // Written out only for a failed check: most inputs are judged at every cut.
  const auto shown = [&] { return show(received) + " for " + command.name + ": " + describe(outcome); };
  const size_t line_end = received.find("\r\n");
  const char expected_type = command.expect == Expect::Status ? '+' : ':';
  switch (outcome.kind) {
    case ReplyOutcome::Kind::NeedMore:
      FUZZ_CHECK(outcome.consumed == 0 && outcome.error.empty(), shown());
      FUZZ_CHECK(line_end == std::string_view::npos, shown());
      FUZZ_CHECK(received.size() <= MAX_REPLY_LINE + 1,
                 shown() + "\nwaits on more than a line of the limit and its CR");
      break;
    case ReplyOutcome::Kind::Failed:
      FUZZ_CHECK(outcome.consumed == 0 && !outcome.error.empty(), shown());
      break;
    case ReplyOutcome::Kind::Accepted: {
      FUZZ_CHECK(outcome.error.empty(), shown());
      FUZZ_CHECK(outcome.consumed <= received.size(), shown());
      FUZZ_CHECK(line_end != std::string_view::npos && outcome.consumed == line_end + 2, shown());
      FUZZ_CHECK(received.front() == expected_type, shown());
      FUZZ_CHECK(line_end <= MAX_REPLY_LINE, shown() + "\nan accepted line longer than the limit");
      const std::string_view text = received.substr(1, line_end - 1);
      FUZZ_CHECK(command.expect == Expect::Status || decimal_int64(text), shown());
      // The reply alone is judged the same: nothing after it was needed.
      FUZZ_CHECK(same(read_reply(received.substr(0, outcome.consumed), command), outcome), shown());
      break;
    }
  }

  // A whole line within the limit, of the expected type or an error, is judged by what it says.
  if (received.empty() || line_end == std::string_view::npos || line_end > MAX_REPLY_LINE) return;
  const std::string_view text = received.substr(1, line_end - 1);
  if (received.front() == '-') {
    const std::string error = text.empty() ? "error reply to " + command.name : std::string(text);
    FUZZ_CHECK(outcome.kind == ReplyOutcome::Kind::Failed && outcome.error == error, shown());
  } else if (received.front() == expected_type && (command.expect == Expect::Status || decimal_int64(text))) {
    FUZZ_CHECK(outcome.kind == ReplyOutcome::Kind::Accepted, shown());
  }
}

struct Judged {
  std::vector<ReplyOutcome> outcomes;  // each reply judged, up to the first failure
  bool waiting = false;                // the last judgement asked for more bytes
};

// The replies to `commands` when `bytes` arrive in two reads, the first of `cut` bytes.
Judged judge(std::string_view bytes, size_t cut, const std::vector<Command>& commands) {
  Judged judged;
  std::string in;
  size_t next = 0;
  for (const std::string_view read : {bytes.substr(0, cut), bytes.substr(cut)}) {
    in.append(read);
    while (next < commands.size()) {
      const ReplyOutcome outcome = read_reply(in, commands[next]);
      check_judgement(in, commands[next], outcome);
      judged.waiting = outcome.kind == ReplyOutcome::Kind::NeedMore;
      if (judged.waiting) break;
      judged.outcomes.push_back(outcome);
      if (outcome.kind == ReplyOutcome::Kind::Failed) return judged;
      in.erase(0, outcome.consumed);
      ++next;
    }
  }
  return judged;
}

std::string describe(const Judged& judged) {
  std::string out;
  for (const auto& outcome : judged.outcomes) out += describe(outcome) + "; ";
  return out + (judged.waiting ? "needs more" : "done");
}

void check_cuts(std::string_view bytes, const std::vector<Command>& commands, const std::vector<size_t>& cuts) {
  const Judged whole = judge(bytes, bytes.size(), commands);
  for (const size_t cut : cuts) {
    const Judged split = judge(bytes, cut, commands);
    const bool agree = split.waiting == whole.waiting && split.outcomes.size() == whole.outcomes.size() &&
                       std::equal(split.outcomes.begin(), split.outcomes.end(), whole.outcomes.begin(), same);
    FUZZ_CHECK(agree, show(bytes) + " cut after " + std::to_string(cut) + " bytes\nin one read: " + describe(whole) +
                          "\nin two: " + describe(split));
  }
}

const std::vector<Command>& commands(bool authenticated) {
  static const std::vector<Command> publish = {{"PUBLISH", "", Expect::Integer}};
  static const std::vector<Command> all = {
      {"AUTH", "", Expect::Status}, {"SELECT", "", Expect::Status}, {"PUBLISH", "", Expect::Integer}};
  return authenticated ? all : publish;
}

}  // namespace
}  // namespace veldra::redis_protocol

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veldra::redis_protocol;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<size_t> cuts;
  if ((mode & 2) != 0 && !bytes.empty()) {
    // Every cut through a line of some 64 KiB would take too long: a few near its start, those
    // around the limit, and those through the input after the filler, where the line ends.
    const size_t filler_end = 1 + MAX_REPLY_LINE - 32 + (mode >> 2);
    bytes.insert(1, filler_end - 1, 'x');  // not a digit: reading a long integer would take most of the time
    for (size_t cut = 1; cut < 4; ++cut) cuts.push_back(cut);
    for (size_t cut = MAX_REPLY_LINE - 2; cut < MAX_REPLY_LINE + 3 && cut < filler_end; ++cut) cuts.push_back(cut);
    for (size_t cut = filler_end; cut < filler_end + 64 && cut < bytes.size(); ++cut) cuts.push_back(cut);
  } else {
    for (size_t cut = 1; cut < bytes.size(); ++cut) cuts.push_back(cut);
  }
  check_cuts(bytes, commands((mode & 1) != 0), cuts);
  return 0;
}
