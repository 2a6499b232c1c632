#pragma once
// How long a connection stays silent before it is pinged, for the whole link. The store may say
// we ping too often (GOAWAY ENHANCE_YOUR_CALM "too_many_pings"): the period then doubles, up to a
// cap, and steps back down one doubling for each calm period that passes without a complaint, so
// that a store that was briefly strict does not leave the link checking slowly for good.
// No I/O; thread-safe, since every loop of the link shares it.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace veldra::store::h2 {

class PingRate {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  struct Limits {
    Duration base = std::chrono::seconds(10);
    Duration cap = std::chrono::minutes(5);
    Duration calm = std::chrono::minutes(10);
  };

  explicit PingRate(Limits limits) : limits_(limits) {}

  // The silence period in force at `now`.
  Duration silence(Clock::time_point now);
  void told_too_many_pings(Clock::time_point now);
  uint64_t complaints();

 private:
  const Limits limits_;
  std::mutex mutex_;  // taken once per ping timer, never per call
  int doublings_ = 0;
  Clock::time_point last_change_{};  // of the last doubling or step down
  uint64_t complaints_ = 0;
};

}  // namespace veldra::store::h2
