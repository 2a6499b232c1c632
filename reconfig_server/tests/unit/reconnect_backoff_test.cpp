// When the persistent Redis connection may be tried again.
#include "redis/reconnect_backoff.h"

#include <gtest/gtest.h>

namespace veldra {
namespace {

using namespace std::chrono_literals;

// Times are passed in as arguments, so the test never sleeps and can check the exact millisecond
// at which a try is allowed.
TEST(ReconnectBackoff, DoublesFromTheFirstDelayUpToTheLongestAndStartsOverAfterASuccess) {
  ReconnectBackoff backoff;
  const ReconnectBackoff::Clock::time_point start{};
  EXPECT_TRUE(backoff.may_attempt(start)) << "the first attempt waits for nothing";

  // Doubling 800 ms would give 1600, but the delay stops at 1000 and stays there.
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  ReconnectBackoff::Clock::time_point now = start;
  for (const auto delay : expected) {
    backoff.failed(now);
    SCOPED_TRACE(delay.count());
    EXPECT_EQ(backoff.delay(), delay);
    // The wait is counted from the moment given to failed(), and its end is included.
    EXPECT_FALSE(backoff.may_attempt(now + delay - 1ms));
    EXPECT_TRUE(backoff.may_attempt(now + delay));
    now += delay;
  }

  backoff.succeeded();
  EXPECT_TRUE(backoff.may_attempt(now));
  backoff.failed(now);
  EXPECT_EQ(backoff.delay(), 100ms) << "a connection that worked starts the delays over";
}

}  // namespace
}  // namespace veldra
