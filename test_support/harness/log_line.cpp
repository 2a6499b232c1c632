#include "harness/log_line.h"

#include <regex>

namespace veldra::test_support {

std::optional<LogLine> parse_log_line(const std::string& line) {
  static const std::regex pattern(
      R"(^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )?(ERROR|WARN |INFO |DEBUG|TRACE) (veldra_reconfig_server[A-Za-z0-9_:]*)\] (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return std::nullopt;
  LogLine out;
  if (match[1].matched) out.timestamp = match[1].str().substr(0, match[1].length() - 1);
  out.level = match[2].str();
  if (out.level.back() == ' ') out.level.pop_back();
  out.target = match[3].str();
  out.text = match[4].str();
  return out;
}

std::vector<LogLine> log_lines(const std::vector<std::string>& lines) {
  std::vector<LogLine> out;
  for (const auto& line : lines) {
    if (auto parsed = parse_log_line(line)) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace veldra::test_support
