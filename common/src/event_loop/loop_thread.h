#pragma once
// One libevent loop on a thread of its own, with a name resolver that never blocks it, and a way
// for any thread to hand it work. Everything that touches the loop's events runs on its thread.
#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "runtime/status_or.h"

struct event;
struct event_base;
struct evdns_base;

namespace veldra::event_loop {

namespace detail {
struct Resolution;
}

class LoopThread {
 public:
  // Makes the event base and the DNS resolver, whose name servers and search domains come from
  // `resolv_conf` (host names also from the hosts file). A missing file leaves a resolver asking
  // 127.0.0.1, as libevent does by default. The thread is not started yet.
  static StatusOr<std::unique_ptr<LoopThread>> create(const std::string& resolv_conf);
  // stop() if running; then runs the tasks posted after the stop, on the calling thread, and frees
  // the resolver and the base.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts the thread; `first` runs on it before any posted task. The status's message is the
  // system's reason when the thread cannot be made.
  grpc::Status start(std::function<void()> first = {});
  // Any thread. Tasks run in the order posted; one wake-up of the loop per batch.
  void post(std::function<void()> task);
  // Before start(): each batch of posted tasks runs inside `scope` (which must call the function
  // it is given once), so that an owner that defers work to the end of a callback (writes,
  // submissions) does it once per batch rather than once per task.
  void set_batch_scope(std::function<void(const std::function<void()>&)> scope) { batch_scope_ = std::move(scope); }
  // From another thread than the loop's: runs `last` on the loop after the tasks posted before it,
  // ends the loop (its events still due then run, so the resolver delivers its cancellations) and
  // joins the thread. Tasks posted from then on run in the destructor. Without a running thread,
  // `last` runs here.
  void stop(std::function<void()> last = {});

  event_base* base() const { return base_; }
  evdns_base* dns() const { return dns_; }
  std::thread::id thread_id() const { return thread_id_.load(std::memory_order_relaxed); }
  // The LoopThread running on the calling thread; nullptr on any other thread.
  static LoopThread* current();

 private:
  LoopThread() = default;
  static void on_wake(int, short, void* arg);
  // Runs what is posted, in rounds, until nothing is left (bounded); on the destroying thread.
  void run_left_over();

  friend class Connector;

  event_base* base_ = nullptr;
  evdns_base* dns_ = nullptr;
  event* wake_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};  // set by the thread itself too, so `first` may ask

  std::mutex post_mutex_;
  std::vector<std::function<void()>> posted_;
  std::function<void(const std::function<void()>&)> batch_scope_;

  // Loop thread only.
  bool ending_ = false;  // the stop's task has run: later tasks are left for the destructor
  // Name resolutions the resolver has not answered yet, freed with the loop if
  // it never does.
  std::unordered_set<detail::Resolution*> resolutions_;
};

}  // namespace veldra::event_loop
