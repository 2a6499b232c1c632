#include "startup/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace veldra::stop_signals {
namespace {

// Written by the signal handler, read by the watching thread: the handler may do no more than
// async-signal-safe calls, so it hands the signal's number over a pipe.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_stopping{false};

void on_signal(int signal) {
  if (g_stopping.exchange(true)) {
    // The second one: end at once, by the signal, as if it had never been caught.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  const int saved_errno = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = write(g_pipe[1], &number, 1);
  errno = saved_errno;
}

}  // namespace

void watch(std::function<void(int signal)> on_stop) {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return;  // the signals keep their default action
  std::thread([on_stop = std::move(on_stop)] {
    unsigned char number = 0;
    for (;;) {
      const ssize_t got = read(g_pipe[0], &number, 1);
      if (got == 1) break;
      if (got < 0 && errno == EINTR) continue;
      return;  // cannot happen while the write end is open
    }
    on_stop(number);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace veldra::stop_signals
