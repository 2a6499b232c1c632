// What the simulated agents make of what arrives on the tunnel outboxes.
#include "agent_notice.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "veldra/agent/v2/tunnel.pb.h"

namespace veldra::dev_store {
namespace {

// Hands serialized tunnel messages to apply_notice together with a channel name, then compares the
// returned outcome with the device as the store reports it. The fleet is an inline fixture with a
// single device, and a configuration is kept in the store beforehand so that its id is a known
// one. The rows share one store and run in table order.
std::string notice_for(const std::string& config_id) {
  veldra::agent::v2::TunnelServerToAgent message;
  message.mutable_config_changed_event()->set_config_id(config_id);
  return message.SerializeAsString();
}

TEST(AgentNotice, AppliesAnnouncedConfigurationsOnly) {
  LoadedFleet loaded = parse_fixture("fleet.json", R"({"devices": [{"id": "d:1"}]})");
  ASSERT_TRUE(loaded.fleet) << loaded.error;
  DevStore store(std::move(*loaded.fleet));
  storepb::CreateOrFindDeviceConfigRequest keep;
  keep.mutable_device_config()->set_agent_id("a");
  storepb::CreateOrFindDeviceConfigResponse kept;
  ASSERT_TRUE(store.create_or_find_device_config(keep, &kept).ok());
  // The store assigns the id, so it has to be read from the answer before a notice can announce
  // it.
  const std::string config_id = kept.device_config().id();

  veldra::agent::v2::TunnelServerToAgent noop;
  // Calling the mutable accessor marks this empty submessage as present, so the payload is a real
  // message without a configuration event.
  noop.mutable_noop_request();
  struct Case {
    const char* name;
    std::string channel;
    std::string payload;
    bool applied;
  } cases[] = {
      // Only the last case may change the device, so each check sees the effect of its own case.
      {"another channel", "d:tunnelInbox:d:1", notice_for(config_id), false},
      {"not a tunnel message", "d:tunnelOutbox:d:1", "\xff\xff", false},
      {"another kind of message", "d:tunnelOutbox:d:1", noop.SerializeAsString(), false},
      {"unknown device", "d:tunnelOutbox:d2", notice_for(config_id), false},
      {"unknown configuration", "d:tunnelOutbox:d:1", notice_for("nope"), false},
      {"device id with a colon, known configuration", "d:tunnelOutbox:d:1", notice_for(config_id), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeOutcome outcome = apply_notice(store, c.channel, c.payload);
    EXPECT_EQ(outcome.applied, c.applied) << outcome.description;
    storepb::FindDeviceRequest find;
    find.set_id("d:1");
    storepb::FindDeviceResponse device;
    ASSERT_TRUE(store.find_device(find, &device).ok());
    // The device starts without a config id, so its presence shows whether this row changed the
    // store.
    EXPECT_EQ(device.device().has_config_id(), c.applied);
  }
}

}  // namespace
}  // namespace veldra::dev_store
