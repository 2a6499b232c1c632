// Notice loops on loop threads the test owns, against a scripted Redis: a notice published on a
// loop thread is carried by that thread's loop and resumes its coroutine there; from elsewhere it
// goes to the first loop; MAX_NOTICES_IN_PROGRESS bounds the notices of all loops together, a
// turn that ends going to another loop's waiting notice first; with persistent connections each
// loop keeps one of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <set>

#include "event_loop/loop_thread.h"
#include "harness/scripted_redis.h"
#include "redis/notice_loops.h"
#include "runtime/task.h"

namespace veldra::test_support {
namespace {

using namespace std::chrono_literals;

// What one publish reports back to the test's thread when it ends.
struct Published {
  // Empty when the notice was published.
  std::optional<std::string> error;
  std::thread::id resumed_on;
  size_t ended_as = 0;  // 0 for the first notice to end
};

// The client, the counter and the promise are held by reference across the co_await, so they must
// outlive the coroutine. The channel is taken by value and lives in the coroutine's own frame.
Task<void> publish_once(const RedisClient& client, std::string channel, std::atomic<size_t>& ended,
                        std::promise<Published>& out) {
  NoticeOutcome outcome = co_await publish(client, std::move(channel), "payload");
  // The thread id is read after the co_await, so it names the thread the coroutine resumed on.
  // fetch_add gives the value before the addition: 0 for the first notice to end, 1 for the next.
  out.set_value({std::move(outcome.error), std::this_thread::get_id(), ended.fetch_add(1)});
}

// Each answer after a delay, so that notices let in together overlap at the peer.
ScriptedRedis::Script slow_redis(std::chrono::milliseconds delay) {
  // The delay is captured by value, since the peer calls the script long after this function has
  // returned.
  return [delay](size_t, const std::vector<std::string>& command) {
    ScriptedRedis::Answer answer = ScriptedRedis::redis_like(command);
    answer.delay = delay;
    return answer;
  };
}

class NoticeLoopsTest : public ::testing::Test {
 protected:
  // Has to run before client() and publish_from(), which use the loops made here. The threads are
  // already running when the notice loops are built on them, and the bound is set before any
  // notice can be published.
  void start(size_t loops, size_t max_in_progress) {
    for (size_t i = 0; i < loops; ++i) {
      auto thread = event_loop::LoopThread::create("/etc/resolv.conf");
      ASSERT_TRUE(thread.ok()) << thread.status().error_message();
      ASSERT_TRUE((*thread)->start().ok());
      threads_.push_back(std::move(*thread));
    }
    // Plain pointers: the fixture keeps ownership. Their order gives the loops their numbers, so
    // index 0 is the "first" loop that takes notices from other threads.
    std::vector<event_loop::LoopThread*> raw;
    for (auto& thread : threads_) raw.push_back(thread.get());
    loops_ = std::make_unique<NoticeLoops>(raw);
    loops_->set_max_in_progress(max_in_progress);
  }

  RedisClient client(uint16_t port, RedisConnections connections = RedisConnections::per_notice) {
    RedisSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    // Holds a pointer to the fixture's notice loops, which is null until start() has run.
    return RedisClient{.settings = settings, .loops = loops_.get(), .timeout = 5s, .connections = connections};
  }

  // Publishes on loop thread `loop`, or on the test's thread when nullopt.
  std::future<Published> publish_from(std::optional<size_t> loop, const RedisClient& client, std::string channel) {
    // A deque keeps references to its elements valid when it grows at the end. In a vector, a
    // later publish could move the promise a running coroutine still refers to.
    promises_.emplace_back();
    std::promise<Published>& promise = promises_.back();
    auto future = promise.get_future();
    if (!loop) {
      spawn(publish_once(client, std::move(channel), ended_, promise));
    } else {
      // The client goes along by reference, so the caller's object must live until the result is
      // in. The lambda is mutable so that the channel can be moved out of it.
      threads_[*loop]->post([this, &client, channel = std::move(channel), &promise]() mutable {
        spawn(publish_once(client, std::move(channel), ended_, promise));
      });
    }
    return future;
  }

  static Published result(std::future<Published>& future) {
    // Four times the 5 s timeout that client() sets, so a notice that merely times out still gives
    // a result with its error.
    if (future.wait_for(20s) != std::future_status::ready) {
      // The coroutines refer to the promises: they must not be left behind.
      ADD_FAILURE() << "a publish did not end";
      std::abort();
    }
    return future.get();
  }

  // Turns go back to the budget just after the results are given.
  bool all_turns_returned() const {
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Polls, because a result can be seen a moment before its turn is given back; a single read
    // right after the last result could still find one taken.
    while (loops_->in_progress() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::thread::id thread_of(size_t loop) const { return threads_[loop]->thread_id(); }

  std::vector<std::unique_ptr<event_loop::LoopThread>> threads_;  // first: outlive the notice loops
  std::unique_ptr<NoticeLoops> loops_;
  // Atomic because notices end on several loop threads at once.
  std::atomic<size_t> ended_{0};
  // Declared last and so destroyed first: a test has to wait for each of its futures before it
  // ends, or a coroutine would set a promise that is gone.
  std::deque<std::promise<Published>> promises_;
};

TEST_F(NoticeLoopsTest, NoticeRunsAndResumesOnThePublishingLoopThreadAndElsewhereGoesToTheFirst) {
  // Sixteen turns for four notices, so none has to wait and only the choice of loop is tested.
  start(3, 16);
  ScriptedRedis peer(slow_redis(20ms));
  const RedisClient redis = client(peer.port());

  std::vector<std::future<Published>> on_loops;
  for (size_t loop = 0; loop < 3; ++loop) on_loops.push_back(publish_from(loop, redis, "ch" + std::to_string(loop)));
  for (size_t loop = 0; loop < 3; ++loop) {
    const Published published = result(on_loops[loop]);
    EXPECT_EQ(published.error, std::nullopt) << published.error.value_or("");
    EXPECT_EQ(published.resumed_on, thread_of(loop)) << "loop " << loop;
  }

  std::promise<std::thread::id> picked_on_loop;
  // pick() goes by the thread that calls it, so it is called on the third loop's thread and the id
  // is handed back through the promise. Waiting for that future also keeps the captured locals
  // alive until the lambda has used them.
  threads_[2]->post([&] { picked_on_loop.set_value(loops_->pick().thread_id()); });
  EXPECT_EQ(picked_on_loop.get_future().get(), thread_of(2));
  EXPECT_EQ(loops_->pick().thread_id(), thread_of(0)) << "from a thread that is none of the loops'";

  auto elsewhere = publish_from(std::nullopt, redis, "elsewhere");
  const Published published = result(elsewhere);
  EXPECT_EQ(published.error, std::nullopt) << published.error.value_or("");
  for (size_t loop = 0; loop < 3; ++loop) {
    EXPECT_NE(published.resumed_on, thread_of(loop)) << "resumes on a gRPC thread, not on loop " << loop;
  }
  EXPECT_EQ(peer.publishes().size(), 4u);
}

struct Bound {
  std::string name;
  size_t loops;
  size_t max_in_progress;
};

class NoticeLoopsBoundTest : public NoticeLoopsTest, public ::testing::WithParamInterface<Bound> {};

TEST_P(NoticeLoopsBoundTest, BoundHoldsOverAllLoopsTogetherAndEveryNoticeArrives) {
  const Bound& bound = GetParam();
  start(bound.loops, bound.max_in_progress);
  ScriptedRedis peer(slow_redis(30ms));
  const RedisClient redis = client(peer.port());

  // Six per loop makes 18 notices over three loops or 12 over two, well above the highest bound of
  // 5, so some have to wait in every case. With one turn, 18 answers of 30 ms take at least 0.54
  // s, far less than the 5 s timeout.
  constexpr size_t PER_LOOP = 6;
  std::vector<std::future<Published>> futures;
  std::set<std::string> channels;
  // The loops take turns in the inner loop, so that all of them have notices waiting early on and
  // no loop is done before another begins.
  for (size_t n = 0; n < PER_LOOP; ++n) {
    for (size_t loop = 0; loop < bound.loops; ++loop) {
      channels.insert("ch-" + std::to_string(loop) + "-" + std::to_string(n));
      futures.push_back(publish_from(loop, redis, "ch-" + std::to_string(loop) + "-" + std::to_string(n)));
    }
  }
  for (auto& future : futures) {
    const Published published = result(future);
    EXPECT_EQ(published.error, std::nullopt) << published.error.value_or("");
  }

  std::set<std::string> arrived;
  // A command is PUBLISH, channel, payload, so index 1 is the channel. A set would hide a notice
  // sent twice, but the count of connections, one per notice, would then be too high.
  for (const auto& publish : peer.publishes()) arrived.insert(publish[1]);
  EXPECT_EQ(arrived, channels);
  EXPECT_EQ(peer.connections(), channels.size());
  // Enough notices wait on every loop that the bound is reached, and never passed.
  EXPECT_EQ(peer.most_unanswered_at_once(), bound.max_in_progress);
  EXPECT_TRUE(all_turns_returned()) << loops_->in_progress() << " turns still taken";
}

// Covers bounds below the number of loops, where some loop must go without a turn, and one above
// it, where a loop can hold several.
INSTANTIATE_TEST_SUITE_P(Caps, NoticeLoopsBoundTest,
                         ::testing::Values(Bound{"OneTurnOverThreeLoops", 3, 1}, Bound{"TwoTurnsOverThreeLoops", 3, 2},
                                           Bound{"FiveTurnsOverTwoLoops", 2, 5}),
                         [](const auto& info) { return info.param.name; });

TEST_F(NoticeLoopsTest, TurnThatEndsGoesToAnotherLoopsWaitingNoticeBeforeItsOwnQueue) {
  start(2, 1);
  ScriptedRedis peer(slow_redis(30ms));
  const RedisClient redis = client(peer.port());

  constexpr size_t QUEUED = 6;
  std::vector<std::future<Published>> busy_loop;
  // One of these takes the only turn and the other five wait on the first loop.
  for (size_t n = 0; n < QUEUED; ++n) busy_loop.push_back(publish_from(0, redis, "busy-" + std::to_string(n)));
  // Once the first loop's first notice holds the only turn.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (peer.connections() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Sent while the first answer is held back for 30 ms, so it is already waiting when the turn
  // comes free.
  auto other_loop = publish_from(1, redis, "other");

  const Published other = result(other_loop);
  // The results are not checked, but they must be waited for: the coroutines still use the peer
  // and the client, which end with this test.
  for (auto& future : busy_loop) result(future);
  EXPECT_EQ(other.error, std::nullopt) << other.error.value_or("");
  EXPECT_EQ(other.resumed_on, thread_of(1));
  // The first busy notice ends as 0 and this one as 1, ahead of the five still queued. Served in
  // order of arrival, it would end as 6.
  EXPECT_EQ(other.ended_as, 1u) << "the other loop's notice follows the first, not the whole queue";
  EXPECT_EQ(peer.most_unanswered_at_once(), 1u);
}

TEST_F(NoticeLoopsTest, PersistentConnectionsAreOnePerLoop) {
  start(3, 16);
  ScriptedRedis peer(
      [](size_t, const std::vector<std::string>& command) { return ScriptedRedis::redis_like(command); });
  const RedisClient redis = client(peer.port(), RedisConnections::persistent);

  std::vector<std::future<Published>> futures;
  for (size_t round = 0; round < 3; ++round) {
    for (size_t loop = 0; loop < 3; ++loop) futures.push_back(publish_from(loop, redis, "ch"));
  }
  for (size_t i = 0; i < futures.size(); ++i) {
    const Published published = result(futures[i]);
    EXPECT_EQ(published.error, std::nullopt) << published.error.value_or("");
    // The futures were added loop by loop within each round, so the index modulo 3 is the loop:
    // future 7 is from the third round, on loop 1.
    EXPECT_EQ(published.resumed_on, thread_of(i % 3));
  }
  EXPECT_EQ(peer.publishes().size(), 9u);
  // Nine notices over three connections: each loop opens one for its first notice and uses it
  // again for the other two.
  EXPECT_EQ(peer.connections(), 3u);
}

}  // namespace
}  // namespace veldra::test_support
