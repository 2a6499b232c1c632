/*
 * Turns one kind of library log record into a wake-up for a waiting thread. install routes records
 * to on_library_record, which passes a matching reason on to abandoned. The reason and the stop
 * flag share one mutex and stay set, so a waiter that comes late returns at once.
 */
#include "listener/listener_watch.h"

#include <condition_variable>
#include <mutex>

#include "logging/logging.h"

namespace veldra::listener_watch {
namespace {

constexpr std::string_view ACCEPT_FAILED = "Failed accept4: ";

std::mutex g_mutex;
std::condition_variable g_abandoned;
std::optional<std::string> g_reason;
bool g_stop_waiting = false;

void abandoned(std::string reason) {
  {
    std::lock_guard lock(g_mutex);
    // The first reason wins; later ones are dropped without a wake-up.
    if (g_reason) return;
    g_reason = std::move(reason);
  }
  g_abandoned.notify_all();
}

void on_library_record(std::string_view message) {
  if (auto reason = abandoned_listener_reason(message)) abandoned(std::move(*reason));
}

}  // namespace

std::optional<std::string> abandoned_listener_reason(std::string_view message) {
  if (!message.starts_with(ACCEPT_FAILED)) return std::nullopt;
  return std::string(message.substr(ACCEPT_FAILED.size()));
}

void install() { logging::set_library_hook(on_library_record); }

std::optional<std::string> wait_until_abandoned() {
  std::unique_lock lock(g_mutex);
  g_abandoned.wait(lock, [] { return g_reason.has_value() || g_stop_waiting; });
  // A reason is returned even when stop_waiting was called too.
  return g_reason;
}

void report_abandoned(std::string reason) { abandoned(std::move(reason)); }

void stop_waiting() {
  {
    std::lock_guard lock(g_mutex);
    g_stop_waiting = true;
  }
  g_abandoned.notify_all();
}

}  // namespace veldra::listener_watch
