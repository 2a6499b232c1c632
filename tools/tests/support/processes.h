#pragma once
// Child processes for tests that run the built programs: started with extra environment,
// output sent to files, always stopped (SIGTERM, then SIGKILL) when the handle goes away.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veldra::test_support {

class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to (or override) this process's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& stdout_path, const std::string& stderr_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // Sends `signal` to the process (while it runs).
  void signal(int signal);
  // Waits at most `limit` for the process to end; its exit status, or -1 if it is still
  // running (it is then killed). A death by signal N gives 128 + N.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `limit`) and collects its output.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& scratch_dir,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();

// Polls `ready` every 50 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

std::string read_file(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veldra::test_support
