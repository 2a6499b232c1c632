/*
 * Drives Reconnect by hand through attempts that fail, connect or carry a call, checking the state
 * and the delay that ended returns before the next attempt. The random source is a fixed function,
 * so each delay is predictable. No real time passes: the last test adds up the returned delays as
 * its clock.
 */
#include "store/h2/rules/reconnect.h"

#include <gtest/gtest.h>

#include <vector>

namespace veldra::store::h2 {
namespace {

using namespace std::chrono_literals;
using State = Reconnect::State;
using std::chrono::milliseconds;

// Drops the fraction: with random 0.999999 the first delay is 100 * (1 - 0.2 * 0.999999), just
// over 80 ms, and compares equal to 80.
milliseconds ms(Reconnect::Duration d) { return std::chrono::duration_cast<milliseconds>(d); }

TEST(Reconnect, FailedAttemptsBackOffGrowingToTheCapAndOnlyACarriedCallResetsIt) {
  Reconnect rule({.initial = 100ms, .max = 1s, .jitter = 0.2}, [] { return 0.0; });
  EXPECT_EQ(rule.state(), State::connecting);
  std::vector<milliseconds> delays;
  for (int i = 0; i < 6; ++i) {
    rule.attempt_started();
    delays.push_back(ms(rule.ended(false)));
    EXPECT_EQ(rule.state(), State::failing);
  }
  // The delay doubles up to 800 ms; the next doubling, 1600, is held at max.
  EXPECT_EQ(delays, (std::vector<milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}));

  // Established and then ended without carrying a call (SETTINGS then GOAWAY): still failing,
  // the backoff keeps growing from where it was.
  rule.attempt_started();
  EXPECT_EQ(rule.state(), State::failing) << "calls do not wait for an attempt after a failure";
  rule.established();
  EXPECT_EQ(rule.state(), State::ready);
  EXPECT_EQ(ms(rule.ended(false)), 1000ms);
  EXPECT_EQ(rule.state(), State::failing);

  // A connection that carried a call: replaced at once, calls wait for it, backoff from the start.
  rule.attempt_started();
  rule.established();
  rule.call_carried();
  EXPECT_EQ(ms(rule.ended(true)), 0ms);
  EXPECT_EQ(rule.state(), State::connecting);
  rule.attempt_started();
  EXPECT_EQ(rule.state(), State::connecting);
  // Without the reset by the carried call this would still be 1000 ms.
  EXPECT_EQ(ms(rule.ended(false)), 100ms);
}

TEST(Reconnect, JitterShortensEachDelayByUpToItsFraction) {
  struct Case {
    double random;
    milliseconds first, second;
  };
  for (const Case& c : {Case{0.0, 100ms, 200ms}, Case{0.5, 90ms, 180ms}, Case{0.999999, 80ms, 160ms}}) {
    Reconnect rule({.initial = 100ms, .max = 1s, .jitter = 0.2}, [&] { return c.random; });
    rule.attempt_started();
    EXPECT_EQ(ms(rule.ended(false)), c.first) << c.random;
    rule.attempt_started();
    EXPECT_EQ(ms(rule.ended(false)), c.second) << c.random;
  }
}

TEST(Reconnect, AttemptsAgainstAStoreThatFailsEveryConnectionStayFewPerSecond) {
  // Random near 1 gives the shortest delays, hence the most attempts.
  Reconnect rule({}, [] { return 0.999999; });
  Reconnect::Duration elapsed{};
  int attempts = 0;
  // The 1000 bound ends the loop even if every delay were zero.
  for (; elapsed < 10s && attempts < 1000; ++attempts) {
    rule.attempt_started();
    rule.established();
    elapsed += rule.ended(false);
  }
  EXPECT_LE(attempts, 20) << "attempts in 10 s of a loop";
}

}  // namespace
}  // namespace veldra::store::h2
