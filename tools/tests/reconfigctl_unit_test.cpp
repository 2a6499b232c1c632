// reconfigctl's pieces that need no server: the bounded call runner and what it prints.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bounded_calls.h"
#include "outcome.h"

namespace veldra::reconfigctl {
namespace {

TEST(BoundedCalls, NeverMoreInFlightThanAllowedAndEveryCallFinishes) {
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
          while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
          }
          auto complete = [&in_flight, done = std::move(done), i] {
            --in_flight;
            done(i % 3 == 0 ? grpc::Status(grpc::StatusCode::NOT_FOUND, "x") : grpc::Status::OK);
          };
          if (c.complete_inline) {
            complete();
          } else {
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
    EXPECT_EQ(std::count(finished.begin(), finished.end(), 1), static_cast<long>(c.count));
  }
}

TEST(Outcome, LinesAndSummary) {
  const DeviceOutcome changed{"dev-1", grpc::Status::OK, true, "cfg-a"};
  const DeviceOutcome same{"dev-22", grpc::Status::OK, false, "cfg-b"};
  const DeviceOutcome missing{"ghost \"q\"", grpc::Status(grpc::StatusCode::NOT_FOUND, "device \"ghost\" not found"),
                              false, ""};
  const DeviceOutcome down{"dev-3", grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"), false, ""};

  EXPECT_EQ(human_line(changed, 6), "dev-1   reconfigured  cfg-a");
  EXPECT_EQ(human_line(same, 6), "dev-22  unchanged     cfg-b");
  EXPECT_EQ(human_line(down, 6), "dev-3   failed        UNAVAILABLE: refused");

  EXPECT_EQ(json_line(changed), R"({"deviceId":"dev-1","deviceWasReconfigured":true,"deviceConfigId":"cfg-a"})");
  EXPECT_EQ(json_line(same), R"({"deviceId":"dev-22","deviceWasReconfigured":false,"deviceConfigId":"cfg-b"})");
  EXPECT_EQ(json_line(missing),
            R"({"deviceId":"ghost \"q\"","error":{"code":"NOT_FOUND","message":"device \"ghost\" not found"}})");

  Tally tally;
  for (const auto* outcome : {&changed, &same, &missing, &down, &changed}) tally.add(*outcome);
  EXPECT_EQ(tally.summary(), "done 5: reconfigured 2, unchanged 1, failed 2 (NOT_FOUND 1, UNAVAILABLE 1)");
  EXPECT_EQ(Tally().summary(), "done 0: reconfigured 0, unchanged 0, failed 0");
}

TEST(Outcome, JsonQuoteEscapesAndSurvivesNonUtf8) {
  EXPECT_EQ(json_quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(json_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json_quote("bad\xff"), "\"bad?\"");
}

}  // namespace
}  // namespace veldra::reconfigctl
