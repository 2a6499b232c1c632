#pragma once
// Reading the service's log lines: "[<timestamp> ]<LEVEL> <target>] <message>[ key=value...]".
#include <optional>
#include <string>
#include <vector>

namespace veldra::test_support {

struct LogLine {
  std::optional<std::string> timestamp;  // e.g. "2024-05-01T12:00:00Z"; absent under --systemd
  std::string level;                     // "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"
  std::string target;                    // e.g. "veldra_reconfig_server_new"
  std::string text;                      // the message followed by its key-value pairs
};

// The parts of a plain (uncoloured) service log line; nullopt for anything else.
std::optional<LogLine> parse_log_line(const std::string& line);

// The lines among `lines` that are service log lines, in order.
std::vector<LogLine> log_lines(const std::vector<std::string>& lines);

}  // namespace veldra::test_support
