// command line.
#include "settings/app_opts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace veldra {
namespace {

// Puts a program name at argv[0], as main receives it, so the arguments under test start at index
// 1. The pointers borrow from `args`, which outlives the call, and no null pointer closes the
// array, so argc alone marks its end.
ParsedArgs run(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"veldra-reconfig-server-new"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Whether `text` names `arg` as a word of its own (bounded by blanks, quotes, brackets or punctuation).
bool names_argument(const std::string& text, const std::string& arg) {
  // Neither '-' nor '=' is a boundary, so "--debug" does not count as naming "-d", and
  // "--debug=true" does not count as naming "--debug".
  auto boundary = [](char c) {
    // isspace is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    return std::isspace(static_cast<unsigned char>(c)) ||
           std::string_view("'\"`:,;()[]{}").find(c) != std::string_view::npos;
  };
  // A hit inside a longer word must not end the search. In "--debug (-d)", looking for "-d" first
  // hits position 1, fails on both sides, then succeeds at 9 between the brackets.
  for (size_t pos = text.find(arg); pos != std::string::npos; pos = text.find(arg, pos + 1)) {
    const bool left = pos == 0 || boundary(text[pos - 1]);
    const size_t end = pos + arg.size();
    const bool right = end == text.size() || boundary(text[end]);
    if (left && right) return true;
  }
  return false;
}

struct OkCase {
  std::vector<std::string> args;
  bool debug, systemd, trace;
};

TEST(ParseArgs, FlagsSetTheirFields) {
  // Each row gives all three expected fields, so a flag that also switched on another one would
  // fail. The bundled rows, such as "-dst", check that short flags can share one dash in differing
  // orders.
  const std::vector<OkCase> cases = {
      {{}, false, false, false},
      {{"-d"}, true, false, false},
      {{"--debug"}, true, false, false},
      {{"-s"}, false, true, false},
      {{"--systemd"}, false, true, false},
      {{"-t"}, false, false, true},
      {{"--trace"}, false, false, true},
      {{"-dt"}, true, false, true},
      {{"-td"}, true, false, true},
      {{"-dst"}, true, true, true},
      {{"-d", "-s", "-t"}, true, true, true},
      {{"--debug", "--trace"}, true, false, true},
      {{"--systemd", "-d"}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    const auto r = run(c.args);
    // Must be an ASSERT, since the lines below dereference `opts`; the parser's error text
    // explains a failure.
    ASSERT_TRUE(r.opts.has_value()) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.opts->debug, c.debug);
    EXPECT_EQ(r.opts->systemd, c.systemd);
    EXPECT_EQ(r.opts->trace, c.trace);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ParseArgs, HelpPrintsUsageAndExitsZero) {
  for (const auto& flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto r = run({flag});
    EXPECT_FALSE(r.opts.has_value());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("veldra-reconfig-server-new"), std::string::npos) << r.out;
    // The version is spelled out here and in the --version test, so both change when the program's
    // version does.
    EXPECT_NE(r.out.find("2.2.7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Prints help information"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Prints version information"), std::string::npos) << r.out;
    for (const auto& f : {"--debug", "--systemd", "--trace", "--help", "--version"}) {
      EXPECT_NE(r.out.find(f), std::string::npos) << f << " missing from:\n" << r.out;
    }
  }
}

TEST(ParseArgs, VersionPrintsNameAndVersion) {
  for (const auto& flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const auto r = run({flag});
    EXPECT_FALSE(r.opts.has_value());
    EXPECT_EQ(r.exit_code, 0);
    // Compared whole, so the line break at the end and the lack of any other text are part of the
    // contract.
    EXPECT_EQ(r.out, "veldra-reconfig-server-new 2.2.7\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ParseArgs, DuplicatesAndUnknownArgumentsFail) {
  // {args, text that the error must name}
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"-d", "-d"}, {"-d", "--debug"}},
      {{"-d", "--debug"}, {"-d", "--debug"}},
      {{"--debug", "--debug"}, {"-d", "--debug"}},
      {{"-dd"}, {"-d", "--debug", "-dd"}},
      {{"-s", "--systemd"}, {"-s", "--systemd"}},
      {{"-t", "-t"}, {"-t", "--trace"}},
      {{"--bogus"}, {"--bogus"}},
      {{"x"}, {"x"}},
      {{"-x"}, {"-x"}},
      {{"-d", "--bogus"}, {"--bogus"}},
  };
  // `names` holds acceptable spellings, not required ones: for "-dd" the error may mention "-d",
  // "--debug" or "-dd".
  for (const auto& [args, names] : cases) {
    SCOPED_TRACE(join(args));
    const auto r = run(args);
    EXPECT_FALSE(r.opts.has_value());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    // Matching whole words matters for short names: a plain search for "x" would be met by a word
    // such as "exit".
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return names_argument(r.err, n); }))
        << "error does not name the argument:\n"
        << r.err;
    // ...followed by the usage line and a hint to use --help.
    std::string lower = r.err;
    // Only the usage heading may vary in case, so "USAGE:" and "Usage:" both pass, while --help is
    // sought in the untouched text.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("usage"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

// "None takes a value": a flag written with a value is not in the table, so it must be refused
// (and must never switch a flag off).
TEST(ParseArgs, FlagsTakeNoValue) {
  for (const std::string arg : {"--debug=true", "--debug=false", "--trace=0", "--systemd=1"}) {
    SCOPED_TRACE(arg);
    const auto r = run({arg});
    // Without `opts` the caller gets no flags at all, so "--debug=false" can be read neither as on
    // nor as off.
    EXPECT_FALSE(r.opts.has_value());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
}  // namespace veldra
