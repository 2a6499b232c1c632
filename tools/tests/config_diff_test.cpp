// The field-level comparison of two configurations and the plan decision built on it.
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "config_diff.h"
#include "plan.h"
#include "plan_output.h"

namespace veldra::reconfigctl {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Parses text format. A typo in a test's text fails the test and prints that text, but the
// function still returns, because a fatal assertion cannot be used in a function that returns a
// value.
storepb::DeviceConfig config_from(const std::string& text) {
  storepb::DeviceConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// A configuration with a bit of everything that a comparison has to name.
const char* const BASE = R"pb(
  id: "cfg-1"
  agent_id: "agt-1"
  fan {
    scheme: FS_Thresholds
    thresholds { temp_c: 40 speed_pct: 30 }
    thresholds { temp_c: 55 speed_pct: 60 }
    thresholds { temp_c: 70 speed_pct: 80 }
  }
  lambdas { id: "heartbeat" script_file_id: "file-1" trigger_type_id: "cron" }
  lambdas { id: "diag" script_file_id: "file-2" trigger_type_id: "http" }
  service_instances {
    id: "svc-7"
    service_id: "svc"
    metadata { key: "zone" value: "eu" }
  }
  file_ids: "file-1"
  file_ids: "file-2"
)pb";

// One row of the table test: `after` is parsed on its own and merged into a copy of BASE, and
// `changes` holds the expected lines in the order they must come.
struct Case {
  const char* name;
  const char* after;  // text appended to BASE: repeated fields grow, singular ones are replaced
  std::vector<std::string> changes;
  bool same = false;
};

TEST(ConfigDiff, NamesEachChangedPathOncePerLine) {
  const storepb::DeviceConfig before = config_from(BASE);
  const std::vector<Case> cases = {
      {"only the id differs", R"pb(id: "cfg-2")pb", {}, true},
      {"an ordered list entry",
       R"pb(fan {
              scheme: FS_Thresholds
              thresholds { temp_c: 40 speed_pct: 30 }
              thresholds { temp_c: 55 speed_pct: 60 }
              thresholds { temp_c: 70 speed_pct: 95 }
            })pb",
       {"fan.thresholds[2].speed_pct: 80 -> 95"}},
      {"a singular field set", R"pb(hat_id: "hat-1")pb", {R"(hat_id: (none) -> "hat-1")"}},
      {"a lambda added, with its file",
       R"pb(lambdas { id: "usage-report" script_file_id: "<new file: usage-report.lambda.lua>" }
            file_ids: "<new file: usage-report.lambda.lua>")pb",
       {R"(file_ids[+] "<new file: usage-report.lambda.lua>")",
        R"(lambdas[+] usage-report (script_file_id: "<new file: usage-report.lambda.lua>"))"}},
      {"a map value inside a keyed element",
       R"pb(service_instances {
              id: "svc-7"
              service_id: "svc"
              metadata { key: "zone" value: "us" }
            })pb",
       {R"(service_instances[svc-7].metadata["zone"]: "eu" -> "us")"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the expectations below are non-fatal, so the remaining
    // rows still run.
    SCOPED_TRACE(c.name);
    storepb::DeviceConfig after = before;
    // Singular fields and the replaced lists are cleared first, so that the text replaces them.
    storepb::DeviceConfig overlay = config_from(c.after);
    // MergeFrom appends repeated fields even inside a singular message: without this, `fan` would
    // end up with six thresholds instead of three, and the expected single line for index 2 would
    // not hold.
    if (overlay.has_fan()) after.clear_fan();
    // Otherwise a second `svc-7` would be appended beside the first. Lambdas and file ids are not
    // cleared, since their row is about an added element.
    if (overlay.service_instances_size() > 0) after.clear_service_instances();
    after.MergeFrom(overlay);
    const ConfigComparison comparison = compare_configs(before, after);
    EXPECT_EQ(comparison.same, c.same);
    EXPECT_THAT(comparison.changes, ElementsAreArray(c.changes));
  }
}

// Elements are matched by id or value, so a swap is not reported as removals and additions. The
// order lines come last because `compare_configs` judges order after the differencer has run, file
// ids before lambdas as in `set_like_fields`.
TEST(ConfigDiff, AReorderedSetIsOneLineAndNotTheSame) {
  const storepb::DeviceConfig before = config_from(BASE);
  storepb::DeviceConfig after = before;
  after.mutable_lambdas()->SwapElements(0, 1);
  after.mutable_file_ids()->SwapElements(0, 1);
  // Shows that a change inside a moved element is still found and named by its id,
  // `lambdas[diag]`, not by an index that differs between the sides.
  after.mutable_lambdas(0)->set_script_file_id("file-3");  // "diag", now first, also changes

  const ConfigComparison comparison = compare_configs(before, after);
  // The store digests the encoding, in which order counts: the service would reconfigure.
  EXPECT_FALSE(comparison.same);
  EXPECT_THAT(comparison.changes, ElementsAreArray({R"(lambdas[diag].script_file_id: "file-2" -> "file-3")",
                                                    "file_ids: order changed (file-1, file-2 -> file-2, file-1)",
                                                    "lambdas: order changed (heartbeat, diag -> diag, heartbeat)"}));
}

// `order_change` first drops the names that one side lacks. Here `heartbeat, diag` and `diag,
// usage-report` both shrink to `diag`, so no order line is written.
TEST(ConfigDiff, ElementsShiftedByAnAdditionOrRemovalAreNotReordered) {
  const storepb::DeviceConfig before = config_from(BASE);
  storepb::DeviceConfig after = before;
  after.mutable_lambdas()->DeleteSubrange(0, 1);  // "diag" moves from index 1 to 0
  // With nothing set but the id, the added element is printed as its bare key, without
  // parentheses.
  after.add_lambdas()->set_id("usage-report");
  const ConfigComparison comparison = compare_configs(before, after);
  EXPECT_THAT(comparison.changes,
              ElementsAreArray({R"(lambdas[+] usage-report)",
                                R"(lambdas[-] heartbeat (script_file_id: "file-1" trigger_type_id: "cron"))"}));
}

// A removed element is printed as its id followed by its other fields in parentheses, the id left
// out of them. The matcher is unordered, so this test does not fix which of the two lines comes
// first.
TEST(ConfigDiff, RemovedElementsAreNamedByTheirKey) {
  const storepb::DeviceConfig before = config_from(BASE);
  storepb::DeviceConfig after = before;
  after.clear_service_instances();
  after.mutable_lambdas()->RemoveLast();
  const ConfigComparison comparison = compare_configs(before, after);
  EXPECT_THAT(comparison.changes,
              ::testing::UnorderedElementsAre(
                  R"(lambdas[-] diag (script_file_id: "file-2" trigger_type_id: "http"))",
                  R"(service_instances[-] svc-7 (service_id: "svc" metadata { key: "zone" value: "eu" }))"));
}

TEST(PlanDecision, FollowsTheServiceRule) {
  const storepb::DeviceConfig current = config_from(BASE);
  storepb::DeviceConfig same_content = current;
  // The id is the one field the comparison leaves out, so a new id alone must still give
  // `unchanged`.
  same_content.set_id("cfg-other");
  storepb::DeviceConfig changed = current;
  changed.set_agent_id("agt-2");

  // A null current configuration means `initial`, and no lines are made even though the new
  // configuration has content.
  const DevicePlan initial = decide("dev-1", nullptr, current);
  EXPECT_EQ(initial.decision, Decision::initial);
  EXPECT_THAT(initial.changes, IsEmpty());

  const DevicePlan unchanged = decide("dev-1", &current, same_content);
  EXPECT_EQ(unchanged.decision, Decision::unchanged);
  EXPECT_THAT(unchanged.changes, IsEmpty());

  const DevicePlan would_change = decide("dev-1", &current, changed);
  EXPECT_EQ(would_change.decision, Decision::changed);
  EXPECT_THAT(would_change.changes, ElementsAreArray({R"(agent_id: "agt-1" -> "agt-2")"}));
}

// What a store may send that no generation makes: the comparison still ends with lines.
TEST(ConfigDiff, DuplicateIdsAndUnknownFieldsAreReportedNotFatal) {
  const storepb::DeviceConfig before = config_from(BASE);
  storepb::DeviceConfig twice = before;
  *twice.add_lambdas() = before.lambdas(0);
  // The lambda ids are now `heartbeat, diag, heartbeat`. Both names exist on both sides, so
  // `order_change` drops neither and the lists differ in length, which gives at least an order
  // line. The exact wording is left open.
  const ConfigComparison duplicated = compare_configs(before, twice);
  EXPECT_FALSE(duplicated.same);
  EXPECT_THAT(duplicated.changes, ::testing::Not(IsEmpty()));

  storepb::DeviceConfig newer = before;
  // Field 999 stands for one that this build's schema does not define. It has no descriptor, so
  // the reporter must name it by number, as `999(unknown)`, and must not follow a null field
  // pointer.
  newer.GetReflection()->MutableUnknownFields(&newer)->AddVarint(999, 1);
  const ConfigComparison unknown = compare_configs(before, newer);
  EXPECT_FALSE(unknown.same);
  EXPECT_THAT(unknown.changes, ::testing::Not(IsEmpty()));
}

TEST(PlanOutput, LinesJsonAndSummary) {
  DevicePlan changed;
  changed.device_id = "dev-1";
  changed.decision = Decision::changed;
  changed.uploads = {{"report.lambda.lua", 16}};
  // The inner quote already carries a backslash, as text format prints it. The JSON line must
  // therefore escape both the backslash and the quote.
  changed.changes = {"fan.thresholds[2].speed_pct: 80 -> 95", R"(hat_id: (none) -> "hat-\"1")"};
  DevicePlan initial;
  // Decision and status keep their defaults, `initial` and OK.
  initial.device_id = "dev-22";
  DevicePlan same;
  same.device_id = "dev-3";
  same.decision = Decision::unchanged;
  DevicePlan missing;
  missing.device_id = "ghost";
  missing.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "device \"ghost\" not found");

  // Width 6 is the length of `dev-22`. `dev-1` gets one space of padding and then the two
  // separating spaces, three in all; `dev-22` gets just the two.
  EXPECT_EQ(plan_human_lines(changed, 6), "dev-1   would change\n"
                                          "    would upload report.lambda.lua (16 bytes)\n"
                                          "    fan.thresholds[2].speed_pct: 80 -> 95\n"
                                          "    hat_id: (none) -> \"hat-\\\"1\"");
  EXPECT_EQ(plan_human_lines(initial, 6), "dev-22  initial");
  EXPECT_EQ(plan_human_lines(missing, 6), "ghost   failed        NOT_FOUND: device \"ghost\" not found");

  EXPECT_EQ(plan_json_line(changed),
            R"({"deviceId":"dev-1","decision":"wouldChange","uploads":[{"filename":"report.lambda.lua","size":16}],)"
            R"("changes":["fan.thresholds[2].speed_pct: 80 -> 95","hat_id: (none) -> \"hat-\\\"1\""]})");
  // Both arrays are written even when empty, so a reader of the JSON finds the same keys for every
  // planned device.
  EXPECT_EQ(plan_json_line(same), R"({"deviceId":"dev-3","decision":"unchanged","uploads":[],"changes":[]})");
  // A failed plan has an `error` object in place of the decision, uploads and changes.
  EXPECT_EQ(plan_json_line(missing),
            R"({"deviceId":"ghost","error":{"code":"NOT_FOUND","message":"device \"ghost\" not found"}})");

  Tally tally = plan_tally();
  // `changed` is listed twice to bring its count to 2: 2 + 1 + 1 planned and 1 failed make the 5
  // in the title. The summary follows the label order of `plan_tally`, not the order of counting.
  for (const auto* plan : {&changed, &initial, &same, &missing, &changed}) count_plan(tally, *plan);
  EXPECT_EQ(tally.summary(), "plan 5: would change 2, initial 1, unchanged 1, failed 1 (NOT_FOUND 1)");
}

}  // namespace
}  // namespace veldra::reconfigctl
