// The cap on work in progress: places, arrival order, cancellation while waiting, refusal past the
// bound on waiters, flat hand-over, and arrivals, cancellations and leaves racing on threads.
#include "v1/fifo_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.h"

namespace veldra {
namespace {

using ::testing::ElementsAre;

// One party: waits for a place, notes that it got in (or not), and leaves when told to.
struct Party {
  FifoLimit::Waiter waiter;
  std::optional<FifoLimit::Turn> turn;
};

Task<void> take_part(FifoLimit& limit, Party& party, std::vector<std::string>& log, std::string name) {
  const FifoLimit::Turn turn = co_await limit.enter(party.waiter);
  party.turn = turn;
  switch (turn) {
    case FifoLimit::Turn::admitted:
      log.push_back(name + " in");
      break;
    case FifoLimit::Turn::cancelled:
      log.push_back(name + " cancelled");
      break;
    case FifoLimit::Turn::refused:
      log.push_back(name + " refused");
      break;
  }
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

TEST(FifoLimit, RefusesArrivalsPastTheBoundOnWaiters) {
  for (const size_t max_waiting : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(max_waiting);
    FifoLimit limit(1, max_waiting);
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Party>> parties;
    for (const char* name : {"a", "b", "c", "d"}) {
      parties.push_back(std::make_unique<Party>());
      spawn(take_part(limit, *parties.back(), log, name));
    }
    if (max_waiting == 0) {
      EXPECT_THAT(log, ElementsAre("a in", "b refused", "c refused", "d refused"));
    } else {
      EXPECT_THAT(log, ElementsAre("a in", "d refused"));
    }
    EXPECT_EQ(limit.waiting(), max_waiting);
    EXPECT_EQ(limit.holders(), 1u) << "a refused arrival takes no place";

    // Once a waiter has been let in, there is room to wait again.
    limit.leave();
    Party e;
    spawn(take_part(limit, e, log, "e"));
    EXPECT_EQ(e.turn.has_value(), max_waiting == 0) << "e was let in or refused at once only with no room to wait";
    if (max_waiting == 0) {
      EXPECT_EQ(e.turn, FifoLimit::Turn::admitted);
    }
    while (limit.holders() > 0) limit.leave();
    EXPECT_EQ(limit.waiting(), 0u);
  }
}

// Parties on several threads arrive, give up and leave at once; every party ends exactly once,
// as let in or cancelled, no place is lost or made twice, and the limit is never exceeded.
TEST(FifoLimit, ArrivalsCancellationsAndLeavesRacingOnThreads) {
  constexpr size_t CAPACITY = 3;
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 2000;
  FifoLimit limit(CAPACITY);
  std::atomic<int> inside{0}, most_inside{0}, admitted{0}, cancelled{0};

  struct Racer {
    FifoLimit::Waiter waiter;
    std::atomic<bool> ended{false};
  };
  const auto race = [&](Racer& racer) -> Task<void> {
    const FifoLimit::Turn turn = co_await limit.enter(racer.waiter);
    if (turn == FifoLimit::Turn::admitted) {
      const int now = inside.fetch_add(1) + 1;
      int seen = most_inside.load();
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      admitted.fetch_add(1);
      inside.fetch_sub(1);
      racer.ended.store(true);
      limit.leave();
    } else {
      cancelled.fetch_add(1);
      racer.ended.store(true);
    }
  };

  std::vector<std::unique_ptr<Racer>> racers(THREADS * PER_THREAD);
  for (auto& racer : racers) racer = std::make_unique<Racer>();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        Racer& mine = *racers[t * PER_THREAD + i];
        spawn(race(mine));
        // Every third party gives up at once, and one of an earlier thread's parties too, so that
        // cancellations meet hand-overs of the same waiter from another thread.
        if (i % 3 == 0) limit.cancel(mine.waiter);
        if (i % 5 == 0 && t > 0) limit.cancel(racers[(t - 1) * PER_THREAD + i]->waiter);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(admitted.load() + cancelled.load(), THREADS * PER_THREAD);
  for (const auto& racer : racers) ASSERT_TRUE(racer->ended.load()) << "a party never ended";
  EXPECT_LE(most_inside.load(), static_cast<int>(CAPACITY));
  EXPECT_EQ(limit.holders(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
}

[[gnu::noinline]] size_t stack_position() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// A party that leaves as soon as it is let in: a long queue of them drains through one `leave`
// without nesting one resume inside another.
Task<void> pass_through(FifoLimit& limit, FifoLimit::Waiter& waiter, int& passed, std::vector<size_t>& depths) {
  const FifoLimit::Turn turn = co_await limit.enter(waiter);  // (not in the condition: see server.cpp)
  if (turn != FifoLimit::Turn::admitted) co_return;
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
