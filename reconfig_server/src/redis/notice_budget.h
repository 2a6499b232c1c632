#pragma once
// The turns to exchange with Redis (MAX_NOTICES_IN_PROGRESS) shared by every notice loop of the
// process, so that the bound holds over all of them together however the calls spread over the
// loops. Lock-free: a turn is taken with a compare-exchange on one count; a turn that ends goes to
// the next loop that has notices waiting (round the loops, the ending loop itself last), so no
// loop keeps the turns while another waits; only when no loop waits does it return to the count.
//
// A member says it waits before it looks at the count a second time, and a turn returned is
// followed by a look at who waits: whichever of the two comes second sees the other, so a waiting
// member is never left without a turn that is free.
#include <atomic>
#include <cstddef>
#include <vector>

namespace veldra {

class NoticeBudget {
 public:
  // A loop that takes turns from the budget.
  class Member {
   public:
    // Any thread: the member now holds one more turn, to give to a waiting notice or pass on.
    virtual void grant() = 0;
    // Set by the member, on its own thread, while notices of its own wait for a turn.
    std::atomic<bool> waiting{false};

   protected:
    ~Member() = default;
  };

  // Both before the first turn is taken.
  void set_max(size_t max) { max_.store(max == 0 ? 1 : max, std::memory_order_relaxed); }
  void join(Member& member) { members_.push_back(&member); }

  // True when a turn was free and is now the caller's.
  bool try_take();
  // For a member whose notices wait: marks it waiting and tries once more.
  bool take_or_wait(Member& member);
  // A turn of `from` ends or is not needed there. True: it stays with `from` (its own notices
  // wait and no other member's do). Otherwise it went to another member (grant) or back.
  bool pass_on(const Member& from);

  size_t taken() const { return taken_.load(std::memory_order_seq_cst); }

 private:
  // The first waiting member after `from` in the ring, `from` itself last; nullptr when none.
  Member* next_waiting(const Member& from) const;

  std::atomic<size_t> max_{1};
  std::vector<Member*> members_;
  std::atomic<size_t> taken_{0};
};

}  // namespace veldra
