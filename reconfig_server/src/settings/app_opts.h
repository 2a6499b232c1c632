#pragma once
#include <optional>
#include <string>

namespace veldra {

inline constexpr const char* PROGRAM_NAME = "veldra-reconfig-server-new";
inline constexpr const char* PROGRAM_VERSION = "2.2.7";

struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;
};

// The outcome of reading the command line: options to run with, or an exit with text to print.
struct ParsedArgs {
  std::optional<AppOpts> opts;  // set when the process should go on
  int exit_code = 0;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (parse errors)
};

ParsedArgs parse_args(int argc, const char* const* argv);

}  // namespace veldra
