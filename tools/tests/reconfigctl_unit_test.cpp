// reconfigctl's pieces that need no server: the bounded call runner, its retries and what it
// prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "bounded_calls.h"
#include "outcome.h"
#include "retry.h"

namespace veldra::reconfigctl {
namespace {

// Drives run_bounded with start callbacks that answer from plain threads, or inline, in place of
// real RPCs, then checks the retry rules and the printed text as pure functions. Each simulated
// call gets its index and a done callback; the status given to done comes back through the finish
// callback, or leads to another attempt when a Retrying is passed. Counters shared by those
// callbacks show how many calls overlapped and how often each one ended. The worker threads must
// be joined before the counters are judged and go out of scope.
TEST(BoundedCalls, NeverMoreInFlightThanAllowedAndEveryCallFinishes) {
  // Covers more slots than calls (1 in 8, 7 in 50), a strictly serial run (20 in 1), and 30
  // completions made inline.
  struct Case {
    size_t count;
    size_t jobs;
    bool complete_inline;  // the framework may run a completion inside the call that starts it
  } cases[] = {{1, 8, false}, {20, 3, false}, {20, 1, false}, {7, 50, false}, {30, 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " calls, " << c.jobs << " jobs, inline " << c.complete_inline);
    std::atomic<size_t> in_flight{0};
    std::atomic<size_t> most_in_flight{0};
    std::vector<int> finished(c.count, 0);
    std::vector<std::thread> threads;
    std::mutex threads_mutex;

    run_bounded(
        c.count, c.jobs, std::chrono::seconds(5),
        [&](size_t i, grpc::ClientContext* context, std::function<void(grpc::Status)> done) {
          ASSERT_NE(context, nullptr);
          const size_t now = ++in_flight;
          size_t seen = most_in_flight.load();
          // Raises the recorded maximum without a lock. A failed exchange reloads seen, so if this
          // thread has now = 3 and another has just stored 3, the loop ends.
          while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
          }
          auto complete = [&in_flight, done = std::move(done), i] {
            // The count must drop before done runs, since done may start the next call in the
            // freed slot; the other order could count both and exceed the limit.
            --in_flight;
            // Calls 0, 3, 6 and so on fail, so a failed call has to free its slot just as a
            // successful one does.
            done(i % 3 == 0 ? grpc::Status(grpc::StatusCode::NOT_FOUND, "x") : grpc::Status::OK);
          };
          if (c.complete_inline) {
            complete();
          } else {
            // Start callbacks can run on several completing threads at once, and all of them
            // append to this vector.
            std::lock_guard lock(threads_mutex);
            threads.emplace_back([complete] {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              complete();
            });
          }
        },
        [&](size_t i, const grpc::Status& status) {
          ++finished[i];
          EXPECT_EQ(status.ok(), i % 3 != 0);
        });

    for (auto& thread : threads) thread.join();
    EXPECT_LE(most_in_flight.load(), c.jobs);
    // Counts the entries equal to 1 instead of summing, so one call finished twice cannot hide
    // another that never finished.
    EXPECT_EQ(std::count(finished.begin(), finished.end(), 1), static_cast<long>(c.count));
  }
}

TEST(Retry, OnlyRefusedOrCutOffCallsAreRetriedAndOnlyWhileRetriesRemain) {
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "gone");
  struct Case {
    size_t retries;
    grpc::Status status;
    // Attempts made so far, the first one included: with 2 retries, attempts 1 and 2 may be
    // followed by another and attempt 3 may not.
    size_t attempts;
    bool retried;
  } cases[] = {
      {0, unavailable, 1, false},
      {2, unavailable, 1, true},
      {2, unavailable, 2, true},
      {2, unavailable, 3, false},
      {2, grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed"), 2, true},
      {2, grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed"), 3, false},
      {2, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), 1, false},
      {2, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such device"), 1, false},
      {2, grpc::Status(grpc::StatusCode::INTERNAL, "stream reset"), 1, false},
      {2, grpc::Status::OK, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "retries " << c.retries << ", code " << c.status.error_code() << ", attempts "
                                    << c.attempts);
    EXPECT_EQ(should_retry(RetryPolicy{c.retries}, c.status, c.attempts), c.retried);
  }
}

TEST(Retry, BackoffDoublesUpToTheCapAndJitterScalesItFromHalfToAll) {
  using std::chrono::milliseconds;
  // In order: retries, first delay, cap.
  const RetryPolicy policy{5, milliseconds(100), milliseconds(1000)};
  struct Case {
    size_t retry;
    double jitter;
    long long expected_ms;
  } cases[] =
      {
          {1, 1.0, 100},  {2, 1.0, 200},        {3, 1.0, 400},  {4, 1.0, 800},
          {5, 1.0, 1000}, {6, 1.0, 1000},       {1, 0.0, 50},   {4, 0.0, 400},
          {5, 0.5, 750},  {1000000, 1.0, 1000}, {2, -3.0, 100}, {2, 7.0, 200},  // out-of-range jitter is held to [0, 1]
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", jitter " << c.jitter);
    EXPECT_EQ(backoff_delay(policy, c.retry, c.jitter).count(), c.expected_ms);
  }
}

TEST(BoundedCalls, RetriesUnavailableCallsInTheirSlotAndReportsOnlyTheFinalStatus) {
  // Call i is refused (UNAVAILABLE, or UNKNOWN for odd i) its first i % 4 attempts; call 5
  // answers NOT_FOUND, which is final.
  constexpr size_t COUNT = 12;
  constexpr size_t JOBS = 3;
  std::vector<size_t> attempts(COUNT, 0);
  std::vector<std::vector<size_t>> announced(COUNT);
  std::vector<int> finished(COUNT, 0);
  std::vector<grpc::StatusCode> final_code(COUNT, grpc::StatusCode::OK);
  std::mutex mutex;
  std::vector<std::thread> threads;
  size_t active = 0;  // calls begun and not yet finished, back-off pauses included
  size_t most_active = 0;

  Retrying retrying;
  retrying.policy = RetryPolicy{2, std::chrono::milliseconds(1), std::chrono::milliseconds(4)};
  retrying.announce = [&](size_t i, const grpc::Status& status, size_t retry, std::chrono::milliseconds delay) {
    EXPECT_THAT(status.error_code(), testing::AnyOf(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNKNOWN));
    EXPECT_GE(delay.count(), 0);
    EXPECT_LE(delay.count(), 4);
    // Needs no lock: it touches only call i's own list, and the attempts of one call follow one
    // another.
    announced[i].push_back(retry);
  };
  run_bounded(
      COUNT, JOBS, std::chrono::seconds(5),
      [&](size_t i, grpc::ClientContext*, std::function<void(grpc::Status)> done) {
        std::lock_guard lock(mutex);
        // Only a first attempt raises active and only the final status lowers it, so a call that
        // gave up its slot during back-off would push most_active above JOBS.
        if (attempts[i]++ == 0) most_active = std::max(most_active, ++active);
        // attempts[i] already includes this attempt: call 2 is refused on attempts 1 and 2 and
        // answered OK on attempt 3.
        const bool refuse = attempts[i] <= i % 4;
        const grpc::StatusCode refusal = i % 2 == 1 ? grpc::StatusCode::UNKNOWN : grpc::StatusCode::UNAVAILABLE;
        const grpc::Status status = i == 5   ? grpc::Status(grpc::StatusCode::NOT_FOUND, "x")
                                    : refuse ? grpc::Status(refusal, "refused")
                                             : grpc::Status::OK;
        // done runs on another thread because the finish callback takes the same mutex; calling
        // done here, with the lock held, could lock it twice.
        threads.emplace_back([done = std::move(done), status] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          done(status);
        });
      },
      [&](size_t i, const grpc::Status& status) {
        std::lock_guard lock(mutex);
        --active;
        ++finished[i];
        final_code[i] = status.error_code();
      },
      retrying);
  for (auto& thread : threads) thread.join();

  EXPECT_LE(most_active, JOBS);
  for (size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i);
    // Call 5 would have one refusal by the formula, but its NOT_FOUND is final at once.
    const size_t refusals = i == 5 ? 0 : i % 4;
    const size_t retries = std::min<size_t>(refusals, 2);
    EXPECT_EQ(finished[i], 1);
    // Call 3 would be refused three times but gets only two retries, so it stops after 3 attempts
    // and keeps its last refusal, UNKNOWN.
    EXPECT_EQ(attempts[i], retries + 1);
    std::vector<size_t> expected_announcements;
    for (size_t r = 1; r <= retries; ++r) expected_announcements.push_back(r);
    EXPECT_EQ(announced[i], expected_announcements);
    const grpc::StatusCode expected = i == 5          ? grpc::StatusCode::NOT_FOUND
                                      : refusals <= 2 ? grpc::StatusCode::OK
                                      : i % 2 == 1    ? grpc::StatusCode::UNKNOWN
                                                      : grpc::StatusCode::UNAVAILABLE;
    EXPECT_EQ(final_code[i], expected);
  }
}

TEST(Outcome, LinesAndSummary) {
  const DeviceOutcome changed{"dev-1", grpc::Status::OK, true, "cfg-a"};
  const DeviceOutcome same{"dev-22", grpc::Status::OK, false, "cfg-b"};
  const DeviceOutcome missing{"ghost \"q\"", grpc::Status(grpc::StatusCode::NOT_FOUND, "device \"ghost\" not found"),
                              false, ""};
  const DeviceOutcome down{"dev-3", grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"), false, ""};

  // The 6 is the width of the id column: dev-1 is padded to 6 and two spaces follow. The state
  // column is as wide as "reconfigured".
  EXPECT_EQ(human_line(changed, 6), "dev-1   reconfigured  cfg-a");
  EXPECT_EQ(human_line(same, 6), "dev-22  unchanged     cfg-b");
  EXPECT_EQ(human_line(down, 6), "dev-3   failed        UNAVAILABLE: refused");

  EXPECT_EQ(json_line(changed), R"({"deviceId":"dev-1","deviceWasReconfigured":true,"deviceConfigId":"cfg-a"})");
  EXPECT_EQ(json_line(same), R"({"deviceId":"dev-22","deviceWasReconfigured":false,"deviceConfigId":"cfg-b"})");
  // A failure puts an error object in place of the two result fields.
  EXPECT_EQ(json_line(missing),
            R"({"deviceId":"ghost \"q\"","error":{"code":"NOT_FOUND","message":"device \"ghost\" not found"}})");

  Tally tally;
  // changed is added twice, which makes 5 outcomes with 2 reconfigured.
  for (const auto* outcome : {&changed, &same, &missing, &down, &changed}) tally.add(*outcome);
  EXPECT_EQ(tally.summary(), "done 5: reconfigured 2, unchanged 1, failed 2 (NOT_FOUND 1, UNAVAILABLE 1)");
  EXPECT_EQ(Tally().summary(), "done 0: reconfigured 0, unchanged 0, failed 0");
}

TEST(Outcome, JsonQuoteEscapesAndSurvivesNonUtf8) {
  EXPECT_EQ(json_quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(json_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // 0xff can never occur in UTF-8, so it becomes a question mark, while the valid two-byte
  // sequence above passes unchanged.
  EXPECT_EQ(json_quote("bad\xff"), "\"bad?\"");
  EXPECT_EQ(json_quote("a -> <b> & c"), R"("a -> <b> & c")");
  EXPECT_EQ(json_quote("\\u003e"), R"("\\u003e")");  // a backslash and "u003e", not an escape
}

}  // namespace
}  // namespace veldra::reconfigctl
