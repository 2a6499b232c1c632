#include "redis/notice_budget.h"

namespace veldra {

// Sequentially consistent throughout: the member's "waiting" and the count are two locations,
// and the handshake between a waiting member and a returned turn needs one order over both.
bool NoticeBudget::try_take() {
  const size_t max = max_.load(std::memory_order_relaxed);
  size_t now = taken_.load(std::memory_order_seq_cst);
  while (now < max) {
    if (taken_.compare_exchange_weak(now, now + 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

bool NoticeBudget::take_or_wait(Member& member) {
  if (try_take()) return true;
  member.waiting.store(true, std::memory_order_seq_cst);
  return try_take();
}

NoticeBudget::Member* NoticeBudget::next_waiting(const Member& from) const {
  size_t at = 0;
  while (at < members_.size() && members_[at] != &from) ++at;
  for (size_t step = 1; step <= members_.size(); ++step) {
    Member* member = members_[(at + step) % members_.size()];
    if (member->waiting.load(std::memory_order_seq_cst)) return member;
  }
  return nullptr;
}

bool NoticeBudget::pass_on(const Member& from) {
  if (Member* next = next_waiting(from)) {
    if (next == &from) return true;
    next->grant();
    return false;
  }
  taken_.fetch_sub(1, std::memory_order_seq_cst);
  // A member that began to wait after the look above may have found the count full before the
  // turn came back: it is seen now, and given a turn if one is still free.
  if (Member* late = next_waiting(from); late != nullptr && try_take()) {
    if (late == &from) return true;
    late->grant();
  }
  return false;
}

}  // namespace veldra
