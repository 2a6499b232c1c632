/*
 * Checks that a config's digest follows its content but not its id or map order, and that the
 * store builds ids from that digest. The first test alters a fresh base_config in each case; the
 * second keeps altering one config and watches which changes create a new entry.
 */
#include "store_double/configs.h"

#include <gtest/gtest.h>

#include <functional>

#include "text/hex.h"

namespace veldra::store_double {
namespace {

// Holds two metadata entries, because a single one could not show whether map order matters.
storepb::DeviceConfig base_config() {
  storepb::DeviceConfig config;
  config.set_agent_id("agent-1");
  auto* instance = config.add_service_instances();
  instance->set_id("si-1");
  (*instance->mutable_metadata())["a"] = "1";
  (*instance->mutable_metadata())["b"] = "2";
  return config;
}

TEST(ConfigDigest, FollowsTheContentOnly) {
  struct Case {
    const char* name;
    std::function<void(storepb::DeviceConfig&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"id aside", [](auto& c) { c.set_id("anything"); }, true},
      {"map entries in another order",
       [](auto& c) {
         auto* metadata = c.mutable_service_instances(0)->mutable_metadata();
         // Emptied first, so that the same two entries go back in the reverse order and the
         // content ends up equal.
         metadata->clear();
         (*metadata)["b"] = "2";
         (*metadata)["a"] = "1";
       },
       true},
      {"another agent", [](auto& c) { c.set_agent_id("agent-2"); }, false},
      {"a map value changed", [](auto& c) { (*c.mutable_service_instances(0)->mutable_metadata())["a"] = "9"; }, false},
  };
  const std::string base = config_digest(base_config());
  // The digest is 16 raw bytes; ids carry it as hex, which takes 32 characters.
  ASSERT_EQ(base.size(), 16u);
  for (const auto& c : cases) {
    storepb::DeviceConfig changed = base_config();
    c.change(changed);
    EXPECT_EQ(config_digest(changed) == base, c.same) << c.name;
  }
}

TEST(ConfigStore, NamesByPrefixAndDigestAndKeepsTheFirstOfEqualContents) {
  ConfigStore store("cfg-");
  storepb::DeviceConfig config = base_config();
  const StoredConfig& first = store.create_or_find(config);
  EXPECT_EQ(first.id(), "cfg-" + to_hex(config_digest(config)));
  EXPECT_EQ(first.id(), store.id_of(config));
  EXPECT_EQ(first.hash_md5, config_digest(config));

  config.set_id("ignored");
  // Only the id differs from the stored config, so the first entry is found again and no second
  // one is added.
  EXPECT_EQ(store.create_or_find(config).id(), store.all()[0].id());
  config.set_agent_id("agent-2");
  // Copies the id, so the later checks do not depend on the reference the store returned.
  const std::string second = store.create_or_find(config).id();
  ASSERT_EQ(store.all().size(), 2u);
  EXPECT_EQ(store.all()[1].id(), second);

  storepb::FindDeviceConfigRequest request;
  request.set_id(second);
  storepb::FindDeviceConfigResponse response;
  ASSERT_TRUE(store.find_device_config(request, &response).ok());
  EXPECT_EQ(response.device_config().agent_id(), "agent-2");
  EXPECT_EQ(response.hash_md5(), config_digest(config));
  request.set_id("cfg-unknown");
  EXPECT_EQ(store.find_device_config(request, &response).error_code(), grpc::StatusCode::NOT_FOUND);

  EXPECT_EQ(ConfigStore("").id_of(config), to_hex(config_digest(config)));
}

}  // namespace
}  // namespace veldra::store_double
