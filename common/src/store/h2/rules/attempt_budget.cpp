#include "store/h2/rules/attempt_budget.h"

#include <algorithm>

namespace veldra::store::h2 {

AttemptBudget::AttemptBudget(Limits limits)
    : limits_{std::max(limits.burst, 1), std::max(limits.per_second, 1)},
      interval_(std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / limits_.per_second) {}

AttemptBudget::Duration AttemptBudget::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  full_again_ = std::max(full_again_, now);  // turns unused in the past are not saved up past the burst
  const Clock::time_point turn = std::max(now, full_again_ - interval_ * (limits_.burst - 1));
  full_again_ += interval_;
  return turn - now;
}

}  // namespace veldra::store::h2
