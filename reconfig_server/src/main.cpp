#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "logging/logging.h"
#include "redis/redis_client.h"
#include "settings/app_opts.h"
#include "startup/runtime_tuning.h"
#include "startup/startup.h"

namespace {

// Every connection, store connection and Redis notice holds a descriptor; the soft limit is
// often far below what the hard limit allows, so a burst would run out early.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // on failure the soft limit stays as it was
}

}  // namespace

int main(int argc, char** argv) {
  veldra::tune_runtime();
  // A peer closing its connection while we write must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  auto redis_loop = veldra::RedisEventLoop::start();
  if (!redis_loop.ok()) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", redis_loop.status().error_message().c_str());
    return 101;
  }

  const veldra::ParsedArgs parsed = veldra::parse_args(argc, argv);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.opts) return parsed.exit_code;

  veldra::logging::install({veldra::logging::level_from_flags(parsed.opts->debug, parsed.opts->trace),
                            !parsed.opts->systemd, isatty(STDERR_FILENO) == 1});

  const grpc::Status ran = veldra::startup::run(**redis_loop);
  if (!ran.ok()) {
    std::fprintf(stderr, "Error: %s\n", ran.error_message().c_str());
    return 1;
  }
  return 0;
}
