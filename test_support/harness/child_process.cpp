/*
 * Runs a program through fork and exec and collects its output on a background thread; the rest
 * are small TCP helpers for test peers. The constructor starts the reader thread only after a
 * close-on-exec pipe has shown that exec succeeded. The reader cuts both streams into lines under
 * mutex_ and signals changed_, on which the waiting methods sleep. The exit status takes a
 * separate path: reap fetches it and keeps it, and running, wait_exit, end and kill all go through
 * reap. The destructor kills the child first, then stops and joins the reader.
 */
#include "harness/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veldra::test_support {
namespace {

// Resetting to -1 makes a second call harmless; without it, that call could close an unrelated
// descriptor that has since been given the same number.
void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Only async-signal-safe calls: the parent has other threads (gRPC's), so the child may not
// allocate or take locks between fork and exec.
[[noreturn]] void exec_child(pid_t parent, int out_fd, int err_fd, int null_fd, int error_fd, char* const argv[],
                             char* const envp[]) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before prctl took effect
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // Keep the error pipe, as descriptor 3 and close-on-exec; close everything else inherited.
  if (error_fd != 3) {
    ::dup2(error_fd, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  // Descriptors 0 to 2 are the standard streams and 3 is the error pipe, so closing starts at 4.
  // The loop covers a kernel that rejects the call.
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 4096; ++fd) ::close(fd);
  }
  ::execve(argv[0], argv, envp);
  // Reached only when execve failed, as it does not return on success. The errno goes to the
  // parent, which throws it as text.
  const int error = errno;
  [[maybe_unused]] ssize_t n = ::write(3, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

// An empty argv throws std::out_of_range here, before any pipe or process exists.
ChildProcess::ChildProcess(std::vector<std::string> argv, const Env& env) : program_(argv.at(0)) {
  // Both pointer arrays are finished before the fork because the child may not allocate; execve
  // needs each to end in a null pointer.
  std::vector<char*> argv_ptrs;
  for (auto& arg : argv) argv_ptrs.push_back(arg.data());
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  // Pointers are taken only once env_entries is complete, since a growing vector moves its
  // strings.
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], error_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray write
  // end would hold back the end of the stream. The copies dup2 makes on 1 and 2 do not carry the
  // flag, so the program keeps its output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed: " + std::string(std::strerror(errno)));
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  if (pid_ == 0) exec_child(parent, out_pipe[1], err_pipe[1], null_fd, error_pipe[1], argv_ptrs.data(), envp.data());

  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(error_pipe[1]);
  ::close(null_fd);
  // A successful exec closes the child's write end and read returns 0; a failed one delivers the
  // errno. This works only because the parent has closed its own write end above, otherwise the
  // read would never see the end.
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  // A throwing constructor does not run the destructor, so the pipes are closed and the child is
  // reaped by hand.
  if (n > 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    close_quietly(wake_pipe_[0]);
    close_quietly(wake_pipe_[1]);
    reap(true);
    pid_ = -1;
    throw std::runtime_error("cannot run " + program_ + ": " + std::strerror(exec_error));
  }
  // From here on the reader owns the two read ends and closes them itself.
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_loop(out, err); });
}

ChildProcess::~ChildProcess() {
  kill();
  // Both streams close once the child is gone, unless a grandchild inherited them: give the
  // reader a moment to take the last output, then wake it in any case.
  wait_for_streams_closed(2s);
  if (wake_pipe_[1] >= 0) {
    const ssize_t n = ::write(wake_pipe_[1], "x", 1);
    (void)n;
  }
  // The reader polls wake_pipe_[0], so it has to be joined before that pipe is closed.
  if (reader_.joinable()) reader_.join();
  close_quietly(wake_pipe_[0]);
  close_quietly(wake_pipe_[1]);
}

void ChildProcess::read_loop(int out_fd, int err_fd) {
  // The first two entries share their index with targets; the third only interrupts the poll.
  std::array<pollfd, 3> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}, pollfd{wake_pipe_[0], POLLIN, 0}};
  std::array<Captured*, 2> targets{&out_, &err_};
  std::array<char, 65536> buffer;
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (size_t i = 0; i < targets.size(); ++i) {
      // A finished stream has descriptor -1, which poll ignores, so the other one can go on alone.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      Captured& target = *targets[i];
      // A read error counts as the end of the stream. The unterminated rest becomes the last line
      // before closed is set, so a waiter that sees closed also sees every line.
      if (n <= 0) {
        if (!target.partial.empty()) target.lines.push_back(std::move(target.partial));
        target.partial.clear();
        target.closed = true;
        close_quietly(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        target.partial.append(buffer.data(), static_cast<size_t>(n));
        size_t start = 0;
        // With "ab" left over and "c\nde\nf" read, this adds the lines "abc" and "de" and keeps
        // "f" for the next read.
        for (size_t nl; (nl = target.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
          target.lines.push_back(target.partial.substr(start, nl - start));
        }
        target.partial.erase(0, start);
      }
      changed_.notify_all();
    }
  }
  // Closes what is still open when the loop was left early; finished streams are already -1.
  for (size_t i = 0; i < targets.size(); ++i) close_quietly(fds[i].fd);
}

// A process can be waited for only once, so the first result is kept and later calls return it
// without touching the pid. Without block, waitpid gives 0 for a running child and the result
// stays empty. An exit by SIGKILL (9) is stored as 128 + 9 = 137.
std::optional<int> ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  if (exit_code_ || pid_ < 0) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

bool ChildProcess::running() { return pid_ >= 0 && !reap(false); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The status is checked before the deadline, so a timeout of 0 still looks once.
    if (auto code = reap(false)) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ChildProcess::end(int signal, std::chrono::milliseconds grace) {
  // Once reaped, the pid may belong to another process, so no signal is sent after that.
  if (pid_ < 0 || reap(false)) return;
  ::kill(pid_, signal);
  if (!wait_exit(grace)) kill();
}

void ChildProcess::kill() {
  if (pid_ < 0 || reap(false)) return;
  ::kill(pid_, SIGKILL);
  // Blocking is fine here because a process cannot catch or ignore SIGKILL.
  reap(true);
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
  std::lock_guard lock(mutex_);
  return captured(stream).lines;
}

std::string ChildProcess::text(Stream stream) const {
  std::lock_guard lock(mutex_);
  std::string out;
  // Each stored line gets a line feed, so an unterminated last line also ends in one after the
  // stream has closed.
  for (const auto& line : captured(stream).lines) out += line + "\n";
  return out + captured(stream).partial;
}

bool ChildProcess::wait_for_line(Stream stream, std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups: lines are only ever appended, so each is searched once. Text still in
  // partial is not searched until its line ends or the stream does.
  size_t checked = 0;
  bool found = false;
  changed_.wait_for(lock, timeout, [&] {
    const Captured& c = captured(stream);
    for (; checked < c.lines.size() && !found; ++checked) found = c.lines[checked].find(needle) != std::string::npos;
    return found || c.closed;
  });
  return found;
}

bool ChildProcess::wait_for_streams_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return out_.closed && err_.closed; });
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

LoopbackListener listen_on_loopback(int backlog, const std::string& who) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener.fd >= 0) ::close(listener.fd);
    throw std::runtime_error(who + " cannot listen on 127.0.0.1");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The holder releases the port on return, so another process may take it before the caller binds;
// keep a PortHolder where it must stay taken.
uint16_t free_port() {
  PortHolder holder;
  return holder.port();
}

PortHolder::PortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const std::string cause = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("cannot listen on a free port: " + cause);
  }
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veldra::test_support
