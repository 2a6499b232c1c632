#pragma once
// The watch of the listener's TLS files on a thread of its own, shared by the two servers: every
// TLS_FILES_LOOK_EVERY it looks at the files (TlsFileWatch's rules), hands a set that passed the
// checks to the server, and only then logs the outcome, so that the line "reloaded" is never
// written while new connections still get the old certificate.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "listener/listener_tls.h"
#include "logging/logging.h"

namespace veldra {

class TlsWatchThread {
 public:
  // Takes a set that passed the checks for the connections that follow; empty when taken,
  // otherwise why it cannot serve (the set in use is kept then). Runs on the watch thread.
  using Adopt = std::function<std::string(TlsMaterial)>;
  // Where the outcome is written: the service's log, or a test that checks what was in use when.
  using Report = std::function<void(logging::Level, std::string_view message, const logging::KeyValues&)>;
  static void log_report(logging::Level level, std::string_view message, const logging::KeyValues& kvs);

  // Starts the thread; `in_use` is what the files held when they were loaded.
  TlsWatchThread(TlsFiles files, const TlsMaterial& in_use, Adopt adopt,
                 std::chrono::milliseconds look_every = TLS_FILES_LOOK_EVERY, Report report = log_report);
  // Stops and joins the thread: `adopt` is not called once this returns.
  ~TlsWatchThread();
  TlsWatchThread(const TlsWatchThread&) = delete;
  TlsWatchThread& operator=(const TlsWatchThread&) = delete;

 private:
  void run(std::chrono::milliseconds look_every);
  void act_on(TlsFileWatch::Change change);

  TlsFileWatch watch_;  // the watch thread's only
  Adopt adopt_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace veldra
