#include "store/h2/rules/ping_rate.h"

#include <gtest/gtest.h>

namespace veldra::store::h2 {
namespace {

using namespace std::chrono_literals;

TEST(PingRate, DoublesOnEachComplaintUpToTheCapAndStepsBackDownWhenCalm) {
  PingRate rate({.base = 10s, .cap = 60s, .calm = 600s});
  const auto t0 = PingRate::Clock::time_point{} + 1000h;
  struct Step {
    std::chrono::seconds at;
    bool complaint;
    std::chrono::seconds silence;  // expected after the step
  };
  const Step steps[] = {
      {0s, false, 10s},    {1s, true, 20s},     {2s, true, 40s},
      {3s, true, 60s},     {4s, true, 60s},     {5s, true, 60s},      // capped, and extra complaints are not counted
      {604s, false, 60s},  {605s, false, 40s},                        // one step down per calm period without complaint
      {1204s, false, 40s}, {1205s, false, 20s}, {1806s, true, 40s},   // a new complaint starts its own calm period
      {2405s, false, 40s}, {2406s, false, 20s}, {5000s, false, 10s},  // back to normal, never below
  };
  for (const Step& step : steps) {
    if (step.complaint) rate.told_too_many_pings(t0 + step.at);
    EXPECT_EQ(rate.silence(t0 + step.at), step.silence) << "at " << step.at.count() << " s";
  }
  EXPECT_EQ(rate.complaints(), 6u);
}

}  // namespace
}  // namespace veldra::store::h2
