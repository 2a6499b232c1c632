#pragma once
// How many connection attempts the whole link may start, however many loops it has: at most
// `burst` at once and `per_second` a second after that, so that in any one second there are at
// most burst + per_second. Each loop backs off on its own (reconnect.h); without a bound shared by
// the loops, a store that closes every connection would see each loop's attempts added up, and a
// replica on a large machine would storm it. An attempt asks for a turn and is given the time of
// one: now, or a later turn kept for it alone, so loops that wait do not wake together to find
// the turn taken again. No I/O; thread-safe, since every loop of the link shares it.
#include <chrono>
#include <mutex>

namespace veldra::store::h2 {

class AttemptBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  struct Limits {
    int burst = 6;
    int per_second = 10;
  };

  explicit AttemptBudget(Limits limits);

  // Takes the next turn: zero when an attempt may start at `now`, otherwise how long after `now`
  // the turn kept for it comes.
  Duration take(Clock::time_point now);

 private:
  const Limits limits_;
  const Duration interval_;
  std::mutex mutex_;  // taken once per connection attempt, never per call
  // When the bucket would be full again were no more turns taken: each turn moves it one
  // interval on, and a turn may start once it lies at most burst - 1 intervals ahead.
  Clock::time_point full_again_{};
};

}  // namespace veldra::store::h2
