/*
 * Holds the state and the next delay: an end that carried no call hands out the backoff and
 * doubles it, up to the maximum.
 */
#include "store/h2/rules/reconnect.h"

#include <algorithm>

namespace veldra::store::h2 {

Reconnect::Reconnect(Limits limits, std::function<double()> random)
    : limits_(limits), random_(std::move(random)), backoff_(limits.initial) {}

void Reconnect::attempt_started() {
  // A new attempt does not clear `failing`, so calls keep ending at once while it runs.
  if (state_ != State::failing) state_ = State::connecting;
}

void Reconnect::established() { state_ = State::ready; }

void Reconnect::call_carried() { backoff_ = limits_.initial; }

Reconnect::Duration Reconnect::ended(bool carried) {
  if (carried) {
    state_ = State::connecting;
    return Duration::zero();
  }
  state_ = State::failing;
  const double r = std::clamp(random_ ? random_() : 0.0, 0.0, 1.0);
  const auto delay = std::chrono::duration_cast<Duration>(backoff_ * (1.0 - limits_.jitter * r));
  backoff_ = std::min<Duration>(backoff_ * 2, limits_.max);
  return delay;
}

}  // namespace veldra::store::h2
