/*
 * Polls the TLS files on a thread of its own and reports each change that was judged. run waits
 * one interval, asks watch_ for a change and gives it to act_on, which adopts the set before
 * reporting. mutex_ guards only stopping_.
 */
#include "listener/tls_watch_thread.h"

#include <utility>

namespace veldra {

void TlsWatchThread::log_report(logging::Level level, std::string_view message, const logging::KeyValues& kvs) {
  logging::log(level, logging::TARGET, message, kvs);
}

TlsWatchThread::TlsWatchThread(TlsFiles files, const TlsMaterial& in_use, Adopt adopt,
                               std::chrono::milliseconds look_every, Report report)
    : watch_(std::move(files), in_use), adopt_(std::move(adopt)), report_(std::move(report)) {
  thread_ = std::thread([this, look_every] { run(look_every); });
}

TlsWatchThread::~TlsWatchThread() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so it cannot fall between the thread's check and its sleep and lose the
    // wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TlsWatchThread::run(std::chrono::milliseconds look_every) {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, look_every, [this] { return stopping_; })) {
    // Released while files are read and callbacks run, so the destructor can set stopping_
    // meanwhile; its join still waits for that look to end.
    lock.unlock();
    if (std::optional<TlsFileWatch::Change> change = watch_.look()) act_on(std::move(*change));
    lock.lock();
  }
}

void TlsWatchThread::act_on(TlsFileWatch::Change change) {
  std::string refused = std::move(change.refused);
  // From here `refused` holds either the checks' reason or adopt_'s; empty means the set is in
  // use.
  if (change.loaded) refused = adopt_(std::move(*change.loaded));
  if (refused.empty()) {
    report_(logging::Level::Info, "TLS files reloaded: new connections get the new certificate",
            {{"cert_file", watch_.files().certificate}});
  } else {
    report_(logging::Level::Error, "TLS files not reloaded: the certificate in use is kept", {{"e", refused}});
  }
}

}  // namespace veldra
