// ReconfigureDevice: whether a device was reconfigured, decided from the previous configuration
// record and the two digests the store answers; the decision's debug line and the notice.
#include <algorithm>
#include <functional>

#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::IsEmpty;

// What the store keeps for the device when it is configured the first time.
struct Stored {
  std::string id;
  std::string hash;
};

struct DecisionCase {
  std::string name;
  // Prepares the device record (already stored once) and the store for the call under test.
  std::function<void(storepb::Device&, FakeStore&, const Stored&)> prepare;
  std::string decision;  // message of the debug line
  bool reconfigured;
  // device_config_id of the answer; nullopt: the id the store keeps for the device.
  std::optional<std::string> config_id = std::nullopt;
};

const std::string DIGEST_A(16, '\xA1');

std::vector<DecisionCase> decision_cases() {
  return {
      {"NoConfigId", [](storepb::Device&, FakeStore&, const Stored&) {}, "Device needed initial config", true},
      {"SameDigest", [](storepb::Device& device, FakeStore&, const Stored& stored) { device.set_config_id(stored.id); },
       "Device did not need reconfig", false},
      {"DifferentDigest",
       [](storepb::Device& device, FakeStore& store, const Stored&) {
         storepb::DeviceConfig older;
         older.set_agent_id("agent-from-last-week");
         device.set_config_id(store.put_device_config(older));
       },
       "Device needed reconfig because config hash has changed", true},
      // An empty config_id is still looked up; the record answered has an empty digest, which
      // differs from the 16 bytes the store answers for the new configuration.
      {"EmptyConfigIdAndEmptyPreviousDigest",
       [](storepb::Device& device, FakeStore& store, const Stored&) {
         device.set_config_id("");
         store.on<storepb::FindDeviceConfigRequest, storepb::FindDeviceConfigResponse>(
             "FindDeviceConfig", [](const auto&, auto* response) {
               response->mutable_device_config()->set_agent_id("agent-unknown");
               return grpc::Status::OK;
             });
       },
       "Device needed reconfig because config hash has changed", true},
      // Without a previous record the digest is not compared, even when it equals the stored one.
      {"PreviousAnswerWithoutRecord",
       [](storepb::Device& device, FakeStore& store, const Stored& stored) {
         device.set_config_id("cfg-deleted");
         store.on<storepb::FindDeviceConfigRequest, storepb::FindDeviceConfigResponse>(
             "FindDeviceConfig", [hash = stored.hash](const auto&, auto* response) {
               response->set_hash_md5(hash);
               return grpc::Status::OK;
             });
       },
       "Device needed initial config", true},
      {"BothDigestsEmpty",
       [](storepb::Device& device, FakeStore& store, const Stored& stored) {
         device.set_config_id(stored.id);
         store.on<storepb::FindDeviceConfigRequest, storepb::FindDeviceConfigResponse>(
             "FindDeviceConfig", [](const auto&, auto* response) {
               response->mutable_device_config()->set_id("cfg-no-digest");
               return grpc::Status::OK;
             });
         store.on<storepb::CreateOrFindDeviceConfigRequest, storepb::CreateOrFindDeviceConfigResponse>(
             "CreateOrFindDeviceConfig", [](const auto& request, auto* response) {
               *response->mutable_device_config() = request.device_config();
               response->mutable_device_config()->set_id("cfg-no-digest");
               return grpc::Status::OK;
             });
       },
       "Device did not need reconfig", false, "cfg-no-digest"},
      {"StoredDigestDiffersFromPreviousOne",
       [](storepb::Device& device, FakeStore& store, const Stored& stored) {
         device.set_config_id(stored.id);
         store.on<storepb::CreateOrFindDeviceConfigRequest, storepb::CreateOrFindDeviceConfigResponse>(
             "CreateOrFindDeviceConfig", [](const auto& request, auto* response) {
               *response->mutable_device_config() = request.device_config();
               response->mutable_device_config()->set_id("cfg-other-digest");
               response->set_hash_md5(DIGEST_A);
               return grpc::Status::OK;
             });
       },
       "Device needed reconfig because config hash has changed", true, "cfg-other-digest"},
  };
}

class ReconfigureDecisionTest : public ReconfigureTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(ReconfigureDecisionTest, AnswersNotifiesAndLogsAsDecided) {
  const DecisionCase& c = GetParam();
  storepb::Device device = make_device("dev-decide");
  device.set_agent_id("agent-decide");
  store().put_device(device);
  ServiceProcess* service = start({.args = {"-d"}});
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  // First configuration of the device: what the store keeps for it.
  const Outcome first = reconfigure(*service, device.id());
  ASSERT_TRUE(first.status.ok()) << first.status.error_message() << "\n" << service->diagnostics();
  const auto kept = store().device_config(first.response.device_config_id());
  ASSERT_TRUE(kept.has_value());
  const Stored stored{kept->config.id(), kept->hash_md5};
  ASSERT_TRUE(subscriber->next(5s).has_value()) << "the first configuration is announced";
  ASSERT_EQ(handler_lines(*service, 1).size(), 1u);

  c.prepare(device, store(), stored);
  store().put_device(device);
  store().clear_calls();

  const Outcome outcome = reconfigure(*service, device.id());
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.response.device_was_reconfigured(), c.reconfigured);
  EXPECT_EQ(outcome.response.device_config_id(), c.config_id.value_or(stored.id));

  // FindDeviceConfig exactly when the device names a configuration, with that name.
  const auto lookups = store().requests<storepb::FindDeviceConfigRequest>("FindDeviceConfig");
  if (device.has_config_id()) {
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].id(), device.config_id());
  } else {
    EXPECT_THAT(lookups, IsEmpty());
  }
  const auto methods = store().methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "FindDevice");
  EXPECT_EQ(methods.back(), "CreateOrFindDeviceConfig");

  if (c.reconfigured) {
    const auto notice = subscriber->next(5s);
    ASSERT_TRUE(notice.has_value()) << "no notice published";
    EXPECT_EQ(notice->channel, std::string(OUTBOX) + device.id());
    EXPECT_EQ(notice->payload, expected_notice(outcome.response.device_config_id()));
  } else {
    // The answer comes after the notice step, so a notice would already be on its way.
    EXPECT_TRUE(subscriber->quiet_for(500ms)) << "a notice was published for an unchanged configuration";
  }

  const auto lines = handler_lines(*service, 2);
  ASSERT_EQ(lines.size(), 2u) << service->diagnostics();
  EXPECT_EQ(lines[1].level, "DEBUG");
  EXPECT_EQ(lines[1].text, c.decision + " device_id=dev-decide");
}

INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureDecisionTest, ::testing::ValuesIn(decision_cases()),
                         [](const auto& info) { return info.param.name; });

// The full debug line under -d, written with the device record's id, not the request's text.
TEST_F(ReconfigureTest, DebugLineCarriesTheStoredDeviceId) {
  storepb::Device device = make_device("Dev-Canonical");
  store().on<storepb::FindDeviceRequest, storepb::FindDeviceResponse>("FindDevice",
                                                                      [device](const auto&, auto* response) {
                                                                        *response->mutable_device() = device;
                                                                        return grpc::Status::OK;
                                                                      });
  ServiceProcess* service = start({.args = {"-d"}});
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  const Outcome outcome = reconfigure(*service, "dev-canonical-alias");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());

  const auto notice = subscriber->next(5s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->channel, "d:tunnelOutbox:Dev-Canonical");

  const auto lines = handler_lines(*service, 1);
  ASSERT_EQ(lines.size(), 1u) << service->diagnostics();
  const auto raw = service->stderr_lines();
  const auto it = std::find_if(raw.begin(), raw.end(), [](const std::string& line) {
    return line.find("Device needed initial config") != std::string::npos;
  });
  ASSERT_NE(it, raw.end());
  EXPECT_THAT(
      *it,
      ::testing::MatchesRegex(
          R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z DEBUG veldra_reconfig_server_new::v1::reconfigure_device\] )"
          R"(Device needed initial config device_id=Dev-Canonical)"));
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
