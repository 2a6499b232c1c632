#include "bounded_calls.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veldra::reconfigctl {
namespace {

class Runner {
 public:
  Runner(size_t count, std::chrono::milliseconds timeout, const StartCall& start, const CallFinished& finished)
      : count_(count), timeout_(timeout), start_(start), finished_(finished), contexts_(count) {}

  void run(size_t jobs) {
    size_t first_batch = 0;
    {
      std::lock_guard lock(mutex_);
      first_batch = std::min(jobs, count_);
      next_ = first_batch;
    }
    for (size_t i = 0; i < first_batch; ++i) launch(i);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_ == count_; });
  }

 private:
  void launch(size_t index) {
    contexts_[index] = std::make_unique<grpc::ClientContext>();
    contexts_[index]->set_deadline(std::chrono::system_clock::now() + timeout_);
    start_(index, contexts_[index].get(), [this, index](grpc::Status status) { on_done(index, status); });
  }

  void on_done(size_t index, const grpc::Status& status) {
    std::optional<size_t> follow_up;
    {
      std::lock_guard lock(mutex_);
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
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t next_ = 0;
  size_t done_ = 0;
};

}  // namespace

void run_bounded(size_t count, size_t jobs, std::chrono::milliseconds timeout, const StartCall& start,
                 const CallFinished& finished) {
  if (count == 0) return;
  Runner runner(count, timeout, start, finished);
  runner.run(std::max<size_t>(jobs, 1));
}

}  // namespace veldra::reconfigctl
