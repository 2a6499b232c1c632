// The loop thread: the order of posted work, what runs first and last, and what runs after a stop.
#include "event_loop/loop_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "event_loop/time.h"

namespace veldra::event_loop {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<LoopThread> make_loop() {
  auto created = LoopThread::create("/nonexistent/resolv.conf");
  EXPECT_TRUE(created.ok()) << created.status().error_message();
  return created.ok() ? std::move(*created) : nullptr;
}

// Waits until everything posted to `loop` so far has run.
void settle(LoopThread& loop) {
  std::promise<void> reached;
  loop.post([&] { reached.set_value(); });
  ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
}

// What a task saw: who posted it, its place in that poster's sequence, and where it ran.
struct Ran {
  int poster;
  int sequence;
  bool on_the_loop;
};

TEST(LoopThread, FirstRunsBeforeTasksThatEachRunOnTheLoopInTheOrderPosted) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  std::vector<Ran> ran;  // the loop thread's only
  const auto on_the_loop = [&] {
    return LoopThread::current() == loop.get() && std::this_thread::get_id() == loop->thread_id();
  };
  // Posted before the start: still after `first`.
  loop->post([&] { ran.push_back({-1, 0, on_the_loop()}); });
  ASSERT_TRUE(loop->start([&] { ran.push_back({-2, 0, on_the_loop()}); }).ok());

  constexpr int POSTERS = 8;
  constexpr int TASKS = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < POSTERS; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < TASKS; ++i) loop->post([&, p, i] { ran.push_back({p, i, on_the_loop()}); });
    });
  }
  for (auto& poster : posters) poster.join();
  settle(*loop);
  loop->stop();

  ASSERT_EQ(ran.size(), 2u + POSTERS * TASKS);
  EXPECT_EQ(ran[0].poster, -2) << "first runs first";
  EXPECT_EQ(ran[1].poster, -1) << "then what was posted before the start";
  std::vector<int> next(POSTERS, 0);
  for (const Ran& r : ran) {
    EXPECT_TRUE(r.on_the_loop);
    if (r.poster < 0) continue;
    EXPECT_EQ(r.sequence, next[r.poster]++) << "poster " << r.poster;
  }
  EXPECT_EQ(LoopThread::current(), nullptr) << "not on a loop thread here";
}

// An owner that defers work to the end of a callback sees every task inside its scope, and the
// tasks posted together inside one scope.
TEST(LoopThread, EachBatchOfPostedTasksRunsInsideTheBatchScope) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  int scopes = 0;       // the loop thread's only
  bool inside = false;  // the loop thread's only
  std::vector<int> scope_of_task;
  loop->set_batch_scope([&](const std::function<void()>& run) {
    ++scopes;
    inside = true;
    run();
    inside = false;
  });
  // Posted before the start, so that all of them wait for the same wake-up.
  for (int i = 0; i < 5; ++i) {
    loop->post([&] { scope_of_task.push_back(inside ? scopes : -1); });
  }
  ASSERT_TRUE(loop->start().ok());
  settle(*loop);
  loop->post([&] { scope_of_task.push_back(inside ? scopes : -1); });
  settle(*loop);
  loop->stop();
  ASSERT_EQ(scope_of_task.size(), 6u);
  EXPECT_EQ(scope_of_task[0], 1) << "every task inside a scope";
  for (int i = 1; i < 5; ++i) EXPECT_EQ(scope_of_task[i], 1) << "posted together, run in one scope";
  EXPECT_GT(scope_of_task[5], 1) << "a later batch, a scope of its own";
}

// `last` ends the loop's work: it runs on the loop after what was posted before the stop, the stop
// returns once the thread has ended, and whatever is posted from then on (by `last` itself or by
// anyone after the stop) runs in the destructor, in order, on the destroying thread.
TEST(LoopThread, StopRunsLastOnTheLoopThenTheDestructorRunsWhatCameAfter) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(loop->start().ok());
  const std::thread::id loop_thread = loop->thread_id();
  std::vector<std::pair<std::string, std::thread::id>> ran;
  const auto record = [&](std::string what) { ran.emplace_back(std::move(what), std::this_thread::get_id()); };
  loop->post([&] { record("before"); });
  loop->stop([&] {
    record("last");
    loop->post([&] { record("posted by last"); });
  });
  // Joined: the loop thread wrote `ran` for the last time before stop returned.
  ASSERT_EQ(ran.size(), 2u);
  loop->post([&] { record("posted after the stop"); });
  EXPECT_EQ(ran.size(), 2u) << "nothing runs on a stopped loop";
  loop.reset();

  const std::vector<std::string> order = {"before", "last", "posted by last", "posted after the stop"};
  ASSERT_EQ(ran.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(ran[i].first, order[i]);
    EXPECT_EQ(ran[i].second, i < 2 ? loop_thread : std::this_thread::get_id()) << order[i];
  }
}

// Without a stop, the destructor stops the loop; without a start, nothing runs until then.
TEST(LoopThread, DestructorStopsARunningLoopAndRunsWhatNeverStarted) {
  int ran = 0;
  {
    auto running = make_loop();
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(running->start().ok());
    settle(*running);
  }
  {
    auto never_started = make_loop();
    ASSERT_NE(never_started, nullptr);
    never_started->post([&] { ++ran; });
    never_started->stop([&] { ran += 10; });
    EXPECT_EQ(ran, 10) << "`last` runs at once without a thread; the task waits for the destructor";
  }
  EXPECT_EQ(ran, 11);
}

TEST(LoopThread, CurrentIsTheLoopRunningOnTheCallingThread) {
  auto a = make_loop();
  auto b = make_loop();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a->start().ok());
  ASSERT_TRUE(b->start().ok());
  std::promise<std::pair<LoopThread*, LoopThread*>> seen;
  a->post([&] {
    LoopThread* on_a = LoopThread::current();
    b->post([&, on_a] { seen.set_value({on_a, LoopThread::current()}); });
  });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [on_a, on_b] = future.get();
  EXPECT_EQ(on_a, a.get());
  EXPECT_EQ(on_b, b.get());
  EXPECT_EQ(LoopThread::current(), nullptr);
}

TEST(ToTimeval, SplitsMillisecondsAndClampsThePast) {
  const struct {
    int64_t ms;
    time_t sec;
    suseconds_t usec;
  } cases[] = {{0, 0, 0},         {1, 0, 1000},      {999, 0, 999000}, {1000, 1, 0},
               {1500, 1, 500000}, {61001, 61, 1000}, {-1, 0, 0},       {-1500, 0, 0}};
  for (const auto& c : cases) {
    const timeval t = to_timeval(std::chrono::milliseconds(c.ms));
    EXPECT_EQ(t.tv_sec, c.sec) << c.ms << " ms";
    EXPECT_EQ(t.tv_usec, c.usec) << c.ms << " ms";
  }
}

}  // namespace
}  // namespace veldra::event_loop
