#pragma once
// When the persistent Redis connection may be tried again after an attempt failed: at once after a
// connection that worked, then after a delay that doubles from FIRST_DELAY up to LONGEST_DELAY
// while attempts keep failing, so that a Redis that is down is not hammered.
#include <algorithm>
#include <chrono>

namespace veldra {

class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST_DELAY{100};
  static constexpr std::chrono::milliseconds LONGEST_DELAY{1000};

  bool may_attempt(Clock::time_point now) const { return now >= next_attempt_; }
  // An attempt failed at `now`.
  void failed(Clock::time_point now) {
    delay_ = delay_.count() == 0 ? FIRST_DELAY : std::min(delay_ * 2, LONGEST_DELAY);
    next_attempt_ = now + delay_;
  }
  // An attempt made a working connection.
  void succeeded() {
    delay_ = {};
    next_attempt_ = {};
  }
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  std::chrono::milliseconds delay_{0};
  Clock::time_point next_attempt_{};
};

}  // namespace veldra
