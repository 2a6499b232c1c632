/*
 * Runs decide() through its whole truth table: two booleans make four rows, and without an earlier
 * configuration the result is initial whatever the comparison says. A failure prints both inputs.
 */
#include "generate_config/decision.h"

#include <gtest/gtest.h>

namespace veldra::generate_config {
namespace {

TEST(Decision, InitialWithoutAConfigurationBeforeElseChangedOrUnchanged) {
  struct Case {
    bool had_config;
    bool same_as_before;
    Decision expected;
  };
  const Case cases[] = {
      {false, false, Decision::initial},
      {false, true, Decision::initial},  // nothing to be the same as: still initial
      {true, false, Decision::changed},
      {true, true, Decision::unchanged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.had_config, c.same_as_before), c.expected) << c.had_config << " " << c.same_as_before;
  }
}

}  // namespace
}  // namespace veldra::generate_config
