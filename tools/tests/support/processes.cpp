/*
 * Runs programs as child processes with redirected output and a time limit, and provides the
 * polling, ports and temporary directories used around them. The constructor forks and executes;
 * running() checks on the child without blocking, and wait() repeats that through wait_until,
 * killing the child when the limit passes. Once the child is reaped its result stays in status_,
 * where -1 means not reaped yet, and this keeps later calls from signalling a pid the kernel may
 * have reused. run_command combines these steps and reads the output files after the child has
 * ended.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veldra::test_support {
namespace {

// Keyed by name so that each variable appears once: PATH=/a inherited and PATH=/b in `extra` give
// just PATH=/b.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> merged;
  for (auto& [name, entry] : vars) merged.push_back(std::move(entry));
  return merged;
}

// The result points into the strings' own buffers, so `strings` must outlive it unchanged. execve
// needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& stdout_path, const std::string& stderr_path) {
  // Everything that allocates is done before fork. If another thread held the allocator's lock at
  // that moment, allocating in the child could deadlock.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = merged_environment(env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(environment);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // The parent sees 126 for a failed open and 127 for a failed execve as ordinary exit codes.
    // _exit avoids running the parent's exit handlers and flushing its copied buffers.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // The test process may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No PATH search takes place, so argv[0] must be a path to the program.
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (wait(std::chrono::seconds(5)) == -1) wait(std::chrono::seconds(5));
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);
}

bool ChildProcess::running() {
  if (status_ != -1 || pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG the result is 0 while the child lives. A child can be reaped only once, so the
  // status is saved here.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decode(status);
    return false;
  }
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (wait_until([this] { return !running(); }, limit)) return status_;
  // SIGKILL cannot be caught, so the blocking waitpid that follows ends soon. The caller gets -1
  // for the timeout, while status_ keeps the decoded ending, usually 137.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = decode(status);
  return -1;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& scratch_dir,
                          std::chrono::milliseconds limit) {
  static std::atomic<int> serial{0};
  // The counter keeps the output files of several commands in one directory apart.
  const std::string stem = scratch_dir + "/command-" + std::to_string(++serial);
  CommandResult result;
  {
    ChildProcess child(argv, {}, stem + ".out", stem + ".err");
    result.exit_code = child.wait(limit);
  }
  result.out = read_file(stem + ".out");
  result.err = read_file(stem + ".err");
  return result;
}

uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind pick a free port, which getsockname then reads back. The socket is closed
  // before returning so that the caller's program can bind it; nothing reserves the port
  // meanwhile.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so `ready` runs at least once even with a zero limit, and once
    // more after the last sleep.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldra-tools-test.XXXXXX").string();
  // mkdtemp creates the directory and replaces the X characters in place, so `pattern` then holds
  // the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // This overload reports failure through the error code, since an exception leaving a destructor
  // would end the program.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace veldra::test_support
