// The shared budget of notice turns: a turn is taken only while fewer than the bound are out; a
// turn that ends goes to the next waiting member round the ring, its own member last, and back to
// the count only when nobody waits.
#include "redis/notice_budget.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace veldra {
namespace {

struct FakeMember final : NoticeBudget::Member {
  void grant() override { ++grants; }
  int grants = 0;
};

TEST(NoticeBudgetTest, TakesUpToTheBoundAndAWaiterIsMarkedOnlyWhenNoneIsFree) {
  NoticeBudget budget;
  FakeMember member;
  budget.join(member);
  budget.set_max(2);
  EXPECT_TRUE(budget.take_or_wait(member));
  EXPECT_TRUE(budget.take_or_wait(member));
  EXPECT_FALSE(member.waiting.load());
  EXPECT_FALSE(budget.take_or_wait(member));
  EXPECT_TRUE(member.waiting.load());
  EXPECT_EQ(budget.taken(), 2u);
}

// Three members in the ring A, B, C; one turn ends on `from` while `waiting` wait.
struct PassCase {
  std::string name;
  size_t from;
  std::array<bool, 3> waiting;
  bool stays;          // the turn stays with `from`
  int granted_to;      // -1: nobody
  size_t taken_after;  // of the one turn taken before
};

class NoticeBudgetPassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(NoticeBudgetPassTest, EndedTurnGoesRoundTheRing) {
  const PassCase& c = GetParam();
  NoticeBudget budget;
  std::array<FakeMember, 3> members;
  for (FakeMember& member : members) budget.join(member);
  budget.set_max(1);
  ASSERT_TRUE(budget.try_take());
  for (size_t i = 0; i < 3; ++i) members[i].waiting.store(c.waiting[i]);

  EXPECT_EQ(budget.pass_on(members[c.from]), c.stays);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(members[i].grants, static_cast<int>(i) == c.granted_to ? 1 : 0) << "member " << i;
  }
  EXPECT_EQ(budget.taken(), c.taken_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeBudgetPassTest,
                         ::testing::Values(PassCase{"NobodyWaitsTurnGoesBack", 0, {false, false, false}, false, -1, 0},
                                           PassCase{"OnlyItsOwnWaitTurnStays", 1, {false, true, false}, true, -1, 1},
                                           PassCase{"NextInTheRingBeforeItsOwn", 0, {true, true, true}, false, 1, 1},
                                           PassCase{"SkipsMembersThatDoNotWait", 0, {true, false, true}, false, 2, 1},
                                           PassCase{"RingWrapsFromTheLast", 2, {true, true, true}, false, 0, 1},
                                           PassCase{"AnotherWaitsItsOwnDoesNot", 1, {true, false, false}, false, 0, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldra
