#pragma once
// One Redis notice loop on each of the store link's loop threads, so that a call's notice is
// published on the thread that serves the call and its end resumes the call there, with no hand-off
// between threads. The loops share one budget of turns: MAX_NOTICES_IN_PROGRESS bounds the
// notices of all of them together. With REDIS_CONNECTIONS=persistent each loop keeps a connection
// of its own.
#include <cstddef>
#include <memory>
#include <vector>

#include "redis/notice_budget.h"
#include "redis/redis_client.h"

namespace veldra::event_loop {
class LoopThread;
}

namespace veldra {

class NoticeLoops {
 public:
  // A notice loop on each of `threads` (at least one), all running until this is destroyed.
  // `threads_owner` is what keeps the threads, held until every notice loop has left them.
  NoticeLoops(const std::vector<event_loop::LoopThread*>& threads, std::shared_ptr<const void> threads_owner = {});
  // From a thread that is none of the loops': each loop leaves its thread, its notices abandoned.
  ~NoticeLoops();
  NoticeLoops(const NoticeLoops&) = delete;
  NoticeLoops& operator=(const NoticeLoops&) = delete;

  // Before the first publish: the bound over all the loops together.
  void set_max_in_progress(size_t max) { budget_->set_max(max); }

  // The loop of the calling thread; from any other thread, the first loop.
  RedisEventLoop& pick() const;

  // Turns taken now over all the loops: notices exchanging, and turns on their way to a loop.
  size_t in_progress() const { return budget_->taken(); }

 private:
  struct OnThread {
    event_loop::LoopThread* thread;
    std::unique_ptr<RedisEventLoop> loop;
  };

  std::shared_ptr<const void> threads_owner_;  // first, so released last
  std::shared_ptr<NoticeBudget> budget_;
  std::vector<OnThread> loops_;
};

}  // namespace veldra
