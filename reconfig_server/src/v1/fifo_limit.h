#pragma once
// A cap on work in progress: at most `capacity` holders at once; later arrivals wait in arrival
// order and are let in one by one as holders leave, at most `max_waiting` of them: an arrival
// beyond that is refused at once. A waiter can be cancelled while it waits (its caller gave up),
// which resumes it at once without a place.
//
// Thread-safe. Waiters are resumed outside the lock: by `leave` on the leaving thread (nested
// hand-overs on one thread are queued and run one after another, so the stack stays flat) or by
// `cancel` on the cancelling thread.
#include <coroutine>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace veldra {

class FifoLimit {
 public:
  enum class Turn {
    admitted,   // has a place: the holder must `leave` later
    cancelled,  // gave up while waiting
    refused,    // too many were waiting already
  };

  // One waiting party; owned by the waiter and alive until its wait has ended.
  struct Waiter {
    std::coroutine_handle<> handle;
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    bool queued = false;
    bool cancelled = false;  // cancel() came first: never let in
    bool admitted = false;
    bool refused = false;
  };

  class Enter {
   public:
    Enter(FifoLimit& limit, Waiter& waiter) : limit_(limit), waiter_(waiter) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return limit_.arrive(waiter_, h); }
    Turn await_resume() const noexcept {
      if (waiter_.admitted) return Turn::admitted;
      return waiter_.refused ? Turn::refused : Turn::cancelled;
    }

   private:
    FifoLimit& limit_;
    Waiter& waiter_;
  };

  explicit FifoLimit(size_t capacity, size_t max_waiting = std::numeric_limits<size_t>::max())
      : capacity_(capacity == 0 ? 1 : capacity), max_waiting_(max_waiting) {}
  FifoLimit(const FifoLimit&) = delete;
  FifoLimit& operator=(const FifoLimit&) = delete;

  Enter enter(Waiter& waiter) { return {*this, waiter}; }
  // Ends a wait that has not ended yet; a waiter already let in keeps its place.
  void cancel(Waiter& waiter);
  // A holder is done: the first waiter, if any, takes its place.
  void leave();

  size_t capacity() const { return capacity_; }
  size_t holders() const;
  size_t waiting() const;

 private:
  // Returns true when the waiter must suspend (queued), false when it goes on at once.
  bool arrive(Waiter& waiter, std::coroutine_handle<> h);
  void unlink(Waiter& waiter);

  const size_t capacity_;
  const size_t max_waiting_;
  mutable std::mutex mutex_;
  size_t holders_ = 0;
  size_t waiting_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace veldra
