#include "v1/fifo_limit.h"

namespace veldra {
namespace {

// Coroutines let in on this thread while it is already handing over places; run in order by the
// outermost `leave`, so a chain of calls that end at once does not nest on the stack.
thread_local std::vector<std::coroutine_handle<>>* pending_resumes = nullptr;

void resume_flat(std::coroutine_handle<> h) {
  if (pending_resumes != nullptr) {
    pending_resumes->push_back(h);
    return;
  }
  std::vector<std::coroutine_handle<>> pending{h};
  pending_resumes = &pending;
  for (size_t i = 0; i < pending.size(); ++i) pending[i].resume();
  pending_resumes = nullptr;
}

}  // namespace

bool FifoLimit::arrive(Waiter& waiter, std::coroutine_handle<> h) {
  std::lock_guard lock(mutex_);
  if (waiter.cancelled) return false;
  if (holders_ < capacity_ && head_ == nullptr) {
    ++holders_;
    waiter.admitted = true;
    return false;
  }
  if (waiting_ >= max_waiting_) {
    waiter.refused = true;
    return false;
  }
  waiter.handle = h;
  waiter.queued = true;
  waiter.prev = tail_;
  waiter.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &waiter;
  tail_ = &waiter;
  ++waiting_;
  return true;
}

void FifoLimit::unlink(Waiter& waiter) {
  (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
  waiter.queued = false;
  --waiting_;
}

void FifoLimit::cancel(Waiter& waiter) {
  std::coroutine_handle<> resume;
  {
    std::lock_guard lock(mutex_);
    waiter.cancelled = true;
    if (!waiter.queued) return;
    unlink(waiter);
    resume = waiter.handle;
  }
  resume_flat(resume);
}

void FifoLimit::leave() {
  std::coroutine_handle<> resume;
  {
    std::lock_guard lock(mutex_);
    if (head_ == nullptr) {
      --holders_;
      return;
    }
    Waiter& next = *head_;
    unlink(next);
    next.admitted = true;  // takes over the leaving holder's place
    resume = next.handle;
  }
  resume_flat(resume);
}

size_t FifoLimit::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

size_t FifoLimit::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace veldra
