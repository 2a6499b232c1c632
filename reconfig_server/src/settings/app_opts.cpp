/*
 * Turns the command line into either flags to run with or text to print and an exit code. Nothing
 * is printed and the process is not ended here; the caller tells the outcomes apart by whether
 * opts is set.
 */
#include "settings/app_opts.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace veldra {

ParsedArgs parse_args(int argc, const char* const* argv) {
  AppOpts opts;
  CLI::App app;
  app.name(PROGRAM_NAME);
  app.footer("");
  app.set_help_flag("-h,--help", "Prints help information");
  app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION, "Prints version information");
  // With Throw, a repeated flag such as "-d -d" is a parse error.
  app.add_flag("-d,--debug", opts.debug)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("-s,--systemd", opts.systemd)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("-t,--trace", opts.trace)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.allow_extras(false);

  ParsedArgs result;
  try {
    // No flag takes a value; the parser would otherwise read "--debug=false" as a setting.
    for (int i = 1; i < argc; ++i) {
      // Runs before the parser, so "--help --debug=false" gives the error and exit code 1, not the
      // help.
      const std::string_view arg = argv[i];
      if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
        throw CLI::ExtrasError({std::string(arg)});
      }
    }
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must precede that one; otherwise --help would exit with 1.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.out = std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION + "\n\n" + app.help();
    return result;
  } catch (const CLI::CallForVersion& e) {
    result.out = std::string(e.what()) + "\n";
    return result;
  } catch (const CLI::ParseError& e) {
    std::ostringstream err;
    err << "error: " << e.what() << "\n\nUSAGE:\n    " << PROGRAM_NAME << " [FLAGS]\n\n"
        << "For more information try --help\n";
    result.exit_code = 1;
    result.err = err.str();
    return result;
  }
  result.opts = opts;
  return result;
}

}  // namespace veldra
