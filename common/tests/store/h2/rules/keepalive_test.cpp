// The keepalive rule, step by step against a clock of our own: each case is a script of what
// happened and when, and what the rule must decide at each step.
#include "store/h2/rules/keepalive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldra::store::h2 {
namespace {

using namespace std::chrono_literals;
using Action = Keepalive::Action;

struct Step {
  std::chrono::seconds at;
  enum Kind { decide, read_ack, read_data, send_call } kind;
  size_t open_calls = 1;
  Action expect = Action::none;  // for decide
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

Keepalive::Limits limits() { return {.silence = 10s, .timeout = 10s}; }

class KeepaliveTable : public testing::TestWithParam<Case> {};

TEST_P(KeepaliveTable, DecidesAsScripted) {
  const auto origin = Keepalive::Clock::time_point{} + 1000h;
  Keepalive rule(limits(), origin);
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    const auto now = origin + step.at;
    switch (step.kind) {
      case Step::decide:
        EXPECT_EQ(rule.decide(now, step.open_calls).action, step.expect) << "step " << i << " at " << step.at.count();
        break;
      case Step::read_ack:
        rule.frame_read(now, false);
        break;
      case Step::read_data:
        rule.frame_read(now, true);
        break;
      case Step::send_call:
        rule.call_sent();
        break;
    }
  }
}

constexpr auto D = Step::decide;
constexpr auto ACK = Step::read_ack;
constexpr auto DATA = Step::read_data;
constexpr auto CALL = Step::send_call;

INSTANTIATE_TEST_SUITE_P(
    Scripts, KeepaliveTable,
    testing::Values(Case{"IdleIsNeverPinged", {{20s, D, 0}, {600s, D, 0}}},
                    Case{"SilentWithCallsIsPingedAtTheSilencePeriod", {{9s, D}, {10s, D, 1, Action::ping}}},
                    Case{"UnansweredPingMeansDead", {{10s, D, 1, Action::ping}, {19s, D}, {20s, D, 1, Action::dead}}},
                    Case{"AnyFrameSettlesThePing", {{10s, D, 1, Action::ping}, {15s, ACK}, {20s, D}, {24s, D}}},
                    // The connection goes silent right after an answered PING: it is pinged again.
                    Case{"SilenceAfterAnAnsweredPingIsPingedAgain",
                         {{10s, D, 1, Action::ping}, {11s, ACK}, {21s, D, 1, Action::ping}, {31s, D, 1, Action::dead}}},
                    // Two PINGs without the store's data; the third waits for a new call.
                    Case{"ThirdPingWaitsForANewCall",
                         {{10s, D, 1, Action::ping},
                          {11s, ACK},
                          {21s, D, 1, Action::ping},
                          {22s, ACK},
                          {40s, D},
                          {100s, D},
                          {101s, CALL},
                          {101s, D, 1, Action::ping},
                          {111s, D, 1, Action::dead}}},
                    // After three, no PING before five minutes from the one before: a gRPC server would
                    // answer a fourth with GOAWAY "too_many_pings".
                    Case{"FourthPingOnlyAfterFiveMinutes",
                         {{10s, D, 1, Action::ping},
                          {11s, ACK},
                          {21s, D, 1, Action::ping},
                          {22s, ACK},
                          {23s, CALL},
                          {32s, D, 1, Action::ping},
                          {33s, ACK},
                          {34s, CALL},
                          {43s, D},
                          {332s, D},
                          {333s, D, 1, Action::ping}}},
                    // HEADERS or DATA from the store start the count afresh.
                    Case{"StoreDataStartsTheCountAfresh",
                         {{10s, D, 1, Action::ping},
                          {11s, ACK},
                          {21s, D, 1, Action::ping},
                          {22s, ACK},
                          {25s, DATA},
                          {34s, D},
                          {35s, D, 1, Action::ping},
                          {36s, ACK},
                          {46s, D, 1, Action::ping}}},
                    // Reading anything postpones the PING: the silence counts from the last frame.
                    Case{"ReadingPostponesThePing", {{8s, DATA}, {17s, D}, {18s, D, 1, Action::ping}}}),
    [](const auto& info) { return info.param.name; });

TEST(Keepalive, AsksAgainWhenThePingIsDueOrItsAnswerIsLate) {
  const auto origin = Keepalive::Clock::time_point{} + 1000h;
  Keepalive rule(limits(), origin);
  EXPECT_EQ(rule.decide(origin + 3s, 1).ask_again_at, origin + 10s);
  EXPECT_EQ(rule.decide(origin + 10s, 1).ask_again_at, origin + 20s);
  EXPECT_EQ(rule.decide(origin + 12s, 1).ask_again_at, origin + 20s);
}

TEST(Keepalive, ALongerSilencePeriodIsFollowed) {
  const auto origin = Keepalive::Clock::time_point{} + 1000h;
  Keepalive rule(limits(), origin);
  rule.set_silence(40s);
  EXPECT_EQ(rule.decide(origin + 39s, 1).action, Action::none);
  EXPECT_EQ(rule.decide(origin + 40s, 1).action, Action::ping);
}

}  // namespace
}  // namespace veldra::store::h2
