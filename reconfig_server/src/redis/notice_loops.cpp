#include "redis/notice_loops.h"

#include "event_loop/loop_thread.h"

namespace veldra {

NoticeLoops::NoticeLoops(const std::vector<event_loop::LoopThread*>& threads, std::shared_ptr<const void> threads_owner)
    : threads_owner_(std::move(threads_owner)), budget_(std::make_shared<NoticeBudget>()) {
  for (event_loop::LoopThread* thread : threads) loops_.push_back({thread, RedisEventLoop::on(*thread, budget_)});
}

NoticeLoops::~NoticeLoops() {
  // First every loop leaves, so that none passes a turn on any more; then one more round on each
  // thread runs the turns passed to a loop before its giver left, while the loop's state is still
  // there to ignore them.
  for (OnThread& on : loops_) on.loop->leave_thread();
  for (OnThread& on : loops_) on.loop->leave_thread();
}

RedisEventLoop& NoticeLoops::pick() const {
  const event_loop::LoopThread* here = event_loop::LoopThread::current();
  for (const OnThread& on : loops_) {
    if (on.thread == here) return *on.loop;
  }
  return *loops_.front().loop;
}

}  // namespace veldra
