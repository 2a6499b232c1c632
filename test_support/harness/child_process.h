#pragma once
// A program run as a child of the test, with its standard output and error captured line by line.
// The child is killed (SIGKILL) and reaped when the object goes away, and also dies with the
// thread that created it (PR_SET_PDEATHSIG), so a crashed test leaves nothing running: create
// children from the test's own thread, not from a short-lived helper thread.
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veldra::test_support {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;
  enum class Stream { Out, Err };

  // Runs argv[0] (a path) with exactly `env` as its environment and standard input from
  // /dev/null. Throws std::runtime_error, naming the program and the cause, when it cannot run.
  ChildProcess(std::vector<std::string> argv, const Env& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once the child has ended within `timeout` (128 + signal number when a signal
  // ended it); nullopt while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGKILL and reap; harmless when the child has already ended.
  void kill();
  // Sends `signal` and waits up to `grace` for the child to exit; kills it after that.
  void end(int signal, std::chrono::milliseconds grace);

  // Complete lines so far (without the line feed); a last unterminated line counts once the
  // stream has ended.
  std::vector<std::string> lines(Stream stream) const;
  std::string text(Stream stream) const;
  // True as soon as a line of `stream` contains `needle`; false after `timeout`, or as soon as
  // the stream has ended without such a line.
  bool wait_for_line(Stream stream, std::string_view needle, std::chrono::milliseconds timeout) const;
  // True once both streams have ended (the child and anything that inherited them are gone).
  bool wait_for_streams_closed(std::chrono::milliseconds timeout) const;

 private:
  struct Captured {
    std::vector<std::string> lines;
    std::string partial;
    bool closed = false;
  };
  void read_loop(int out_fd, int err_fd);
  const Captured& captured(Stream stream) const { return stream == Stream::Out ? out_ : err_; }
  std::optional<int> reap(bool block);

  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Captured out_;
  Captured err_;
  int wake_pipe_[2] = {-1, -1};  // tells the reader to stop
  std::thread reader_;
};

// 127.0.0.1 at `port` (0: any port), as bind and connect take it.
sockaddr_in loopback(uint16_t port);

// A listening socket on 127.0.0.1 at a port the system chose (close-on-exec); throws naming `who`.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog, const std::string& who);

// Writes all of `bytes` to a blocking socket (MSG_NOSIGNAL); false when the peer is gone. For the
// small amounts the test peers send to a client that reads.
bool send_all(int fd, std::string_view bytes);

// A local TCP port that was free a moment ago (bound to 0.0.0.0 with port 0, then released).
uint16_t free_port();

// Holds a TCP port by listening on it (0.0.0.0), so that nothing else can bind it.
class PortHolder {
 public:
  PortHolder();  // on a system-chosen port
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace veldra::test_support
