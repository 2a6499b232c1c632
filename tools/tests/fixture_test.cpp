// Loading fleets from JSON fixtures: what a good one yields and how a bad one is reported.
#include "fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/processes.h"

namespace veldra::dev_store {
namespace {

using ::testing::HasSubstr;

// Parses JSON fixtures from strings and from disk and checks either the loaded fleet or the error
// text. A LoadedFleet holds a fleet on success; otherwise its error says where the fixture is
// wrong, by record, by line and column, or by file path. Broken input is thus reported through the
// return value, and the tests look at the fleet before they read the error.
TEST(Fixture, BadFixturesNameTheRecordAndTheField) {
  struct Case {
    const char* name;
    const char* json;
    // Where a position is expected, it is that of the value at fault, counted from 1: in the
    // unknown array row, column 28 is the opening bracket after "gadgets". For the unterminated
    // document it is the bracket that was never closed, 1:13, and not the end of the text.
    std::vector<std::string> mentions;
  } cases[] = {
      {"wrong type in a field",
       R"({"devices": [{"id": "a"},
                       {"id": "b", "fanProfileId": 7}]})",
       {"fleet.json: devices[1] (line 2)", "fan_profile_id"}},
      {"unknown field", R"({"hats": [{"id": "h", "deviceId": "d", "colour": "red"}]})", {"hats[0]", "colour"}},
      {"bad enum name", R"({"fanProfiles": [{"id": "f", "type": "FP_Loud"}]})", {"fanProfiles[0]", "FP_Loud"}},
      {"duplicate id",
       R"({"chassis": [{"id": "c"}, {"id": "c"}]})",
       {"chassis[1]", "id: \"c\" is already used by chassis[0]"}},
      {"missing id", R"({"lambdas": [{"name": "nameless"}]})", {"lambdas[0]", "id: missing"}},
      {"file without contents", R"({"files": [{"fileInfo": {"id": "f"}}]})", {"files[0]", "contents: missing"}},
      {"file with a bad file info",
       R"({"files": [{"fileInfo": {"id": "f", "size": "big"}, "contents": ""}]})",
       {"files[0]", "fileInfo: ", "size"}},
      {"file size that does not match",
       R"({"files": [{"fileInfo": {"id": "f", "size": 9}, "contents": "abc"}]})",
       {"files[0]", "fileInfo.size: 9 does not match the 3 bytes"}},
      {"unknown array", R"({"devices": [], "gadgets": []})", {"fleet.json:1:28", "unknown array \"gadgets\""}},
      {"array that is not one", R"({"devices": {"id": "a"}})", {"fleet.json:1:13", "expected '['"}},
      {"unterminated document", "{\"devices\": [\n  {\"id\": \"a\"}\n", {"fleet.json:1:13", "never closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedFleet loaded = parse_fixture("fleet.json", c.json);
    ASSERT_FALSE(loaded.fleet.has_value());
    // Fragments are matched instead of whole messages, so the wording around the record and the
    // field may change.
    for (const auto& mention : c.mentions) EXPECT_THAT(loaded.error, HasSubstr(mention));
  }
}

TEST(Fixture, RecordsKeepTheirOrderAndFilesTheirDigest) {
  LoadedFleet loaded = parse_fixture("fleet.json", R"({
    "lambdas": [{"id": "z"}, {"id": "a", "runAt": {"devicesWithTagIds": true, "tagIds": ["t"]}}],
    "files": [{"fileInfo": {"id": "f", "filename": "f.lua"}, "contents": "h\u00e9"}]
  })");
  ASSERT_TRUE(loaded.fleet.has_value()) << loaded.error;
  ASSERT_EQ(loaded.fleet->lambdas.size(), 2u);
  // The first record has the id that sorts last, so sorting the records would be noticed.
  EXPECT_EQ(loaded.fleet->lambdas.all()[0].id(), "z");
  EXPECT_EQ(loaded.fleet->lambdas.all()[1].run_at().tag_ids(0), "t");
  const StoredFile* file = loaded.fleet->files.find("f");
  ASSERT_NE(file, nullptr);
  // The fixture gives no size, so it is filled in from the decoded contents: one byte for h and
  // two for the escaped é.
  EXPECT_EQ(file->info.size(), 3u);  // UTF-8 bytes of "hé"
  EXPECT_EQ(file->hash_md5.size(), 16u);
}

TEST(Fixture, FileErrorsNameTheFile) {
  test_support::ScratchDir dir;
  const std::string path = dir.path() + "/broken.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << R"({"devices": [{"id": 1, "name": ["x"]}]})";
  LoadedFleet broken = load_fixture(path);
  ASSERT_FALSE(broken.fleet.has_value());
  // The error starts with the path as given to load_fixture, followed by the record.
  EXPECT_THAT(broken.error, HasSubstr(path + ": devices[0]"));
  EXPECT_THAT(broken.error, HasSubstr("name"));

  LoadedFleet missing = load_fixture(dir.path() + "/absent.json");
  ASSERT_FALSE(missing.fleet.has_value());
  EXPECT_THAT(missing.error, HasSubstr("absent.json: cannot read"));
}

TEST(Fixture, ExampleFleetLoads) {
  LoadedFleet loaded = load_fixture(EXAMPLE_FLEET);
  ASSERT_TRUE(loaded.fleet.has_value()) << loaded.error;
  // A lower bound, so devices may be added to the example but not removed below five.
  EXPECT_GE(loaded.fleet->devices.size(), 5u);
  EXPECT_NE(loaded.fleet->subscriptions.find("c1l3s8en8s3p9tqkiotg"), nullptr);
}

}  // namespace
}  // namespace veldra::dev_store
