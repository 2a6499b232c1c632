#include "store/h2/rules/attempt_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace veldra::store::h2 {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptBudget::Clock;

TEST(AttemptBudget, GivesTheBurstAtOnceThenKeepsEvenlySpacedTurnsAndRefillsWhenIdle) {
  AttemptBudget budget({.burst = 3, .per_second = 10});
  const auto t0 = Clock::time_point{} + 1000h;
  struct Step {
    std::chrono::milliseconds at;
    std::chrono::milliseconds wait;  // expected
  };
  const Step steps[] = {
      {0ms, 0ms},      {0ms, 0ms},     {0ms, 0ms},     // the burst
      {0ms, 100ms},    {0ms, 200ms},   {50ms, 250ms},  // then a turn every 100 ms, each kept for its taker
      {310ms, 90ms},   {400ms, 100ms},                 // turns already promised come first
      {2000ms, 0ms},   {2000ms, 0ms},  {2000ms, 0ms},  // idle long enough: the whole burst again,
      {2000ms, 100ms},                                 // and no more than it
      {2150ms, 50ms},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(budget.take(t0 + step.at), step.wait) << "at " << step.at.count() << " ms";
  }
}

// Many takers asking as often as they like, as loops whose own backoff has ended: whatever they
// do, the turns they are given put no more than burst + per_second into any one second.
TEST(AttemptBudget, NoSecondHoldsMoreThanTheBurstAndTheRate) {
  AttemptBudget budget({.burst = 6, .per_second = 10});
  const auto t0 = Clock::time_point{} + 1000h;
  std::vector<Clock::time_point> turns;
  // 64 takers, each asking again 100 ms after its last turn, over 10 s.
  std::vector<Clock::time_point> next_ask(64, t0);
  for (int round = 0; round < 100000; ++round) {
    auto it = std::min_element(next_ask.begin(), next_ask.end());
    if (*it > t0 + 10s) break;
    const Clock::time_point turn = *it + budget.take(*it);
    turns.push_back(turn);
    *it = turn + 100ms;
  }
  std::sort(turns.begin(), turns.end());
  size_t most = 0;
  std::deque<Clock::time_point> window;
  for (const auto turn : turns) {
    window.push_back(turn);
    while (turn - window.front() >= 1s) window.pop_front();
    most = std::max(most, window.size());
  }
  EXPECT_LE(most, 16u);
  EXPECT_GE(turns.size(), 100u) << "the takers were given turns at the rate, not starved";
}

}  // namespace
}  // namespace veldra::store::h2
