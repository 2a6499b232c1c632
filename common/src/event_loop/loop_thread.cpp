#include "event_loop/loop_thread.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <iterator>
#include <system_error>

#include "event_loop/resolution.h"

namespace veldra::event_loop {
namespace {

thread_local LoopThread* current_loop = nullptr;

// Tasks that post tasks get this many rounds in the destructor; enough for any chain of
// follow-ups a shutdown makes, bounded so that a task re-posting itself cannot hang it.
constexpr int MAX_LEFT_OVER_ROUNDS = 1000;

grpc::Status failed(const std::string& message) { return {grpc::StatusCode::UNAVAILABLE, message}; }

}  // namespace

StatusOr<std::unique_ptr<LoopThread>> LoopThread::create(const std::string& resolv_conf) {
  // Once per process, before any base is made, so that events may be activated from other threads.
  static const bool threads_ready = evthread_use_pthreads() == 0;
  if (!threads_ready) return failed("libevent has no thread support");
  std::unique_ptr<LoopThread> loop(new LoopThread());
  loop->base_ = event_base_new();
  if (loop->base_ == nullptr) return failed("cannot create an event loop");
  loop->dns_ = evdns_base_new(loop->base_, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  if (loop->dns_ == nullptr) return failed("cannot set up the DNS resolver");
  // As libevent does for its default: a missing or empty file leaves a resolver that asks
  // 127.0.0.1, so its outcome is not an error here.
  evdns_base_resolv_conf_parse(loop->dns_, DNS_OPTIONS_ALL, resolv_conf.c_str());
  loop->wake_ = event_new(loop->base_, -1, 0, on_wake, loop.get());
  if (loop->wake_ == nullptr) return failed("cannot create the loop's events");
  return loop;
}

LoopThread::~LoopThread() {
  if (thread_.joinable()) stop();
  run_left_over();
  if (wake_ != nullptr) event_free(wake_);
  if (dns_ != nullptr) evdns_base_free(dns_, 0);
  for (detail::Resolution* resolution : resolutions_) {
    if (resolution->addresses != nullptr) evutil_freeaddrinfo(resolution->addresses);
    delete resolution;
  }
  if (base_ != nullptr) event_base_free(base_);
}

grpc::Status LoopThread::start(std::function<void()> first) {
  try {
    thread_ = std::thread([this, first = std::move(first)] {
      thread_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      current_loop = this;
      if (first) first();
      event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
      current_loop = nullptr;
    });
  } catch (const std::system_error& e) {
    return failed(e.what());
  }
  thread_id_.store(thread_.get_id(), std::memory_order_relaxed);
  return grpc::Status::OK;
}

void LoopThread::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(post_mutex_);
    wake = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (wake) event_active(wake_, EV_READ, 0);
}

void LoopThread::on_wake(int, short, void* arg) {
  auto* self = static_cast<LoopThread*>(arg);
  if (self->ending_) return;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(self->post_mutex_);
    tasks.swap(self->posted_);
  }
  auto run = [self, &tasks] {
    for (auto task = tasks.begin(); task != tasks.end(); ++task) {
      (*task)();
      if (!self->ending_) continue;
      // The stop's task: what was posted after it waits, in order, for the destructor.
      std::lock_guard lock(self->post_mutex_);
      self->posted_.insert(self->posted_.begin(), std::make_move_iterator(task + 1),
                           std::make_move_iterator(tasks.end()));
      return;
    }
  };
  if (self->batch_scope_) {
    self->batch_scope_(run);
  } else {
    run();
  }
}

void LoopThread::stop(std::function<void()> last) {
  if (!thread_.joinable()) {
    if (last) last();
    ending_ = true;
    return;
  }
  post([this, last = std::move(last)] {
    if (last) last();
    ending_ = true;
    // Not a break: the events already due, such as the resolver's cancellations, still run.
    event_base_loopexit(base_, nullptr);
  });
  thread_.join();
}

void LoopThread::run_left_over() {
  std::vector<std::function<void()>> tasks;
  for (int round = 0; round < MAX_LEFT_OVER_ROUNDS; ++round) {
    {
      std::lock_guard lock(post_mutex_);
      tasks.swap(posted_);
    }
    if (tasks.empty()) return;
    for (auto& task : tasks) task();
    tasks.clear();
  }
}

LoopThread* LoopThread::current() { return current_loop; }

}  // namespace veldra::event_loop
