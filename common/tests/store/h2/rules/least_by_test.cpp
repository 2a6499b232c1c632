/*
 * Checks which element least_by points to for small loop lists, by index, with null for an empty
 * list turned into -1.
 */
#include "store/h2/rules/least_by.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace veldra::store::h2 {
namespace {

struct LoopView {
  bool up;
  size_t load;
};

TEST(LeastBy, PicksAConnectedLoopFirstThenTheLeastBusyThenTheFirst) {
  struct Case {
    std::vector<LoopView> loops;
    long expected;  // index, -1 for none
  };
  const Case cases[] = {
      {{}, -1},
      {{{false, 0}}, 0},
      {{{false, 0}, {true, 9}}, 1},
      {{{true, 3}, {true, 1}, {true, 1}}, 1},
      {{{true, 2}, {false, 0}, {true, 2}}, 0},
      {{{false, 5}, {false, 2}}, 1},
  };
  for (const Case& c : cases) {
    auto loops = c.loops;
    // Pairs compare !up first, and false sorts before true, so {true, 9} beats {false, 0}; load
    // decides only between loops with equal up.
    const LoopView* chosen = least_by(loops, [](const LoopView& l) { return std::pair(!l.up, l.load); });
    EXPECT_EQ(chosen == nullptr ? -1 : chosen - loops.data(), c.expected);
  }
}

}  // namespace
}  // namespace veldra::store::h2
