// What a store answer takes once parsed, measured from its wire bytes: never below what parsing it
// really takes, not far above it either (so honest answers are not refused early), stopped as soon
// as the budget is passed, and silent about bytes the parser refuses anyway.
#include "store/decoded_size.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "store_double/fleet.h"
#include "veldra/store/v1/device_ops.pb.h"
#include "veldra/store/v1/store_service.pb.h"

namespace veldra::store {
namespace {

namespace pb = google::protobuf;
namespace storepb = ::veldra::store::v1;

constexpr size_t NO_BUDGET = std::numeric_limits<size_t>::max();
constexpr size_t MIB = 1024 * 1024;

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Lambdas as a large fleet lists them: 81 bytes each on the wire, 50,000 in 3.86 MiB.
storepb::FindLambdasResponse honest_lambdas(size_t count) {
  storepb::FindLambdasResponse answer;
  for (storepb::Lambda& lambda : store_double::many_lambdas(count)) *answer.add_lambdas() = std::move(lambda);
  return answer;
}

storepb::FindLambdasResponse rich_lambdas() {
  storepb::FindLambdasResponse answer = honest_lambdas(3);
  storepb::Lambda* lambda = answer.mutable_lambdas(1);
  lambda->set_script(std::string(5000, 's'));
  lambda->set_description("a description longer than a short string's inline room");
  lambda->mutable_created_at()->set_seconds(1700000000);
  lambda->mutable_run_at()->add_tag_ids("tag-1");
  lambda->mutable_run_at()->add_tag_ids("tag-2");
  auto* rock = lambda->add_luarocks_modules();
  (*rock->mutable_file_info_ids_by_module())["module.one"] = "file-1";
  (*rock->mutable_file_info_ids_by_module())["module.two"] = "file-2";
  return answer;
}

storepb::FindDeviceResponse device_with_maps() {
  storepb::FindDeviceResponse answer;
  storepb::Device* device = answer.mutable_device();
  device->set_id("dev-1");
  for (int i = 0; i < 40; ++i) {
    (*device->mutable_mac_addr_by_interface())["eth" + std::to_string(i)] = "00:11:22:33:44:" + std::to_string(i);
  }
  return answer;
}

// Paths and spans are packed repeated int32; public_dependency is an unpacked one.
pb::FileDescriptorProto with_repeated_scalars() {
  pb::FileDescriptorProto file;
  file.set_name("a.proto");
  for (int i = 0; i < 300; ++i) file.add_public_dependency(i * 1000);
  for (int i = 0; i < 50; ++i) {
    auto* location = file.mutable_source_code_info()->add_location();
    for (int j = 0; j < 8; ++j) location->add_path(j * 300);
    location->add_span(i);
  }
  return file;
}

// Values nested `depth` times through lists.
std::string nested_values(int depth) {
  pb::Value value;
  value.set_string_value("leaf");
  for (int i = 0; i < depth; ++i) {
    pb::Value outer;
    *outer.mutable_list_value()->add_values() = value;
    value = std::move(outer);
  }
  return value.SerializeAsString();
}

// An empty Lambda (field 1 of FindLambdasResponse, length 0), as many times as asked.
std::string empty_lambdas(size_t count) { return repeated(std::string("\x0a\x00", 2), count); }

struct Answer {
  std::string name;
  const pb::Message& prototype;
  std::string wire;
};

TEST(DecodedSize, IsAtLeastWhatTheParsedMessageHoldsAndAtMostThreeTimesIt) {
  const storepb::FindLambdasResponse lambdas_type;
  const storepb::FindDeviceResponse device_type;
  const pb::FileDescriptorProto file_type;
  const pb::Value value_type;
  // Field 7 is reserved in Lambda: kept as unknown fields, a varint, bytes and a group.
  const std::string unknown_in_a_lambda("\x0a\x0e\x38\x05\x3a\x03xyz\x3b\x08\x01\x0a\x01q\x3c", 16);
  const Answer answers[] = {
      {"no lambdas", lambdas_type, ""},
      {"one empty lambda", lambdas_type, empty_lambdas(1)},
      {"100,000 empty lambdas", lambdas_type, empty_lambdas(100000)},
      {"lambdas with empty strings", lambdas_type, repeated(std::string("\x0a\x06\x0a\x00\x12\x00\x22\x00", 8), 1000)},
      {"1,000 honest lambdas", lambdas_type, honest_lambdas(1000).SerializeAsString()},
      {"lambdas with nested records, a map and a long script", lambdas_type, rich_lambdas().SerializeAsString()},
      {"unknown fields in a lambda", lambdas_type, unknown_in_a_lambda},
      {"a lambda's id as a varint, kept as unknown", lambdas_type, std::string("\x0a\x02\x08\x01", 4)},
      {"a device with a map", device_type, device_with_maps().SerializeAsString()},
      {"packed and unpacked repeated scalars", file_type, with_repeated_scalars().SerializeAsString()},
      {"values nested 40 deep", value_type, nested_values(40)},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    std::unique_ptr<pb::Message> parsed(a.prototype.New());
    ASSERT_TRUE(parsed->ParseFromString(a.wire));
    const size_t held = parsed->SpaceUsedLong();
    const AnswerShape shape(*a.prototype.GetDescriptor());
    const DecodedSize size = measure_decoded(shape, a.wire, NO_BUDGET);
    EXPECT_FALSE(size.over_budget);
    EXPECT_GE(size.bytes, held);
    EXPECT_LE(size.bytes, 3 * held);
    // The bound that lets short answers skip the walk is never below the walk's own figure.
    EXPECT_GE(shape.most_decoded(a.wire.size()), size.bytes);
  }
}

TEST(DecodedSize, OnlyAnswersThatCouldReachTheBudgetNeedAWalk) {
  const AnswerShape lambdas(*storepb::FindLambdasResponse::descriptor());
  // A usual answer (a few lambdas, some KiB) is nowhere near 64 MiB whatever it holds ...
  EXPECT_LT(lambdas.most_decoded(64 * 1024), 64 * MIB);
  // ... while 4 MiB could be far past it.
  EXPECT_GT(lambdas.most_decoded(4 * MIB), 64 * MIB);
}

TEST(DecodedSize, CountsRecordsAndStopsOncePastTheBudget) {
  const AnswerShape lambdas(*storepb::FindLambdasResponse::descriptor());
  const std::string honest = honest_lambdas(50000).SerializeAsString();
  const std::string flood = empty_lambdas(2000000);
  const size_t honest_bytes = measure_decoded(lambdas, honest, NO_BUDGET).bytes;
  const struct {
    std::string name;
    std::string wire;
    size_t budget;
    bool over_budget;
    size_t min_records;
    size_t max_records;
  } cases[] = {
      // The answer, and each lambda with its five strings and one file id.
      {"50,000 honest lambdas in 64 MiB", honest, 64 * MIB, false, 350001, 350001},
      {"honest lambdas in exactly their size", honest, honest_bytes, false, 350001, 350001},
      {"honest lambdas in a byte less", honest, honest_bytes - 1, true, 350001, 350001},
      // Stopped long before the 2,000,000th record: the rest is not even looked at.
      {"2,000,000 empty lambdas in 64 MiB", flood, 64 * MIB, true, 100000, 400000},
      {"2,000,000 empty lambdas with no budget", flood, NO_BUDGET, false, 2000001, 2000001},
      {"an empty answer in no budget at all", "", 0, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedSize size = measure_decoded(lambdas, c.wire, c.budget);
    EXPECT_EQ(size.over_budget, c.over_budget);
    EXPECT_GE(size.records, c.min_records);
    EXPECT_LE(size.records, c.max_records);
  }
  EXPECT_GT(measure_decoded(lambdas, flood, NO_BUDGET).bytes, 6 * honest_bytes)
      << "4 MiB of empty records takes far more than 4 MiB of honest ones";
}

// Bytes the parser refuses end the walk without a verdict: the parser's own error is the answer.
TEST(DecodedSize, BytesThatAreNotAnAnswerAreLeftToTheParser) {
  const storepb::FindLambdasResponse lambdas_type;
  const pb::Value value_type;
  const std::string flood_then = empty_lambdas(1000);
  const Answer answers[] = {
      {"a truncated varint", lambdas_type, flood_then + "\x0a\x80"},
      {"a length past the end", lambdas_type, flood_then + std::string("\x0a\x05\x0a\x00", 4)},
      {"wire type 7", lambdas_type, flood_then + "\x0f"},
      {"field number 0", lambdas_type, flood_then + std::string("\x02\x00", 2)},
      {"an end of group never begun", lambdas_type, flood_then + "\x0c"},
      {"a group never ended", lambdas_type, flood_then + "\x0b\x08\x01"},
      {"values nested deeper than the parser goes", value_type, nested_values(120)},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    std::unique_ptr<pb::Message> parsed(a.prototype.New());
    const DecodedSize size = measure_decoded(AnswerShape(*a.prototype.GetDescriptor()), a.wire, 64 * MIB);
    EXPECT_FALSE(size.over_budget);
    EXPECT_FALSE(parsed->ParseFromString(a.wire));
  }
}

TEST(DecodedSize, RefusalNamesTheMethodTheLimitAndTheSetting) {
  const grpc::Status status = decoded_answer_too_large("/veldra.store.v1.Store/FindLambdas", 64);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(),
            "FindLambdas answer exceeds the limit of 64 MiB once decoded (MAX_DECODED_ANSWER_MIB)");
}

}  // namespace
}  // namespace veldra::store
