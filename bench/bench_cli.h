#pragma once
// Command lines of the bench programs: parsed by CLI11, then checked by each program; any mistake
// ends the program with status 2 and the message, --help with its usage and status 0.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline void parse_or_exit(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    std::exit(status == 0 ? 0 : 2);
  }
}

// For a check CLI11 does not make: the message, the usage, status 2.
[[noreturn]] inline void fail(const CLI::App& app, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", app.get_name().c_str(), message.c_str(), app.help().c_str());
  std::exit(2);
}

}  // namespace bench
