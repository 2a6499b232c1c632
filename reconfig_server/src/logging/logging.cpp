/*
 * Formats log records as single strings and writes them to standard error. install stores the
 * options and points the gRPC and protobuf loggers at the sinks here, which end in log like the
 * service's own records. log filters with passes, builds the text with format_line and sends it
 * through write_all. gRPC records also go to an optional hook, whatever the filter decides.
 */
#include "logging/logging.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace veldra::logging {
namespace {

// Read without a lock by log, so install must finish before other threads start logging.
Options g_options;
// Atomic because gRPC may log from its own threads while the hook is being set.
std::atomic<LibraryHook> g_library_hook{nullptr};

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

void write_all(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // One write per line; only a short write (rare, for very long lines) needs another.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest of the line is dropped: a failure to write the log has nowhere to be reported.
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Level from_gpr(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_ERROR:
      return Level::Error;
    case GPR_LOG_SEVERITY_INFO:
      return Level::Info;
    default:
      return Level::Debug;
  }
}

void grpc_log_sink(gpr_log_func_args* args) {
  // Runs before log, so the hook sees records that passes would drop.
  if (LibraryHook hook = g_library_hook.load()) hook(args->message);
  log(from_gpr(args->severity), LIBRARY_TARGET, args->message);
}

void protobuf_log_sink(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                       const std::string& message) {
  // Fatal ranks above error and maps to Error too; anything lower becomes Warn.
  log(level >= google::protobuf::LOGLEVEL_ERROR ? Level::Error : Level::Warn, "protobuf", message);
}

// The length of the UTF-8 sequence that starts `rest`, or 0 when it does not start one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_sequence_length(std::string_view rest) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  // The range allowed for the second byte. Four leads narrow it: E0 starts at A0 (U+0800) and F0
  // at 90 (U+10000) to exclude overlong forms, ED stops at 9F (U+D7FF) before the surrogates, and
  // F4 stops at 8F (U+10FFFF).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only encode ASCII in an overlong form, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid; this also keeps the reads below in
  // bounds.
  if (rest.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void append_escaped_byte(std::string& line, unsigned char c) {
  switch (c) {
    case '\n':
      line += "\\n";
      return;
    case '\r':
      line += "\\r";
      return;
    case '\t':
      line += "\\t";
      return;
    default:
      line += fmt::format("\\x{:02x}", c);
  }
}

void append_value(std::string& line, std::string_view value) {
  size_t end = value.size();
  if (end > MAX_VALUE_BYTES) {
    // value[end] is the first byte left out. If it is a continuation byte, the cut falls inside a
    // character: for a three-byte one starting at end - 1, a single step back leaves it out whole.
    // Three steps are enough, as a UTF-8 character has at most four bytes.
    end = MAX_VALUE_BYTES;
    // Back to the start of a character, so the cut splits none.
    for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++back) {
      --end;
    }
  }
  for (size_t i = 0; i < end;) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        append_escaped_byte(line, c);
      } else {
        line += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Limited to `end`, so a sequence is not completed with bytes beyond the cut.
    const size_t length = utf8_sequence_length(value.substr(i, end - i));
    if (length == 0) {
      // Only this byte is escaped, FF as \xff, and decoding resumes at the next one, so one bad
      // byte does not hide the valid text after it.
      append_escaped_byte(line, c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      line += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));  // a C1 control
      i += 2;
    } else {
      line.append(value.substr(i, length));
      i += length;
    }
  }
  // Counts bytes of the original value, not of its longer escaped form.
  if (end < value.size()) line += fmt::format("...[{} bytes cut]", value.size() - end);
}

}  // namespace

Level level_from_flags(bool debug, bool trace) {
  // Trace wins when both flags are set.
  if (trace) return Level::Trace;
  if (debug) return Level::Debug;
  return Level::Info;
}

bool passes(const Options& options, Level level, std::string_view target) {
  // The target is matched by prefix, and the comparison relies on Level's values rising with
  // verbosity.
  return target.starts_with(FILTER_NAME) && static_cast<int>(level) <= static_cast<int>(options.level);
}

std::string format_line(const Options& options, std::optional<std::time_t> when, Level level, std::string_view target,
                        std::string_view message, const KeyValues& kvs) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  const bool color = options.color;
  if (color) line += DIM;
  line += '[';
  if (color) line += RESET;
  if (options.timestamps) {
    std::time_t t = when.value_or(std::time(nullptr));
    std::tm tm{};
    gmtime_r(&t, &tm);
    line += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (color) line += level_color(level);
  // Padded to five characters, so "INFO " and "ERROR" keep the targets aligned.
  line += fmt::format("{:<5}", level_word(level));
  if (color) line += RESET;
  line += ' ';
  line += target;
  if (color) line += DIM;
  line += ']';
  if (color) line += RESET;
  line += ' ';
  for (char c : message) {
    line += c;
    // Continuation lines are indented, so they cannot be taken for the start of a new record.
    if (c == '\n') line += "    ";
  }
  for (const auto& [key, value] : kvs) {
    line += ' ';
    line += key;
    line += '=';
    append_value(line, value);
  }
  // Part of the string, so text and line end normally go out in the same write.
  line += '\n';
  return line;
}

void install(Options options) {
  // Stored before the sinks are installed, since a record arriving through them is filtered with
  // these options.
  g_options = options;
  // Set before gRPC starts, so GRPC_VERBOSITY cannot hide the errors the service watches for.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(grpc_log_sink);
  google::protobuf::SetLogHandler(protobuf_log_sink);
}

void set_library_hook(LibraryHook hook) { g_library_hook.store(hook); }

void log(Level level, std::string_view target, std::string_view message, const KeyValues& kvs) {
  // Checked first, so a dropped record costs no formatting.
  if (!passes(g_options, level, target)) return;
  write_all(format_line(g_options, std::nullopt, level, target, message, kvs));
}

}  // namespace veldra::logging
