// The cap on work in progress: places, arrival order, cancellation while waiting, flat hand-over.
#include "fifo_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace veldra {
namespace {

using ::testing::ElementsAre;

// One party: waits for a place, notes that it got in (or not), and leaves when told to.
struct Party {
  FifoLimit::Waiter waiter;
  std::optional<bool> admitted;
};

Task<void> take_part(FifoLimit& limit, Party& party, std::vector<std::string>& log, std::string name) {
  const bool in = co_await limit.enter(party.waiter);
  party.admitted = in;
  log.push_back(name + (in ? " in" : " cancelled"));
}

TEST(FifoLimit, LetsInUpToCapacityThenInArrivalOrder) {
  FifoLimit limit(2);
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Party>> parties;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    parties.push_back(std::make_unique<Party>());
    spawn(take_part(limit, *parties.back(), log, name));
  }
  EXPECT_THAT(log, ElementsAre("a in", "b in"));
  EXPECT_EQ(limit.holders(), 2u);
  EXPECT_EQ(limit.waiting(), 3u);

  limit.leave();
  limit.leave();
  EXPECT_THAT(log, ElementsAre("a in", "b in", "c in", "d in"));
  limit.leave();
  EXPECT_THAT(log, ElementsAre("a in", "b in", "c in", "d in", "e in"));
  EXPECT_EQ(limit.waiting(), 0u);
  for (int i = 0; i < 2; ++i) limit.leave();
  EXPECT_EQ(limit.holders(), 0u);
}

TEST(FifoLimit, CancelledWaiterLeavesTheQueueAndKeepsNoPlace) {
  FifoLimit limit(1);
  std::vector<std::string> log;
  Party a, b, c;
  spawn(take_part(limit, a, log, "a"));
  spawn(take_part(limit, b, log, "b"));
  spawn(take_part(limit, c, log, "c"));

  limit.cancel(b.waiter);
  EXPECT_THAT(log, ElementsAre("a in", "b cancelled"));
  EXPECT_EQ(limit.waiting(), 1u);

  limit.leave();  // a's place goes to c, not to the cancelled b
  EXPECT_THAT(log, ElementsAre("a in", "b cancelled", "c in"));
  limit.cancel(c.waiter);  // cancelling a holder changes nothing
  limit.leave();
  EXPECT_EQ(limit.holders(), 0u);
}

TEST(FifoLimit, CancelBeforeArrivalNeverWaits) {
  FifoLimit limit(1);
  std::vector<std::string> log;
  Party holder, late;
  spawn(take_part(limit, holder, log, "holder"));
  limit.cancel(late.waiter);  // the caller gave up before its call reached the queue
  spawn(take_part(limit, late, log, "late"));
  EXPECT_THAT(log, ElementsAre("holder in", "late cancelled"));
  EXPECT_EQ(limit.waiting(), 0u);
  limit.leave();
}

[[gnu::noinline]] size_t stack_position() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// A party that leaves as soon as it is let in: a long queue of them drains through one `leave`
// without nesting one resume inside another.
Task<void> pass_through(FifoLimit& limit, FifoLimit::Waiter& waiter, int& passed, std::vector<size_t>& depths) {
  const bool in = co_await limit.enter(waiter);
  if (!in) co_return;
  depths.push_back(stack_position());
  ++passed;
  limit.leave();
}

TEST(FifoLimit, HandOversOnOneThreadDoNotNest) {
  FifoLimit limit(1);
  Party holder;
  std::vector<std::string> log;
  spawn(take_part(limit, holder, log, "holder"));

  constexpr int COUNT = 10000;
  std::vector<FifoLimit::Waiter> waiters(COUNT);
  std::vector<size_t> addresses;
  int passed = 0;
  for (auto& waiter : waiters) spawn(pass_through(limit, waiter, passed, addresses));
  EXPECT_EQ(limit.waiting(), static_cast<size_t>(COUNT));

  limit.leave();
  EXPECT_EQ(passed, COUNT);
  EXPECT_EQ(limit.holders(), 0u);
  // Each party ran at the same stack depth instead of one level deeper than the one before.
  const auto [low, high] = std::minmax_element(addresses.begin(), addresses.end());
  EXPECT_LT(*high - *low, 4096u);
}

}  // namespace
}  // namespace veldra
