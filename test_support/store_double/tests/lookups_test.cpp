/*
 * Checks the fleet lookups and the record list beneath them on small fleets built in memory. The
 * file tests share four files, a to d, whose names or bytes partly coincide, so that each expected
 * list of ids shows which filter fields were applied. The record list and the lookup of a single
 * device are tested on records of their own.
 */
#include "store_double/lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "text/md5.h"

namespace veldra::store_double {
namespace {

using ::testing::ElementsAreArray;

// declared_size goes only into the description; the digest is computed from the contents, so size
// and bytes may disagree.
StoredFile file(const char* id, const char* filename, const std::string& contents, uint32_t declared_size) {
  storepb::FileInfo info;
  info.set_id(id);
  info.set_filename(filename);
  info.set_size(declared_size);
  return stored_file(std::move(info), contents);
}

// Two files with one name and different bytes, one with another name and the same bytes as the
// first, and one whose declared size disagrees with its bytes.
Fleet file_fleet() {
  Fleet fleet;
  fleet.files.add(file("a", "x.lua", "abc", 3));
  fleet.files.add(file("b", "x.lua", "abcd", 4));
  fleet.files.add(file("c", "y.lua", "abc", 3));
  fleet.files.add(file("d", "z.lua", "zz", 99));
  return fleet;
}

// Keeps order and repeats, so the tests can compare the exact sequence answered.
std::vector<std::string> found_ids(const storepb::FindFileInfosResponse& response) {
  std::vector<std::string> ids;
  for (const auto& info : response.file_infos()) ids.push_back(info.id());
  return ids;
}

TEST(FindFileInfos, ByNameDigestAndLengthMatchesEveryPartOfTheFilter) {
  // An unset optional leaves that field out of the filter, which is not the same as setting it to
  // an empty value.
  struct Case {
    const char* name;
    std::optional<std::string> filename;
    std::optional<std::string> contents;  // hashed into the filter
    std::optional<uint32_t> length;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all three match one", "x.lua", "abc", 3, {"a"}},
      {"same bytes, other name", "y.lua", "abc", 3, {"c"}},
      {"right name and bytes, wrong length", "x.lua", "abc", 4, {}},
      {"right name and length, other bytes", "x.lua", "abd", 3, {}},
      {"unknown name", "w.lua", "abc", 3, {}},
      {"digest alone finds both copies", std::nullopt, "abc", std::nullopt, {"a", "c"}},
      {"name alone, in fleet order", "x.lua", std::nullopt, std::nullopt, {"a", "b"}},
      {"length is of the bytes, not the declared size", "z.lua", "zz", 2, {"d"}},
      {"declared size does not match", "z.lua", "zz", 99, {}},
      {"empty filter matches every file", std::nullopt, std::nullopt, std::nullopt, {"a", "b", "c", "d"}},
  };
  const Fleet fleet = file_fleet();
  for (const auto& c : cases) {
    storepb::FindFileInfosRequest request;
    if (c.filename) request.mutable_filter()->set_filename(*c.filename);
    // The filter carries the raw MD5 bytes, as StoredFile does, so a case can simply name the
    // contents it looks for.
    if (c.contents) request.mutable_filter()->set_hash(md5_digest(*c.contents));
    if (c.length) request.mutable_filter()->set_length(*c.length);
    storepb::FindFileInfosResponse response;
    ASSERT_TRUE(lookup(fleet, request, &response).ok()) << c.name;
    EXPECT_THAT(found_ids(response), ElementsAreArray(c.expected)) << c.name;
  }
}

TEST(FindFileInfos, ByIdsAnswersInTheOrderAskedWithRepeatsAndWithoutUnknowns) {
  const Fleet fleet = file_fleet();
  storepb::FindFileInfosRequest request;
  for (const char* id : {"c", "unknown", "a", "c"}) request.mutable_filter()->add_ids(id);
  storepb::FindFileInfosResponse response;
  ASSERT_TRUE(lookup(fleet, request, &response).ok());
  // The unknown id leaves no gap and is not an error, and c comes back twice.
  EXPECT_THAT(found_ids(response), ElementsAreArray({"c", "a", "c"}));

  // Other parts of the filter still apply to the files named by id.
  request.mutable_filter()->set_filename("x.lua");
  // The lookup appends to the response, so the earlier answers have to be removed before it is
  // used again.
  response.Clear();
  ASSERT_TRUE(lookup(fleet, request, &response).ok());
  // c is still named twice but its filename is y.lua, so only a passes the added condition.
  EXPECT_THAT(found_ids(response), ElementsAreArray({"a"}));
}

TEST(FindSameFile, FindsAnUploadOfTheSameNameAndBytesOnly) {
  const Fleet fleet = file_fleet();
  const StoredFile* same = find_same_file(fleet, "y.lua", md5_digest("abc"), 3);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->id(), "c");
  // The bytes abcd are stored, but as x.lua, so a match on digest and length alone is not enough.
  EXPECT_EQ(find_same_file(fleet, "y.lua", md5_digest("abcd"), 4), nullptr);
}

TEST(RecordList, PutReplacesARecordAndMovesItLastWhileAddKeepsTheFirst) {
  RecordList<StoredFile> files;
  ASSERT_TRUE(files.add(file("a", "one", "1", 1)));
  ASSERT_TRUE(files.add(file("b", "two", "2", 1)));
  // add refuses the taken id, and the record listed first stays as it was.
  EXPECT_FALSE(files.add(file("a", "ignored", "3", 1)));
  EXPECT_EQ(files.find("a")->info.filename(), "one");

  // The old a is erased from position 0, so b moves from 1 to 0 and the new a lands at 1.
  files.put(file("a", "replaced", "4", 1));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.all()[0].id(), "b");
  EXPECT_EQ(files.all()[1].info.filename(), "replaced");
  // The index follows the records that moved.
  EXPECT_EQ(files.position("b"), 0);
  EXPECT_EQ(files.find("a")->contents, "4");
}

TEST(LookupById, NamesTheMissingKindAndId) {
  Fleet fleet;
  storepb::Device device;
  device.set_id("dev-1");
  fleet.devices.add(device);
  storepb::FindDeviceRequest request;
  request.set_id("dev-2");
  storepb::FindDeviceResponse response;
  // The fleet does hold a device, so the miss comes from the id and not from an empty list.
  const grpc::Status missing = lookup(fleet, request, &response);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "device \"dev-2\" not found");
  request.set_id("dev-1");
  ASSERT_TRUE(lookup(fleet, request, &response).ok());
  EXPECT_EQ(response.device().id(), "dev-1");
}

}  // namespace
}  // namespace veldra::store_double
