// Compiled into the service binary of AddressSanitizer builds only. The tests end the service with
// a signal, and a process ended by a signal never runs the leak check at exit; so on SIGUSR2 the
// service checks for leaks while it runs (allocations no live pointer reaches: a coroutine frame
// or notice state that was lost) and then exits. Reports go where options.cpp says.
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

struct LeakCheckOnSignal {
  LeakCheckOnSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // Blocked before any other thread exists, so every thread inherits the mask and the signal
    // waits for this thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) return;
      const int leaked = __lsan_do_recoverable_leak_check();
      _exit(leaked ? 23 : 0);
    }).detach();
  }
};

const LeakCheckOnSignal leak_check_on_signal;

}  // namespace
