#pragma once
// Shared by the ReconfigureDevice integration tests: record builders for the fake store, a fixture
// that starts the service against it, one-call helpers and the expected notice bytes.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/service_fixture.h"

namespace veldra::test_support::reconfigure {

namespace reconfigpb = ::veldra::reconfig::v1;
using namespace std::chrono_literals;

inline constexpr const char* METRICS_SUBSCRIPTION_ID = "c1l3s8en8s3p9tqkiotg";
inline constexpr const char* HANDLER_TARGET = "veldra_reconfig_server_new::v1::reconfigure_device";
inline constexpr const char* REDIS_FAILURE = "Failed connecting to Redis; device will not be notified of reconfig";
inline constexpr const char* OUTBOX = "d:tunnelOutbox:";

// ---- Records

inline storepb::Device make_device(const std::string& id) {
  storepb::Device device;
  device.set_id(id);
  device.set_name("device " + id);
  return device;
}

inline storepb::Subscription metrics_subscription() {
  storepb::Subscription subscription;
  subscription.set_id(METRICS_SUBSCRIPTION_ID);
  subscription.set_metric_family_regex("^node_(cpu|memory)_.*");
  subscription.set_capture_interval_millis(15000);
  subscription.set_created_by_account_id("acct-ops");
  return subscription;
}

inline storepb::LambdaRunAt run_at_all_devices(bool value) {
  storepb::LambdaRunAt run_at;
  run_at.set_all_devices(value);
  return run_at;
}

inline storepb::LambdaRunAt run_at_device(const std::string& device_id) {
  storepb::LambdaRunAt run_at;
  run_at.set_device_id(device_id);
  return run_at;
}

inline storepb::LambdaRunAt run_at_tags(bool value, std::initializer_list<std::string> tag_ids) {
  storepb::LambdaRunAt run_at;
  run_at.set_devices_with_tag_ids(value);
  for (const auto& tag : tag_ids) run_at.add_tag_ids(tag);
  return run_at;
}

inline storepb::LambdaRunAt run_at_control_plane() {
  storepb::LambdaRunAt run_at;
  run_at.set_control_plane(true);
  return run_at;
}

struct LambdaFields {
  std::string id;
  std::string name;
  std::optional<storepb::LambdaRunAt> run_at;  // nullopt: no run_at at all
  std::string trigger_type_id;
  std::string script;
  std::vector<std::string> file_info_ids;
  std::string script_content_type = "text/x-lua";
};

inline storepb::Lambda make_lambda(const LambdaFields& fields) {
  storepb::Lambda lambda;
  lambda.set_id(fields.id);
  lambda.set_name(fields.name);
  lambda.set_trigger_type_id(fields.trigger_type_id);
  lambda.set_script(fields.script);
  lambda.set_script_content_type(fields.script_content_type);
  if (fields.run_at) *lambda.mutable_run_at() = *fields.run_at;
  for (const auto& id : fields.file_info_ids) lambda.add_file_info_ids(id);
  lambda.set_owner_team_id("team-1");
  lambda.set_created_by_account_id("acct-1");
  return lambda;
}

struct TriggerTypeFields {
  std::string id;
  std::string name;
  bool runs_at_devices = true;
  std::optional<std::string> script;
  std::optional<std::string> script_content_type;
};

inline storepb::LambdaTriggerType make_trigger_type(const TriggerTypeFields& fields) {
  storepb::LambdaTriggerType trigger_type;
  trigger_type.set_id(fields.id);
  trigger_type.set_name(fields.name);
  trigger_type.set_description("trigger " + fields.name);
  trigger_type.set_runs_at_devices(fields.runs_at_devices);
  trigger_type.set_runs_at_control_plane(!fields.runs_at_devices);
  if (fields.script) trigger_type.set_script(*fields.script);
  if (fields.script_content_type) trigger_type.set_script_content_type(*fields.script_content_type);
  return trigger_type;
}

// The notice for a configuration id shorter than 126 bytes: field 7 with a one-byte length,
// holding field 1 with a one-byte length and the id.
inline std::string expected_notice(const std::string& config_id) {
  EXPECT_LT(config_id.size(), 126u) << "one-byte lengths only";
  std::string out;
  out += '\x3A';
  out += static_cast<char>(config_id.size() + 2);
  out += '\x0A';
  out += static_cast<char>(config_id.size());
  out += config_id;
  return out;
}

// Message equality with field presence; the failure names every difference.
inline ::testing::AssertionResult same_message(const google::protobuf::Message& actual,
                                               const google::protobuf::Message& expected) {
  google::protobuf::util::MessageDifferencer differencer;
  std::string differences;
  differencer.ReportDifferencesToString(&differences);
  if (differencer.Compare(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differences (expected -> actual):\n"
                                       << differences << "actual:\n"
                                       << actual.DebugString();
}

// ---- Calls

// What a gRPC C++ caller sees when its deadline passes: its own library's DEADLINE_EXCEEDED, or,
// from the service's own server, which keeps the caller's deadline as well, CANCELLED "Timeout
// expired" when that answer arrives before the caller's timer fires (the two race).
inline ::testing::AssertionResult caller_deadline_passed(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return ::testing::AssertionSuccess();
  if (!reference_server_under_test() && status.error_code() == grpc::StatusCode::CANCELLED &&
      status.error_message() == "Timeout expired") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "status " << status.error_code() << " \"" << status.error_message()
                                       << "\" is not the end of a caller's deadline";
}

struct Outcome {
  grpc::Status status;
  reconfigpb::ReconfigureDeviceResponse response;
};

inline Outcome reconfigure(ServiceProcess& service, const std::string& device_id,
                           std::chrono::milliseconds timeout = 30s,
                           const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(device_id);
  Outcome outcome;
  outcome.status = service.stub()->ReconfigureDevice(&context, request, &outcome.response);
  return outcome;
}

// ---- Fixture

class ReconfigureTest : public ServiceTest {
 protected:
  void SetUp() override { store().put_subscription(metrics_subscription()); }

  // Starts the service; the store's record of calls then holds only what the test causes.
  ServiceProcess* start(const Launch& launch = {}) {
    ServiceProcess* service = start_service(launch);
    store().clear_calls();
    return service;
  }

  // The configuration as the service handed it to the store in its last CreateOrFindDeviceConfig.
  std::optional<storepb::DeviceConfig> generated_config() {
    auto requests = store().requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig");
    if (requests.empty()) return std::nullopt;
    return requests.back().device_config();
  }

  // The service's log lines of the handler's target, waiting (bounded) until there are `count`.
  static std::vector<LogLine> handler_lines(const ServiceProcess& service, size_t count = 0,
                                            std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<LogLine> out;
      for (auto& line : log_lines(service.stderr_lines())) {
        if (line.target == HANDLER_TARGET) out.push_back(std::move(line));
      }
      if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(10ms);
    }
  }
};

// A device that makes the handler use every store method: a previous configuration, chassis,
// add-on board, fan profile, one lambda with a script (not stored yet) and a file of its own, a
// trigger type with a script (not stored yet) and a service instance.
inline constexpr const char* FULL_DEVICE = "dev-full";

inline void put_full_device(FakeStore& store) {
  storepb::DeviceConfig previous;
  previous.set_agent_id("agent-before");
  const std::string previous_id = store.put_device_config(previous);

  storepb::Device device = make_device(FULL_DEVICE);
  device.set_agent_id("agent-full");
  device.set_config_id(previous_id);
  device.set_chassis_id("chassis-full");
  device.set_hat_id("hat-full");
  device.set_fan_profile_id("fan-full");
  store.put_device(device);

  storepb::Chassis chassis;
  chassis.set_id("chassis-full");
  chassis.set_chassis_type_id("chassis-type-1");
  store.put_chassis(chassis);
  storepb::Hat hat;
  hat.set_id("hat-full");
  hat.set_hat_type_id("hat-type-1");
  store.put_hat(hat);
  storepb::FanProfile fan;
  fan.set_id("fan-full");
  fan.set_type(storepb::FP_Thresholds);
  store.put_fan_profile(fan);

  storepb::FileInfo extra;
  extra.set_id("file-extra");
  extra.set_filename("extra.bin");
  extra.set_size(3);
  store.put_file(extra, "abc");
  store.add_lambda(make_lambda({.id = "lambda-full",
                                .name = "full",
                                .run_at = run_at_all_devices(true),
                                .trigger_type_id = "trigger-full",
                                .script = "return 'full'",
                                .file_info_ids = {"file-extra"}}));
  store.put_lambda_trigger_type(make_trigger_type(
      {.id = "trigger-full", .name = "full", .script = "return true", .script_content_type = "text/x-lua"}));

  storepb::ServiceInstance instance;
  instance.set_id("instance-full");
  instance.add_device_ids(FULL_DEVICE);
  store.add_service_instance(instance);
}

// The store calls of one ReconfigureDevice for FULL_DEVICE in a store that holds neither script.
inline const std::vector<std::string>& full_device_calls() {
  static const std::vector<std::string> calls = {
      "FindDevice",     "FindDeviceConfig",   "FindChassis",          "FindSubscription",   "FindHat",
      "FindFanProfile", "FindLambdas",        "FindFileInfos",        "StreamUploadedFile", "FindLambdaTriggerType",
      "FindFileInfos",  "StreamUploadedFile", "FindServiceInstances", "FindFileInfos",      "CreateOrFindDeviceConfig"};
  return calls;
}

}  // namespace veldra::test_support::reconfigure
