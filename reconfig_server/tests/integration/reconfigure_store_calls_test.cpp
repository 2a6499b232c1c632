// ReconfigureDevice: the store calls one call makes, in order and with their request fields; a
// failing or incomplete store answer ending the call; a caller that gives up; the caller's trace
// context passed on.
#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The prefix of `calls` that a call stopped at step count - 1 should leave behind: for a failure
// at position 4 the tests pass count 5 and get the five names up to and including the failing one.
std::vector<std::string> first(const std::vector<std::string>& calls, size_t count) {
  // Without the min, a count beyond the list would move the iterator past its end; with it the
  // whole list comes back.
  return {calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(count, calls.size()))};
}

// With nothing attached to the device, the lookups of a previous config, chassis, hat, fan profile
// and scripts must not be made at all, which leaves five calls.
TEST_F(ReconfigureTest, BareDeviceCostsFindDeviceThreeLookupsAndTheStore) {
  store().put_device(make_device("dev-bare"));
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, "dev-bare");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();

  EXPECT_THAT(store().methods(), ElementsAre("FindDevice", "FindSubscription", "FindLambdas", "FindServiceInstances",
                                             "CreateOrFindDeviceConfig"));
  const auto calls = store().calls();
  // Fatal, because the indexes 0 to 4 below would run past the end of a shorter list.
  ASSERT_EQ(calls.size(), 5u);

  storepb::FindDeviceRequest find_device;
  find_device.set_id("dev-bare");
  find_device.set_include_related(false);
  EXPECT_TRUE(same_message(calls[0].request_as<storepb::FindDeviceRequest>(), find_device));
  storepb::FindSubscriptionRequest find_subscription;
  find_subscription.set_id(METRICS_SUBSCRIPTION_ID);
  EXPECT_TRUE(same_message(calls[1].request_as<storepb::FindSubscriptionRequest>(), find_subscription));
  // The lambdas are asked for without any filter: the request does not name the device, unlike the
  // service instance lookup after it.
  const auto& find_lambdas = calls[2].request_as<storepb::FindLambdasRequest>();
  EXPECT_FALSE(find_lambdas.has_filter());
  EXPECT_FALSE(find_lambdas.has_field_mask());
  EXPECT_TRUE(same_message(find_lambdas, storepb::FindLambdasRequest()));
  storepb::FindServiceInstancesRequest find_instances;
  find_instances.mutable_filter()->set_device_id("dev-bare");
  EXPECT_TRUE(same_message(calls[3].request_as<storepb::FindServiceInstancesRequest>(), find_instances));
  EXPECT_FALSE(calls[3].request_as<storepb::FindServiceInstancesRequest>().has_field_mask());

  // The record handed to the store: only the subscription; agent_id empty for a device without one.
  storepb::DeviceConfig expected;
  // The regex is taken from the fixture and follows it, while the interval is pinned here at 15000
  // ms, that is 15 s.
  auto* subscription = expected.add_subscriptions();
  subscription->set_id(METRICS_SUBSCRIPTION_ID);
  subscription->set_metric_family_regex(metrics_subscription().metric_family_regex());
  subscription->set_capture_interval_ms(15000);
  EXPECT_TRUE(same_message(calls[4].request_as<storepb::CreateOrFindDeviceConfigRequest>().device_config(), expected));
}

TEST_F(ReconfigureTest, FullDeviceCallsEveryStoreMethodInOrder) {
  put_full_device(store());
  // Read before the call, which may itself add a config; this is the id the handler must look up
  // in its second step.
  const std::string previous_id = store().device_configs().at(0).config.id();
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, FULL_DEVICE);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());

  // Fatal, since the checks below pick requests by fixed position and request type. FindFileInfos
  // comes up three times: at 7 and 10 by filename, at 13 by ids. Positions 8 and 11 are checked
  // here by method name only.
  ASSERT_THAT(store().methods(), ElementsAreArray(full_device_calls()));
  const auto calls = store().calls();
  storepb::FindDeviceRequest find_device;
  find_device.set_id(FULL_DEVICE);
  EXPECT_TRUE(same_message(calls[0].request_as<storepb::FindDeviceRequest>(), find_device));
  storepb::FindDeviceConfigRequest find_config;
  find_config.set_id(previous_id);
  EXPECT_TRUE(same_message(calls[1].request_as<storepb::FindDeviceConfigRequest>(), find_config));
  storepb::FindChassisRequest find_chassis;
  find_chassis.set_id("chassis-full");
  EXPECT_TRUE(same_message(calls[2].request_as<storepb::FindChassisRequest>(), find_chassis));
  EXPECT_EQ(calls[3].request_as<storepb::FindSubscriptionRequest>().id(), METRICS_SUBSCRIPTION_ID);
  EXPECT_EQ(calls[4].request_as<storepb::FindHatRequest>().id(), "hat-full");
  EXPECT_EQ(calls[5].request_as<storepb::FindFanProfileRequest>().id(), "fan-full");
  EXPECT_TRUE(same_message(calls[6].request_as<storepb::FindLambdasRequest>(), storepb::FindLambdasRequest()));
  EXPECT_EQ(calls[7].request_as<storepb::FindFileInfosRequest>().filter().filename(), "full.lambda.lua");
  EXPECT_EQ(calls[9].request_as<storepb::FindLambdaTriggerTypeRequest>().id(), "trigger-full");
  EXPECT_EQ(calls[10].request_as<storepb::FindFileInfosRequest>().filter().filename(), "full.lambdaTriggerType.lua");
  storepb::FindServiceInstancesRequest find_instances;
  find_instances.mutable_filter()->set_device_id(FULL_DEVICE);
  EXPECT_TRUE(same_message(calls[12].request_as<storepb::FindServiceInstancesRequest>(), find_instances));

  // The ids lookup carries the ids alone: the two uploaded scripts and the lambda's own file.
  const auto files = store().files();
  // One file was there before the call and two were uploaded by it; a different count would make
  // the indexes below meaningless.
  ASSERT_EQ(files.size(), 3u);
  storepb::FindFileInfosRequest find_files;
  for (const auto& id : {files[1].info.id(), files[0].info.id(), files[2].info.id()}) {
    find_files.mutable_filter()->add_ids(id);
  }
  // Ties index 0 to the lambda's own file. The ids are therefore expected in the order uploaded
  // script, own file, other uploaded script, which is not the order in which the store lists them.
  EXPECT_EQ(files[0].info.id(), "file-extra");
  EXPECT_TRUE(same_message(calls[13].request_as<storepb::FindFileInfosRequest>(), find_files));
}

// Every store call the handler makes, failing with a status of its own.
struct FailureCase {
  // Becomes the test's name, which must be unique within the suite; `method` would not do, as
  // FindFileInfos has two cases.
  std::string name;
  std::string method;
  size_t position;  // index of the failing call in full_device_calls()
  grpc::StatusCode code;
  // Must reach the caller word for word, so the texts differ from case to case.
  std::string message;
};

// No two cases share a status code, so a handler that turned store failures into one common code
// could not pass them.
std::vector<FailureCase> failure_cases() {
  using C = grpc::StatusCode;
  // The positions skip 10 and 11. Position 10 is a second lookup by filename, and the failure set
  // up for such lookups already strikes at 7.
  return {
      {"FindDevice", "FindDevice", 0, C::NOT_FOUND, "device \"dev-full\" is not in this store"},
      {"FindDeviceConfig", "FindDeviceConfig", 1, C::DATA_LOSS, "config record unreadable"},
      {"FindChassis", "FindChassis", 2, C::PERMISSION_DENIED, "chassis belongs to another team"},
      {"FindSubscription", "FindSubscription", 3, C::FAILED_PRECONDITION, "metrics subscription retired"},
      {"FindHat", "FindHat", 4, C::INVALID_ARGUMENT, "hat id malformed"},
      {"FindFanProfile", "FindFanProfile", 5, C::ABORTED, "fan profile being edited"},
      {"FindLambdas", "FindLambdas", 6, C::RESOURCE_EXHAUSTED, "too many lambdas listed today"},
      {"FindFileInfosForScript", "FindFileInfos", 7, C::OUT_OF_RANGE, "file index out of range"},
      {"StreamUploadedFile", "StreamUploadedFile", 8, C::UNAUTHENTICATED, "uploads need a token"},
      {"FindLambdaTriggerType", "FindLambdaTriggerType", 9, C::UNIMPLEMENTED, "trigger types not served here"},
      {"FindServiceInstances", "FindServiceInstances", 12, C::UNAVAILABLE, "instance index rebuilding"},
      {"FindFileInfosForIds", "FindFileInfos", 13, C::ALREADY_EXISTS, "ids lookup refused"},
      {"CreateOrFindDeviceConfig", "CreateOrFindDeviceConfig", 14, C::INTERNAL, "config table locked"},
  };
}

class ReconfigureStoreFailureTest : public ReconfigureTest, public ::testing::WithParamInterface<FailureCase> {};

// The store's code and message must come back unchanged, and the failing call must be the last one
// recorded. For FindHat at position 4 that means ABORTED-style rewriting is ruled out and exactly
// five calls are seen.
TEST_P(ReconfigureStoreFailureTest, AnswersTheStoresStatusAndCallsNothingAfterIt) {
  const FailureCase& c = GetParam();
  put_full_device(store());
  // Counted rather than taken as zero, because the full device comes with a config already stored.
  const size_t configs_before = store().device_configs().size();
  const grpc::Status failure(c.code, c.message);
  // FindFileInfos serves two purposes, so failing the whole method would end every run at position
  // 7 and the ids lookup at 13 would never be reached.
  if (c.method == "FindFileInfos") {
    // Only the lookup named by the case fails; the script lookups find nothing, so both
    // scripts are uploaded, and the ids lookup answers no record.
    const bool fail_ids_lookup = c.position == 13;
    // The captures are copies because the store calls this function later, when the locals of this
    // block are gone.
    store().on<storepb::FindFileInfosRequest, storepb::FindFileInfosResponse>(
        "FindFileInfos", [failure, fail_ids_lookup](const auto& request, auto*) {
          // For position 7 `fail_ids_lookup` is false: a lookup by filename gives false == false
          // and fails. For position 13 it is true: lookups by filename give false == true and
          // succeed with an empty response, and only the one carrying ids fails.
          const bool ids_lookup = request.filter().ids_size() > 0;
          return ids_lookup == fail_ids_lookup ? failure : grpc::Status::OK;
        });
  } else {
    store().fail(c.method, failure);
  }
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  // Subscribed before the call, since Redis delivers a message only to those subscribed when it is
  // published; a later subscriber would be quiet whatever the handler did.
  auto subscriber = subscribe();

  const Outcome outcome = reconfigure(*service, FULL_DEVICE);
  EXPECT_EQ(outcome.status.error_code(), c.code);
  EXPECT_EQ(outcome.status.error_message(), c.message);

  // The quiet window comes before the look at the store's calls, so a call made late, within those
  // 300 ms, is caught as well.
  EXPECT_TRUE(subscriber->quiet_for(300ms)) << "no notice after a failure";
  EXPECT_THAT(store().methods(), ElementsAreArray(first(full_device_calls(), c.position + 1)));
  // Left out when the storing step is itself the one that fails; in every other case the handler
  // must not have got that far.
  if (c.method != "CreateOrFindDeviceConfig") {
    EXPECT_EQ(store().device_configs().size(), configs_before) << "nothing stored";
  }
  EXPECT_TRUE(service->noop().ok());
}

INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureStoreFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

// Store answers that succeed but leave out the record the handler needs.
struct MissingRecordCase {
  std::string method;
  size_t position;     // index of the call in full_device_calls()
  std::string record;  // what the message names
};

class ReconfigureMissingRecordTest : public ReconfigureTest, public ::testing::WithParamInterface<MissingRecordCase> {};

// Here the store answers OK, so there is no status to pass on: the handler has to notice the gap
// itself, end the call there and say which record was absent.
TEST_P(ReconfigureMissingRecordTest, AnswersInternalNamingTheRecord) {
  const MissingRecordCase& c = GetParam();
  put_full_device(store());
  store().omit_record(c.method);
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  const Outcome outcome = reconfigure(*service, FULL_DEVICE);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL) << outcome.status.error_message();
  EXPECT_THAT(outcome.status.error_message(), HasSubstr(c.record));

  EXPECT_TRUE(subscriber->quiet_for(300ms));
  EXPECT_THAT(store().methods(), ElementsAreArray(first(full_device_calls(), c.position + 1)));
  EXPECT_TRUE(service->running()) << service->diagnostics();
  EXPECT_TRUE(service->noop().ok());
}

// Each method appears once, so its name can serve as the test's name. FindFileInfos has no row
// because finding no file is a normal answer, after which the script is uploaded.
INSTANTIATE_TEST_SUITE_P(Reconfigure, ReconfigureMissingRecordTest,
                         ::testing::Values(MissingRecordCase{"FindDevice", 0, "device"},
                                           MissingRecordCase{"FindChassis", 2, "chassis"},
                                           MissingRecordCase{"FindSubscription", 3, "subscription"},
                                           MissingRecordCase{"FindHat", 4, "hat"},
                                           MissingRecordCase{"FindFanProfile", 5, "fan_profile"},
                                           MissingRecordCase{"StreamUploadedFile", 8, "file_info"},
                                           MissingRecordCase{"FindLambdaTriggerType", 9, "lambda_trigger_type"},
                                           MissingRecordCase{"CreateOrFindDeviceConfig", 14, "device_config"}),
                         [](const auto& info) { return info.param.method; });

TEST_F(ReconfigureTest, CallerGivingUpStopsTheStoreCalls) {
  store().put_device(make_device("dev-slow"));
  // The answer is due about 700 ms after the caller's 300 ms deadline, so the caller leaves while
  // the handler is in its second store call. A third call would be FindLambdas.
  store().delay("FindSubscription", 1000ms);
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, "dev-slow", 300ms);
  EXPECT_TRUE(caller_deadline_passed(outcome.status));

  // The delayed answer comes back well within this window; no store call may follow it.
  EXPECT_FALSE(store().wait_for_calls(3, 3s)) << "store calls after the caller left";
  EXPECT_THAT(store().methods(), ElementsAre("FindDevice", "FindSubscription"));
  EXPECT_THAT(store().requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig"), IsEmpty());

  // The service goes on serving.
  EXPECT_TRUE(service->noop().ok());
  // Lifts the delay for the next call, and clearing the record makes the methods checked below
  // those of that call alone.
  store().reset_behaviours();
  store().clear_calls();
  const Outcome later = reconfigure(*service, "dev-slow");
  ASSERT_TRUE(later.status.ok()) << later.status.error_message();
  EXPECT_TRUE(later.response.device_was_reconfigured());
  EXPECT_THAT(store().methods(), ::testing::Contains("CreateOrFindDeviceConfig"));
}

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The entries of `metadata` under the trace context's keys and `other`, in order.
Metadata trace_entries(const Metadata& metadata) {
  // Repeated keys are kept as separate entries. Metadata under other keys is dropped, so what gRPC
  // adds by itself does not upset the comparison, while the caller's token is kept so that a
  // leaked one shows up as an extra entry.
  Metadata out;
  for (const auto& entry : metadata) {
    if (entry.first == "traceparent" || entry.first == "tracestate" || entry.first == "grpc-trace-bin" ||
        entry.first == "x-caller-token") {
      out.push_back(entry);
    }
  }
  return out;
}

TEST_F(ReconfigureTest, TraceContextGoesUnchangedOnEveryStoreCallAndNothingElseOfTheCallers) {
  put_full_device(store());
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  // The length is given because the bytes include zeros: built from the pointer alone, the string
  // would end at the first of them.
  const std::string trace_bin("\x00\x4b\xf9\x2f\x35\x77\xb3\x4d\xa6\xa3\xce\x92\x9d\x0e\x0e\x47\x36\x01\x00\xf0"
                              "\x67\xaa\x0b\xa9\x02\xb7\x02\x01",
                              28);
  // The order matters: the first three entries are the ones expected at the store, and the two
  // under tracestate must arrive as two, neither merged nor swapped. The last two must not arrive.
  const Metadata sent = {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                         {"tracestate", "rojo=00f067aa0ba902b7"},
                         {"tracestate", "congo=t61rcWkgMzE"},
                         {"grpc-trace-bin", trace_bin},
                         {"x-caller-token", "not for the store"}};
  const Outcome traced = reconfigure(*service, FULL_DEVICE, 30s, sent);
  ASSERT_TRUE(traced.status.ok()) << traced.status.error_message();

  // grpc-trace-bin never reaches a handler with this gRPC (see the fake store's own test); what
  // the service can read of the trace context, it passes on in the order it came.
  const Metadata expected(sent.begin(), sent.begin() + 3);
  const auto calls = store().calls();
  ASSERT_THAT(store().methods(), ElementsAreArray(full_device_calls()));
  for (const auto& call : calls) {
    // Equality works both ways: it fails on a lost or reordered entry and also on a token that was
    // passed along.
    EXPECT_EQ(trace_entries(call.metadata), expected) << call.method;
  }

  // A caller that sent no trace context: none is made up.
  store().clear_calls();
  const Outcome untraced = reconfigure(*service, FULL_DEVICE);
  ASSERT_TRUE(untraced.status.ok()) << untraced.status.error_message();
  // Without a recorded call the loop below would check nothing and pass.
  ASSERT_FALSE(store().calls().empty());
  for (const auto& call : store().calls()) {
    EXPECT_THAT(trace_entries(call.metadata), IsEmpty()) << call.method;
  }
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
