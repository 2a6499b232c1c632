// Sanitizer options compiled into the service binary of sanitizer builds (VELDRA_SANITIZE,
// VELDRA_TSAN). The tests start the service with an environment of their own making, in which
// ASAN_OPTIONS and its kin never arrive; so the binary carries the checks that matter for
// asynchronous lifetimes itself, and writes its reports into one directory of the build tree,
// which scripts/test inspects after the run: a report counts even when the test that provoked it
// passed, and even though the tests end the service with a signal (SIGUSR2, see
// leak_check_on_signal.cpp) rather than let it exit.
// Options given in the environment still take precedence.

#ifndef VELDRA_SANITIZER_REPORTS
#error "VELDRA_SANITIZER_REPORTS must name the report directory"
#endif

extern "C" {

const char* __asan_default_options() {
  return "detect_stack_use_after_return=1:detect_leaks=1:halt_on_error=1:log_path=" VELDRA_SANITIZER_REPORTS "/asan";
}

const char* __lsan_default_options() {
  return "suppressions=" VELDRA_LSAN_SUPPRESSIONS ":log_path=" VELDRA_SANITIZER_REPORTS "/lsan";
}

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" VELDRA_SANITIZER_REPORTS "/ubsan";
}

const char* __tsan_default_options() {
  return "suppressions=" VELDRA_TSAN_SUPPRESSIONS ":log_path=" VELDRA_SANITIZER_REPORTS "/tsan";
}

}  // extern "C"
