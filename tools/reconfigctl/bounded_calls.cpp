#include "bounded_calls.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace veldra::reconfigctl {
namespace {

using Clock = std::chrono::steady_clock;

class Runner {
 public:
  Runner(size_t count, std::chrono::milliseconds timeout, const StartCall& start, const CallFinished& finished,
         const Retrying& retrying)
      : count_(count),
        timeout_(timeout),
        start_(start),
        finished_(finished),
        retrying_(retrying),
        contexts_(count),
        attempts_(count, 0),
        jitter_(std::random_device{}()) {}

  void run(size_t jobs) {
    size_t first_batch = 0;
    {
      std::lock_guard lock(mutex_);
      first_batch = std::min(jobs, count_);
      next_ = first_batch;
    }
    for (size_t i = 0; i < first_batch; ++i) launch(i);
    // This thread starts the retries when they are due; the completions queue them.
    std::unique_lock lock(mutex_);
    while (done_ < count_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto [when, index] = *due_.begin();
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      due_.erase(due_.begin());
      lock.unlock();
      launch(index);
      lock.lock();
    }
  }

 private:
  void launch(size_t index) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + timeout_);
    grpc::ClientContext* started = context.get();
    {
      std::lock_guard lock(mutex_);
      // An earlier attempt's context is kept to the end: its call has reported, but the library
      // may still be unwinding from that report.
      if (contexts_[index]) spent_contexts_.push_back(std::move(contexts_[index]));
      contexts_[index] = std::move(context);
      ++attempts_[index];
    }
    start_(index, started, [this, index](const grpc::Status& status) { on_done(index, status); });
  }

  void on_done(size_t index, const grpc::Status& status) {
    std::optional<size_t> follow_up;
    {
      std::lock_guard lock(mutex_);
      if (should_retry(retrying_.policy, status, attempts_[index])) {
        const size_t retry = attempts_[index];
        const auto delay = backoff_delay(retrying_.policy, retry, std::uniform_real_distribution<>(0, 1)(jitter_));
        if (retrying_.announce) retrying_.announce(index, status, retry, delay);
        due_.emplace(Clock::now() + delay, index);
        cv_.notify_all();
        return;
      }
      finished_(index, status);
      ++done_;
      if (next_ < count_) follow_up = next_++;
      // Notified under the lock: once the waiter sees the last call done it may destroy us.
      cv_.notify_all();
    }
    // Outside the lock, in case the next call completes inline and comes back here.
    if (follow_up) launch(*follow_up);
  }

  const size_t count_;
  const std::chrono::milliseconds timeout_;
  const StartCall& start_;
  const CallFinished& finished_;
  const Retrying& retrying_;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
  std::vector<std::unique_ptr<grpc::ClientContext>> spent_contexts_;
  std::vector<size_t> attempts_;
  std::multimap<Clock::time_point, size_t> due_;  // calls waiting to be retried
  std::mt19937 jitter_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t next_ = 0;
  size_t done_ = 0;
};

}  // namespace

void run_bounded(size_t count, size_t jobs, std::chrono::milliseconds timeout, const StartCall& start,
                 const CallFinished& finished, const Retrying& retrying) {
  if (count == 0) return;
  Runner runner(count, timeout, start, finished, retrying);
  runner.run(std::max<size_t>(jobs, 1));
}

}  // namespace veldra::reconfigctl
