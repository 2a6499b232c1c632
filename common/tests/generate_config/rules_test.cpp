// Pure generation rules: fan settings, subscription and service-instance entries, collapse, placement, distinct trigger
// types.
#include "generate_config/rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace veldra::generate_config {
namespace {

using storepb::DeviceConfig;

// ---------------------------------------------------------------- placement

enum class Member { None, ControlPlane, DeviceId, DevicesWithTagIds, AllDevices };

// One row of the placement table. `member` picks which of the values is used: `device_id` for
// DeviceId, `flag` for the three boolean members, neither for None. `want` is the answer expected
// for a device with id `device` and tags `device_tags`.
struct PlacementCase {
  std::string name;
  bool has_run_at;
  Member member;
  bool flag;              // value for the boolean members
  std::string device_id;  // value for device_id
  std::vector<std::string> run_at_tags;
  std::string device;
  std::vector<std::string> device_tags;
  bool want;
};

// Builds the lambda a row describes. The id is fixed, since no row depends on it.
storepb::Lambda lambda_for(const PlacementCase& c) {
  storepb::Lambda lambda;
  lambda.set_id("lambda-1");
  // The tags are part of run_at, so a row without run_at returns here and its `run_at_tags` never
  // reach the lambda.
  if (!c.has_run_at) return lambda;
  auto* run_at = lambda.mutable_run_at();
  for (const auto& t : c.run_at_tags) run_at->add_tag_ids(t);
  // The setter is called even when the flag is false or the id is empty, so those rows go through
  // their member and not through None.
  switch (c.member) {
    case Member::None:
      break;
    case Member::ControlPlane:
      run_at->set_control_plane(c.flag);
      break;
    case Member::DeviceId:
      run_at->set_device_id(c.device_id);
      break;
    case Member::DevicesWithTagIds:
      run_at->set_devices_with_tag_ids(c.flag);
      break;
    case Member::AllDevices:
      run_at->set_all_devices(c.flag);
      break;
  }
  return lambda;
}

// A lambda goes to a device in three cases: device_id equals the device's id exactly, all_devices
// is true, or devices_with_tag_ids is true and the device has every tag listed. The listed tags
// count for that last member alone: with all_devices true, [Z] still reaches a device tagged [A].
// An empty list asks for nothing, so it matches a device without tags too. A control_plane lambda
// goes to no device, whichever value the flag has.
TEST(ShouldDeployLambdaToDevice, PlacementTable) {
  const std::vector<std::string> none;
  const std::vector<PlacementCase> cases = {
      {"run_at absent", false, Member::None, false, "", {}, "dev1", {"A"}, false},
      {"run_at absent, tagged lambda", false, Member::None, false, "", {"A"}, "dev1", {"A"}, false},
      {"run_at present, no member", true, Member::None, false, "", {}, "dev1", {}, false},
      {"run_at present, no member, tags", true, Member::None, false, "", {"A"}, "dev1", {"A"}, false},
      {"control_plane true", true, Member::ControlPlane, true, "", {}, "dev1", {}, false},
      {"control_plane false", true, Member::ControlPlane, false, "", {}, "dev1", {}, false},
      {"device_id equal", true, Member::DeviceId, false, "dev1", {}, "dev1", {}, true},
      {"device_id different", true, Member::DeviceId, false, "dev2", {}, "dev1", {}, false},
      {"device_id differs in case", true, Member::DeviceId, false, "DEV1", {}, "dev1", {}, false},
      {"device_id prefix", true, Member::DeviceId, false, "dev", {}, "dev1", {}, false},
      {"device_id empty vs non-empty", true, Member::DeviceId, false, "", {}, "dev1", {}, false},
      {"device_id empty equals empty", true, Member::DeviceId, false, "", {}, "", {}, true},
      {"device_id equal, tags irrelevant", true, Member::DeviceId, false, "dev1", {"Z"}, "dev1", {}, true},
      {"devices_with_tag_ids false", true, Member::DevicesWithTagIds, false, "", {"A"}, "dev1", {"A"}, false},
      {"devices_with_tag_ids false, no tags", true, Member::DevicesWithTagIds, false, "", {}, "dev1", {}, false},
      {"tags: empty list, tagged device", true, Member::DevicesWithTagIds, true, "", {}, "dev1", {"A", "B"}, true},
      {"tags: empty list, untagged device", true, Member::DevicesWithTagIds, true, "", {}, "dev1", {}, true},
      {"tags: [A,B] on [B,C,A]", true, Member::DevicesWithTagIds, true, "", {"A", "B"}, "dev1", {"B", "C", "A"}, true},
      {"tags: [A,B] on [A]", true, Member::DevicesWithTagIds, true, "", {"A", "B"}, "dev1", {"A"}, false},
      {"tags: [A,B] on none", true, Member::DevicesWithTagIds, true, "", {"A", "B"}, "dev1", {}, false},
      {"tags: [A] on none", true, Member::DevicesWithTagIds, true, "", {"A"}, "dev1", {}, false},
      {"tags: [B,A] on [A,B] reordered",
       true,
       Member::DevicesWithTagIds,
       true,
       "",
       {"B", "A"},
       "dev1",
       {"A", "B"},
       true},
      {"tags: [A,A,B] on [B,A] repeated",
       true,
       Member::DevicesWithTagIds,
       true,
       "",
       {"A", "A", "B"},
       "dev1",
       {"B", "A"},
       true},
      {"tags: [A] on [A,A] repeated", true, Member::DevicesWithTagIds, true, "", {"A"}, "dev1", {"A", "A"}, true},
      {"tags: [A,B] on [A,A] repeated",
       true,
       Member::DevicesWithTagIds,
       true,
       "",
       {"A", "B"},
       "dev1",
       {"A", "A"},
       false},
      {"tags: exact equality (case)", true, Member::DevicesWithTagIds, true, "", {"a"}, "dev1", {"A"}, false},
      {"tags: exact equality (prefix)", true, Member::DevicesWithTagIds, true, "", {"A"}, "dev1", {"AB"}, false},
      {"all_devices true", true, Member::AllDevices, true, "", {}, "dev1", {}, true},
      {"all_devices true, unmatched tags", true, Member::AllDevices, true, "", {"Z"}, "dev1", {"A"}, true},
      {"all_devices false", true, Member::AllDevices, false, "", {}, "dev1", {}, false},
      {"all_devices false, matching tags", true, Member::AllDevices, false, "", {"A"}, "dev1", {"A"}, false},
  };
  // Tags compare as sets. [A,A,B] matches a device with [B,A], as the repeat asks for nothing new,
  // while [A,B] fails on [A,A], where two entries still cover one tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storepb::Device device;
    device.set_id(c.device);
    for (const auto& t : c.device_tags) device.add_tag_ids(t);
    EXPECT_EQ(should_deploy_lambda_to_device(lambda_for(c), device), c.want);
  }
}

// ---------------------------------------------------------------- fan

TEST(FanSchemeFor, TranslatesThroughTheTable) {
  // Only 2, 3 and 4 turn the fan on in some way; other numbers, negative ones and both ends of int
  // included, must give FS_Off. The extremes would expose a lookup that uses the number as an
  // index without checking its range.
  const std::vector<std::pair<int, DeviceConfig::FanScheme>> cases = {
      {0, DeviceConfig::FS_Off},
      {1, DeviceConfig::FS_Off},
      {2, DeviceConfig::FS_On},
      {3, DeviceConfig::FS_Thresholds},
      {4, DeviceConfig::FS_Interpolate},
      {5, DeviceConfig::FS_Off},
      {7, DeviceConfig::FS_Off},
      {-1, DeviceConfig::FS_Off},
      {std::numeric_limits<int>::max(), DeviceConfig::FS_Off},
      {std::numeric_limits<int>::min(), DeviceConfig::FS_Off},
  };
  for (const auto& [type, scheme] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(fan_scheme_for(type), scheme);
  }
  // Numeric values of the scheme, as the table gives them: FP_On (2) -> 1, not 2.
  EXPECT_EQ(static_cast<int>(fan_scheme_for(2)), 1);
  // Type and scheme share their numbers here, so a plain cast would pass these two lines and fail
  // only on the one above, giving 2 instead of 1.
  EXPECT_EQ(static_cast<int>(fan_scheme_for(3)), 3);
  EXPECT_EQ(static_cast<int>(fan_scheme_for(4)), 4);
}

// Makes a profile from (speed, temperature) pairs, in the order given. expect_thresholds takes its
// pairs the other way round, temperature first, so {30, 40.5f} here is {40.5f, 30} there.
storepb::FanProfile profile(int type, const std::vector<std::pair<uint32_t, float>>& thresholds) {
  storepb::FanProfile p;
  p.set_id("fp1");
  p.set_name("profile");
  // The cast lets a table pass numbers that the enum has no name for, such as 7 and -1.
  p.set_type(static_cast<storepb::FanProfileType>(type));
  for (const auto& [speed, temp] : thresholds) {
    auto* t = p.add_thresholds();
    t->set_speed_pct(speed);
    t->set_temp_c(temp);
  }
  return p;
}

// Compares count, order and values with (temperature, speed) pairs.
void expect_thresholds(const DeviceConfig::Fan& fan, const std::vector<std::pair<float, uint32_t>>& want) {
  // A wrong count leaves this helper at once, so the loop never indexes past the end; the calling
  // test itself goes on.
  ASSERT_EQ(fan.thresholds_size(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Compared as bits, because == would call a NaN different from itself and -0.0 the same as
    // 0.0.
    EXPECT_EQ(std::bit_cast<uint32_t>(fan.thresholds(static_cast<int>(i)).temp_c()),
              std::bit_cast<uint32_t>(want[i].first));
    EXPECT_EQ(fan.thresholds(static_cast<int>(i)).speed_pct(), want[i].second);
  }
}

// The thresholds do not depend on the scheme: a profile that maps to FS_Off carries its two
// entries over just as FS_Thresholds does. source_promql has no counterpart set here and stays
// empty.
TEST(FanFromProfile, SchemeForEveryTypeAndThresholdsAlwaysCopied) {
  const std::vector<std::pair<int, DeviceConfig::FanScheme>> cases = {
      {0, DeviceConfig::FS_Off},        {1, DeviceConfig::FS_Off},         {2, DeviceConfig::FS_On},
      {3, DeviceConfig::FS_Thresholds}, {4, DeviceConfig::FS_Interpolate}, {7, DeviceConfig::FS_Off},
      {-1, DeviceConfig::FS_Off},
  };
  for (const auto& [type, scheme] : cases) {
    SCOPED_TRACE(type);
    const auto fan = fan_from_profile(profile(type, {{30, 40.5f}, {100, 70.0f}}));
    EXPECT_EQ(fan.scheme(), scheme);
    expect_thresholds(fan, {{40.5f, 30}, {70.0f, 100}});
    EXPECT_EQ(fan.source_promql(), "");
  }
}

// A profile without thresholds gets none made up for it.
TEST(FanFromProfile, EmptyListStaysEmpty) {
  const auto fan = fan_from_profile(profile(1, {}));
  EXPECT_EQ(fan.scheme(), DeviceConfig::FS_Off);
  EXPECT_EQ(fan.thresholds_size(), 0);
  EXPECT_EQ(fan.source_promql(), "");
  // Still a present Fan once placed in a config.
  DeviceConfig config;
  *config.mutable_fan() = fan;
  // Presence of a message field comes from the mutable_fan() call and not from what the message
  // holds.
  EXPECT_TRUE(config.has_fan());
}

// Values pass through as they are, so whoever reads the configuration must cope with what a
// profile contains.
TEST(FanFromProfile, NeitherSortedNorValidated) {
  // The list breaks several expectations at once: 250 is above 100 percent, the temperatures fall
  // from 80 to -40, 20.0 appears twice, and 4294967295 is the largest uint32. The same four
  // entries must come out in the same order.
  const auto fan = fan_from_profile(profile(3, {{250, 80.0f}, {10, 20.0f}, {4294967295u, 20.0f}, {0, -40.0f}}));
  expect_thresholds(fan, {{80.0f, 250}, {20.0f, 10}, {20.0f, 4294967295u}, {-40.0f, 0}});
}

// Temperatures must be copied without arithmetic or tests on their value. A copy that left out
// values equal to zero, for example, would lose the sign of -0.0, since -0.0 == 0.0 holds.
TEST(FanFromProfile, FloatBitPatternKept) {
  const float nan_payload = std::bit_cast<float>(uint32_t{0x7FC12345});
  const float neg_zero = std::bit_cast<float>(uint32_t{0x80000000});
  const float denormal = std::bit_cast<float>(uint32_t{0x00000001});
  // Negative infinity, in spite of the short name.
  const float inf = -std::numeric_limits<float>::infinity();
  const auto fan = fan_from_profile(profile(4, {{1, nan_payload}, {2, neg_zero}, {3, denormal}, {4, inf}}));
  expect_thresholds(fan, {{nan_payload, 1}, {neg_zero, 2}, {denormal, 3}, {inf, 4}});
}

// The two threshold messages number their fields in opposite order, so a copy made through the
// serialized bytes or by field number would mix up speed and temperature. Comparing the exact
// bytes of the result catches that.
TEST(FanFromProfile, ValuesGoByNameNotFieldNumber) {
  // FanProfile.Threshold on the wire: speed_pct (field 1, varint) = 30, temp_c (field 2, fixed32) = 40.5.
  const std::string profile_wire = std::string("\x18\x03", 2) +                             // type = 3
                                   std::string("\x22\x07\x08\x1e\x15\x00\x00\x22\x42", 9);  // thresholds
  storepb::FanProfile p;
  ASSERT_TRUE(p.ParseFromString(profile_wire));
  // Confirms what the parser read first, so that a failure at the end points to fan_from_profile
  // and not to the input bytes.
  ASSERT_EQ(p.thresholds_size(), 1);
  ASSERT_EQ(p.thresholds(0).speed_pct(), 30u);
  ASSERT_EQ(p.thresholds(0).temp_c(), 40.5f);
  const auto fan = fan_from_profile(p);
  // DeviceConfig.Fan: scheme (1) = 3, thresholds (4) = { temp_c (1, fixed32) = 40.5, speed_pct (2) = 30 }.
  EXPECT_EQ(fan.SerializeAsString(), std::string("\x08\x03\x22\x07\x0d\x00\x00\x22\x42\x10\x1e", 11));
}

// Here the numbers arrive through the parser instead of a setter. Protobuf extends a negative enum
// value to 64 bits, which is why -1 needs ten bytes.
TEST(FanFromProfile, UnknownTypeNumbersFromTheWire) {
  // type = 7, and type = -1 (ten-byte varint).
  const std::vector<std::string> wires = {std::string("\x18\x07", 2),
                                          std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)};
  for (const auto& wire : wires) {
    storepb::FanProfile p;
    ASSERT_TRUE(p.ParseFromString(wire));
    EXPECT_EQ(fan_from_profile(p).scheme(), DeviceConfig::FS_Off);
  }
}

// ---------------------------------------------------------------- subscription

TEST(SubscriptionEntry, CopiesIdRegexAndInterval) {
  // Zero and the uint32 maximum must come through unchanged: no default replaces 0 and nothing
  // caps the top. The field changes its name on the way, from capture_interval_millis to
  // capture_interval_ms.
  for (uint32_t interval : {0u, 1u, 15000u, 4294967295u}) {
    SCOPED_TRACE(interval);
    storepb::Subscription s;
    s.set_id("c1l3s8en8s3p9tqkiotg");
    s.set_metric_family_regex("^(node_|veldra_)[(");  // copied as text, never compiled
    s.set_capture_interval_millis(interval);
    s.set_created_by_account_id("acct");
    s.set_deleted_by_account_id("acct2");
    const auto e = subscription_entry(s);
    EXPECT_EQ(e.id(), "c1l3s8en8s3p9tqkiotg");
    EXPECT_EQ(e.metric_family_regex(), "^(node_|veldra_)[(");
    EXPECT_EQ(e.capture_interval_ms(), interval);
  }
}

// The test above uses an id equal to the constant, so it cannot tell a copied id from a hard-coded
// one; "other-id" can. The last check pins the constant's text, so changing it takes a deliberate
// edit here as well.
TEST(SubscriptionEntry, UsesTheRecordsIdNotTheConstant) {
  storepb::Subscription s;
  s.set_id("other-id");
  EXPECT_EQ(subscription_entry(s).id(), "other-id");
  EXPECT_STREQ(METRICS_SUBSCRIPTION_ID, "c1l3s8en8s3p9tqkiotg");
}

// ---------------------------------------------------------------- service instance

storepb::ServiceInstance instance(std::optional<std::string> dashboard_url) {
  // Fills fields that may be copied next to ones that must stay out, with texts that can be told
  // apart in the serialized result.
  storepb::ServiceInstance si;
  si.set_id("si1");
  si.set_owner_account_id("owner");
  si.set_service_id("svc1");
  si.set_plan_id("plan1");
  si.add_device_ids("dev1");
  si.add_ssh_key_ids("key1");
  si.add_endpoint_ids("ep1");
  (*si.mutable_metadata())["region"] = "eu";
  (*si.mutable_metadata())["empty"] = "";
  (*si.mutable_private_metadata())["api_token"] = "PRIVATE-TOKEN-VALUE";
  (*si.mutable_private_metadata())["PRIVATE-KEY-NAME"] = "x";
  si.set_stripe_subscription_id("sub_123");
  si.set_created_by_account_id("creator");
  // nullopt leaves the field unset, while "" sets it to an empty text; the presence test relies on
  // the difference.
  if (dashboard_url) si.set_dashboard_url(*dashboard_url);
  return si;
}

TEST(ServiceInstanceEntry, CopiesNamedFieldsOnly) {
  const auto e = service_instance_entry(instance("https://dash.example.com"));
  EXPECT_EQ(e.id(), "si1");
  EXPECT_EQ(e.service_id(), "svc1");
  EXPECT_EQ(e.plan_id(), "plan1");
  ASSERT_EQ(e.metadata_size(), 2);
  EXPECT_EQ(e.metadata().at("region"), "eu");
  EXPECT_EQ(e.metadata().at("empty"), "");
  ASSERT_TRUE(e.has_dashboard_url());
  EXPECT_EQ(e.dashboard_url(), "https://dash.example.com");
  // Protobuf stores strings as plain bytes, so searching the serialized entry finds a leaked text
  // in whichever field it ended up. A text added to the list below must not occur in a copied
  // value, or the check fails without a leak.
  const std::string wire = e.SerializeAsString();
  for (const char* leaked :
       {"PRIVATE-TOKEN-VALUE", "PRIVATE-KEY-NAME", "api_token", "owner", "dev1", "key1", "ep1", "sub_123", "creator"}) {
    EXPECT_EQ(wire.find(leaked), std::string::npos) << leaked;
  }
}

// An absent URL must stay absent and an empty one must stay present. Copying the value without
// asking has_dashboard_url() first would turn the first case into the second.
TEST(ServiceInstanceEntry, DashboardUrlPresenceKept) {
  EXPECT_FALSE(service_instance_entry(instance(std::nullopt)).has_dashboard_url());
  const auto empty = service_instance_entry(instance(""));
  ASSERT_TRUE(empty.has_dashboard_url());
  EXPECT_EQ(empty.dashboard_url(), "");
}

// No bytes at all means that no field was set. A dashboard_url wrongly set to "" would show here,
// because a field that tracks presence is written even when empty.
TEST(ServiceInstanceEntry, EmptyRecord) {
  const auto e = service_instance_entry(storepb::ServiceInstance());
  EXPECT_EQ(e.SerializeAsString(), "");
}

// ---------------------------------------------------------------- collapse / distinct

TEST(CollapseAdjacentRepeats, Table) {
  using V = std::vector<std::string>;
  // Only neighbours are compared, so a value may return after a different one: a, a, b, a becomes
  // a, b, a. Empty strings collapse like any others.
  const std::vector<std::pair<V, V>> cases = {
      {{"a", "a", "b", "a"}, {"a", "b", "a"}},
      {{}, {}},
      {{"a"}, {"a"}},
      {{"a", "a", "a"}, {"a"}},
      {{"a", "b", "b", "c", "c", "a"}, {"a", "b", "c", "a"}},
      {{"a", "b", "a", "b"}, {"a", "b", "a", "b"}},
      {{"", "", "a", ""}, {"", "a", ""}},
      {{"b", "a"}, {"b", "a"}},  // not sorted
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    V v = in;
    // Works in place, so `v` is a copy and `in` stays intact for the second container below.
    collapse_adjacent_repeats(v);
    EXPECT_EQ(v, want);
    // The same on the configuration's own repeated field.
    DeviceConfig config;
    for (const auto& s : in) config.add_file_ids(s);
    collapse_adjacent_repeats(*config.mutable_file_ids());
    EXPECT_EQ(V(config.file_ids().begin(), config.file_ids().end()), want);
  }
}

// Unlike the collapse above, this drops a repeat wherever it stands: T1, T2, T1 gives T1, T2.
TEST(DistinctInOrder, FirstOccurrenceKept) {
  using V = std::vector<std::string>;
  EXPECT_EQ(distinct_in_order({"T1", "T2", "T1"}), (V{"T1", "T2"}));
  EXPECT_EQ(distinct_in_order({}), V{});
  // The result follows first appearances and is not sorted: T2 stays ahead of T1, and the later T2
  // and T1 are dropped around T3.
  EXPECT_EQ(distinct_in_order({"T2", "T1", "T2", "T3", "T1"}), (V{"T2", "T1", "T3"}));
  // Values that differ only in case are distinct.
  EXPECT_EQ(distinct_in_order({"t1", "T1"}), (V{"t1", "T1"}));
}

}  // namespace
}  // namespace veldra::generate_config
