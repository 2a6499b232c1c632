/*
 * Keeps a count of doublings rather than a period: silence() works the period out from it, first
 * taking off the steps earned since the last change.
 */
#include "store/h2/rules/ping_rate.h"

#include <algorithm>

namespace veldra::store::h2 {

PingRate::Duration PingRate::silence(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (doublings_ > 0 && now - last_change_ >= limits_.calm) {
    const auto steps = (now - last_change_) / limits_.calm;
    doublings_ = static_cast<int>(std::max<int64_t>(0, doublings_ - static_cast<int64_t>(steps)));
    // Moves on by whole calm periods, so the rest still counts: 25 minutes at a calm of 10 take
    // two steps and leave 5 towards the next.
    last_change_ += steps * limits_.calm;
  }
  Duration d = limits_.base;
  for (int i = 0; i < doublings_ && d < limits_.cap; ++i) d *= 2;
  return std::min(d, limits_.cap);
}

void PingRate::told_too_many_pings(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++complaints_;
  last_change_ = now;
  // Past the cap a doubling changes nothing; counting it would only delay the way back.
  Duration d = limits_.base;
  for (int i = 0; i < doublings_ && d < limits_.cap; ++i) d *= 2;
  if (d < limits_.cap) ++doublings_;
}

uint64_t PingRate::complaints() {
  std::lock_guard lock(mutex_);
  return complaints_;
}

}  // namespace veldra::store::h2
