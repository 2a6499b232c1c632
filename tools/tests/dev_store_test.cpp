// The development store's behaviour, without the network: keeping configurations, finding
// files and service instances, the texts of its NOT_FOUND answers.
#include "dev_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "text/hex.h"
#include "text/md5.h"

namespace veldra::dev_store {
namespace {

// Exercises DevStore directly, through its request and response messages, on a small fleet parsed
// from the JSON text below. Configurations are kept under an id derived from their content, files
// are found by id or by name, hash and length together, and uploads join the files already there.
// Each test builds its own store, so changes do not carry over from one test to another. The
// expected ids and their order in the tests follow from this text, so edits to it must be matched
// there.
constexpr const char* FLEET = R"({
  "devices": [
    {"id": "d1", "name": "one", "agentId": "a1"},
    {"id": "d2", "name": "two", "tagIds": ["t1"]}
  ],
  "chassis": [{"id": "c1", "name": "rack"}],
  "hats": [{"id": "h1", "deviceId": "d1"}],
  "fanProfiles": [{"id": "f1", "name": "quiet", "type": "FP_On"}],
  "subscriptions": [{"id": "s1", "captureIntervalMillis": 1000}],
  "lambdas": [
    {"id": "l2", "name": "second", "runAt": {"allDevices": true}},
    {"id": "l1", "name": "first", "runAt": {"controlPlane": true}}
  ],
  "lambdaTriggerTypes": [{"id": "tt1", "name": "cron"}],
  "serviceInstances": [
    {"id": "si1", "serviceId": "svc", "deviceIds": ["d1", "d2"]},
    {"id": "si2", "serviceId": "svc", "deviceIds": ["d2"]},
    {"id": "si3", "serviceId": "svc"}
  ],
  "files": [
    {"fileInfo": {"id": "fa", "filename": "a.lua"}, "contents": "alpha"},
    {"fileInfo": {"id": "fb", "filename": "b.lua"}, "contents": "bravo!"}
  ]
})";

// Parses the text again on each call and moves the fleet out, so a store gets a fleet of its own
// and may change it freely.
Fleet test_fleet() {
  LoadedFleet loaded = parse_fixture("test-fleet.json", FLEET);
  EXPECT_TRUE(loaded.fleet.has_value()) << loaded.error;
  return std::move(*loaded.fleet);
}

// Keeps the order and the repeats of the answer, so comparing with a vector checks both.
std::vector<std::string> ids_of(const google::protobuf::RepeatedPtrField<storepb::FileInfo>& files) {
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(file.id());
  return ids;
}

// Sends a copy, so the caller's configuration does not take on the id that the store assigns and
// can be altered and kept again.
storepb::CreateOrFindDeviceConfigResponse keep(DevStore& store, const storepb::DeviceConfig& config) {
  storepb::CreateOrFindDeviceConfigRequest request;
  *request.mutable_device_config() = config;
  storepb::CreateOrFindDeviceConfigResponse response;
  EXPECT_TRUE(store.create_or_find_device_config(request, &response).ok());
  return response;
}

// Takes a vector of pairs because it preserves the order of insertion. A std::map parameter would
// sort the keys and make the row about map order pointless. With no entries, the instance is still
// there, with empty metadata.
storepb::DeviceConfig config_with_metadata(const std::vector<std::pair<std::string, std::string>>& entries) {
  storepb::DeviceConfig config;
  config.set_agent_id("a1");
  auto* instance = config.add_service_instances();
  instance->set_id("si1");
  for (const auto& [key, value] : entries) (*instance->mutable_metadata())[key] = value;
  return config;
}

TEST(DevStoreConfigs, OneRecordPerDistinctContentWithItsDigest) {
  storepb::DeviceConfig base = config_with_metadata({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  struct Case {
    const char* name;
    std::function<void(storepb::DeviceConfig&)> change;
    bool same;
  } cases[] = {
      {"another id only", [](auto& c) { c.set_id("whatever"); }, true},
      {"map entries in another order",
       [](auto& c) {
         c = config_with_metadata({{"c", "3"}, {"a", "1"}, {"b", "2"}});
       },
       true},
      {"another agent", [](auto& c) { c.set_agent_id("a2"); }, false},
      {"an empty fan instead of none", [](auto& c) { c.mutable_fan(); }, false},
      {"one more file id", [](auto& c) { c.add_file_ids("fa"); }, false},
      {"another metadata value", [](auto& c) { (*c.mutable_service_instances(0)->mutable_metadata())["a"] = "9"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so the base is the first configuration kept and no record of an
    // earlier row can be found in its place.
    DevStore store(test_fleet());
    auto first = keep(store, base);
    storepb::DeviceConfig changed = base;
    c.change(changed);
    auto second = keep(store, changed);

    ASSERT_EQ(first.hash_md5().size(), 16u);
    // The digest is 16 raw bytes, and the id is the same digest in hex, 32 characters long.
    EXPECT_EQ(first.device_config().id(), to_hex(first.hash_md5()));
    // Comparing the equality with the flag tests both directions: equal content must share the
    // record, and different content must not.
    EXPECT_EQ(second.device_config().id() == first.device_config().id(), c.same);
    EXPECT_EQ(second.hash_md5() == first.hash_md5(), c.same);

    // Read back by its id, with the same digest as the keeping answer.
    storepb::FindDeviceConfigRequest find;
    find.set_id(second.device_config().id());
    storepb::FindDeviceConfigResponse found;
    ASSERT_TRUE(store.find_device_config(find, &found).ok());
    EXPECT_EQ(found.hash_md5(), second.hash_md5());
    EXPECT_EQ(found.device_config().id(), second.device_config().id());
    // In the row with another agent this shows that the record read back is the second one and not
    // the base.
    EXPECT_EQ(found.device_config().agent_id(), changed.agent_id());
  }
}

TEST(DevStoreConfigs, DigestIsMd5OfTheEncodingWithoutId) {
  storepb::DeviceConfig config;
  // Two characters, so the expected encoding is the four bytes 0x12, 0x02, 'a', '1'. The literal
  // below is split before a1 because both are hex digits and would otherwise be read as part of
  // the \x02 escape.
  config.set_agent_id("a1");
  // Set so that the test fails if the id were to enter the digest.
  config.set_id("ignored");
  // agent_id alone encodes as field 2, length 2, "a1".
  EXPECT_EQ(config_digest(config), md5_digest(std::string("\x12\x02"
                                                          "a1",
                                                          4)));
}

TEST(DevStoreFiles, FindsByIdsInOrderOrByNameHashAndLengthTogether) {
  DevStore store(test_fleet());
  // The filter takes the raw digest and not its hex form. "alpha" has 5 bytes, which is the
  // matching length in the rows below.
  const std::string alpha_md5 = md5_digest("alpha");
  struct Case {
    const char* name;
    std::function<void(storepb::FileInfoFilter&)> filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"ids in the order asked, repeats again, unknown left out",
       [](auto& f) {
         // The answer follows this list: fb, fa, nothing for nope, then fb a second time. An
         // unknown id shortens the answer but does not turn it into an error.
         for (const char* id : {"fb", "fa", "nope", "fb"}) f.add_ids(id);
       },
       {"fb", "fa", "fb"}},
      {"name, hash and length all matching",
       [&](auto& f) {
         f.set_filename("a.lua");
         f.set_hash(alpha_md5);
         f.set_length(5);
       },
       {"fa"}},
      {"another name",
       [&](auto& f) {
         // This name and this hash both exist in the fleet, but in different files, so matching on
         // either one alone would wrongly find something.
         f.set_filename("b.lua");
         f.set_hash(alpha_md5);
         f.set_length(5);
       },
       {}},
      {"another hash",
       [&](auto& f) {
         f.set_filename("a.lua");
         // The digest of another text of the same length, so the hash is the only criterion that
         // fails.
         f.set_hash(md5_digest("alphA"));
         f.set_length(5);
       },
       {}},
      {"another length",
       [&](auto& f) {
         f.set_filename("a.lua");
         f.set_hash(alpha_md5);
         // Name and hash are those of fa, so only the length rules the file out.
         f.set_length(6);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storepb::FindFileInfosRequest request;
    c.filter(*request.mutable_filter());
    storepb::FindFileInfosResponse response;
    ASSERT_TRUE(store.find_file_infos(request, &response).ok());
    EXPECT_EQ(ids_of(response.file_infos()), c.expected);
  }

  storepb::FindFileInfosResponse response;
  // A request without a filter is refused, and is not taken as a request for all files.
  EXPECT_EQ(store.find_file_infos({}, &response).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(DevStoreFiles, UploadGetsANewIdAndIsFoundAgainByItsContent) {
  DevStore store(test_fleet());
  storepb::FileInfo declared;
  declared.set_filename("script.lua");
  // "return" has 6 bytes. The declared size has to agree with the contents, as the refusal at the
  // end of this test shows.
  declared.set_size(6);

  storepb::FileInfo stored;
  ASSERT_TRUE(store.store_upload(&declared, "return", &stored).ok());
  EXPECT_FALSE(stored.id().empty());
  // A generated id must not coincide with one that came from the fixture, or lookups by id would
  // become ambiguous.
  EXPECT_NE(stored.id(), "fa");
  EXPECT_NE(stored.id(), "fb");
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored.filename(), "script.lua");
  EXPECT_TRUE(stored.has_created_at());

  storepb::FindFileInfosRequest request;
  request.mutable_filter()->set_filename("script.lua");
  // The upload declared no hash, so the store must have computed this digest from the contents
  // itself.
  request.mutable_filter()->set_hash(md5_digest("return"));
  request.mutable_filter()->set_length(6);
  storepb::FindFileInfosResponse found;
  ASSERT_TRUE(store.find_file_infos(request, &found).ok());
  EXPECT_EQ(ids_of(found.file_infos()), std::vector<std::string>{stored.id()});

  // The same name and bytes again (two generations racing): the same file, not a second one.
  storepb::FileInfo again;
  ASSERT_TRUE(store.store_upload(&declared, "return", &again).ok());
  EXPECT_EQ(again.id(), stored.id());
  // Other bytes under the same name: a file of its own.
  storepb::FileInfo other;
  // The name and the length are the same as before and only the bytes differ, so the reuse above
  // has to depend on the digest.
  ASSERT_TRUE(store.store_upload(&declared, "RETURN", &other).ok());
  EXPECT_NE(other.id(), stored.id());

  // One more than the 6 bytes that follow, so the upload is refused.
  declared.set_size(7);
  EXPECT_EQ(store.store_upload(&declared, "return", &other).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A null pointer means that no file info was declared, which is refused as well.
  EXPECT_EQ(store.store_upload(nullptr, "return", &other).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(DevStoreLookups, UnknownIdsAnswerNotFoundNamingKindAndId) {
  // The store is const, so the lookups called here cannot be made to need a mutable store without
  // breaking the build.
  const DevStore store(test_fleet());
  struct Case {
    std::function<grpc::Status()> call;
    std::string message;
  } cases[] = {
      {[&] {
         storepb::FindDeviceRequest r;
         r.set_id("x");
         storepb::FindDeviceResponse a;
         return store.find_device(r, &a);
       },
       "device \"x\" not found"},
      {[&] {
         storepb::FindChassisRequest r;
         r.set_id("x");
         storepb::FindChassisResponse a;
         return store.find_chassis(r, &a);
       },
       "chassis \"x\" not found"},
      {[&] {
         storepb::FindHatRequest r;
         // An empty id is treated like any other unknown one, and the message shows it as a pair
         // of empty quotes.
         r.set_id("");
         storepb::FindHatResponse a;
         return store.find_hat(r, &a);
       },
       "hat \"\" not found"},
      {[&] {
         storepb::FindFanProfileRequest r;
         r.set_id("x");
         storepb::FindFanProfileResponse a;
         return store.find_fan_profile(r, &a);
       },
       "fan profile \"x\" not found"},
      {[&] {
         storepb::FindSubscriptionRequest r;
         r.set_id("x");
         storepb::FindSubscriptionResponse a;
         return store.find_subscription(r, &a);
       },
       "subscription \"x\" not found"},
      {[&] {
         storepb::FindLambdaTriggerTypeRequest r;
         r.set_id("x");
         storepb::FindLambdaTriggerTypeResponse a;
         return store.find_lambda_trigger_type(r, &a);
       },
       "lambda trigger type \"x\" not found"},
      {[&] {
         storepb::FindDeviceConfigRequest r;
         r.set_id("x");
         storepb::FindDeviceConfigResponse a;
         return store.find_device_config(r, &a);
       },
       "device config \"x\" not found"},
  };
  for (const auto& c : cases) {
    // Each lambda builds its own request and response, so only the status leaves it and no call
    // can affect another.
    grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST(DevStoreLookups, ServiceInstancesOfADeviceAndLambdasInFixtureOrder) {
  const DevStore store(test_fleet());
  struct Case {
    const char* device_id;
    std::vector<std::string> expected;
  } cases[] = {{"d1", {"si1"}}, {"d2", {"si1", "si2"}}, {"nobody", {}}};
  // si1 names d1 and d2, si2 names d2 alone and si3 names no device, so si3 is in none of the
  // answers. An unknown device gets an empty list with an OK status, unlike the lookups by a
  // single id, which answer NOT_FOUND.
  for (const auto& c : cases) {
    storepb::FindServiceInstancesRequest request;
    request.mutable_filter()->set_device_id(c.device_id);
    storepb::FindServiceInstancesResponse response;
    ASSERT_TRUE(store.find_service_instances(request, &response).ok());
    std::vector<std::string> ids;
    for (const auto& instance : response.service_instances()) ids.push_back(instance.id());
    EXPECT_EQ(ids, c.expected) << c.device_id;
  }

  storepb::FindLambdasResponse lambdas;
  ASSERT_TRUE(store.find_lambdas({}, &lambdas).ok());
  ASSERT_EQ(lambdas.lambdas_size(), 2);
  // The fixture lists l2 before l1, so an answer sorted by id would fail here.
  EXPECT_EQ(lambdas.lambdas(0).id(), "l2");
  EXPECT_EQ(lambdas.lambdas(1).id(), "l1");
}

TEST(DevStoreReload, KeepsAppliedConfigurationsAndUploads) {
  DevStore store(test_fleet());
  // The configuration must be kept before it is applied, since its id is known only from this
  // answer.
  const std::string config_id = keep(store, config_with_metadata({})).device_config().id();
  ASSERT_TRUE(store.apply_config("d1", config_id).ok());
  storepb::FileInfo declared;
  declared.set_filename("up.lua");
  storepb::FileInfo uploaded;
  ASSERT_TRUE(store.store_upload(&declared, "", &uploaded).ok());

  // The replacement is parsed from the same text, which has neither a config id for d1 nor the
  // uploaded file. Whatever is found afterwards was carried over by the store.
  store.replace_fleet(test_fleet());

  storepb::FindDeviceRequest find;
  find.set_id("d1");
  storepb::FindDeviceResponse device;
  ASSERT_TRUE(store.find_device(find, &device).ok());
  // The device record itself comes from the new fleet, so the applied config id has to be put back
  // onto it.
  EXPECT_EQ(device.device().config_id(), config_id);
  storepb::FindFileInfosRequest files;
  files.mutable_filter()->add_ids(uploaded.id());
  storepb::FindFileInfosResponse found;
  ASSERT_TRUE(store.find_file_infos(files, &found).ok());
  EXPECT_EQ(found.file_infos_size(), 1);
}

}  // namespace
}  // namespace veldra::dev_store
