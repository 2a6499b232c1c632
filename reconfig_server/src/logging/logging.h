#pragma once
// The process-wide logger: one line per record on standard error, written with one write.
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Only records whose target begins with this name are ever written.
inline constexpr std::string_view FILTER_NAME = "veldra_reconfig_server";
// Targets of the service's own records.
inline constexpr std::string_view TARGET = "veldra_reconfig_server_new";
// Target under which the gRPC and protobuf libraries' own messages arrive (always dropped).
inline constexpr std::string_view LIBRARY_TARGET = "grpc";

using KeyValues = std::vector<std::pair<std::string_view, std::string>>;

struct Options {
  Level level = Level::Info;
  bool timestamps = true;  // false under --systemd
  bool color = false;      // true when standard error is a terminal
};

// The level chosen by the flags: trace beats debug, debug beats the default info.
Level level_from_flags(bool debug, bool trace);

// A key-value value longer than this many bytes is cut (at a character boundary) and marked
// "...[N bytes cut]"; a peer's error text can be long, a log line should not be.
inline constexpr size_t MAX_VALUE_BYTES = 1024;

// Pure formatting of one record into its line, including the final line feed. Values are written
// as they are except for what could forge or garble a line: control characters (C0, DEL and C1)
// are written escaped (`\n`, `\r`, `\t`, `\x1b`, `\u{85}`), bytes that are not UTF-8 as `\xHH`.
std::string format_line(const Options& options, std::optional<std::time_t> when, Level level, std::string_view target,
                        std::string_view message, const KeyValues& kvs);

// Pure filter rule.
bool passes(const Options& options, Level level, std::string_view target);

// Installs the logger once, before any record; also routes the libraries' logging into it, with
// gRPC's own verbosity fixed at errors whatever the environment says.
void install(Options options);

// Receives every message the gRPC library logs, before filtering, on the library's thread and
// possibly under the library's locks: it may only record what it sees and return.
using LibraryHook = void (*)(std::string_view message);
void set_library_hook(LibraryHook hook);

void log(Level level, std::string_view target, std::string_view message, const KeyValues& kvs = {});

}  // namespace veldra::logging
