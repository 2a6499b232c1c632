#pragma once
// A property check for fuzz targets: a failed check prints what was expected and aborts, which
// libFuzzer records as a finding together with the input that caused it.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace veldra::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

}  // namespace veldra::fuzz

#define FUZZ_CHECK(condition, detail)                                                         \
  do {                                                                                        \
    if (!(condition)) ::veldra::fuzz::check_failed(#condition, __FILE__, __LINE__, (detail)); \
  } while (false)
