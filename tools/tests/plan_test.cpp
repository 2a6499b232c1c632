// plan_device against an in-process store that records every call: the service's reads in the
// service's order, never a write, and script files the store lacks noted instead of uploaded.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "generate_config/rules.h"
#include "plan.h"
#include "store/grpc_transport.h"
#include "store_double/fake_store.h"

namespace veldra::reconfigctl {
namespace {

using test_support::FakeStore;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs plan_device as a coroutine against a FakeStore reached over a real local gRPC channel, and
// hands the finished plan back to the test thread through a promise. The fixture fills the store
// with lambdas, files and devices and then clears its call log. The tests can therefore compare
// the full list of methods called, in order, with what a plan is expected to read, next to the
// contents of the plan itself.
Task<void> plan_into(store::StoreTransport& transport, std::string device_id, std::promise<DevicePlan>& out) {
  StoreClient store(transport, std::chrono::system_clock::now() + std::chrono::seconds(20));
  DevicePlan plan = co_await plan_device(store, std::move(device_id));
  out.set_value(std::move(plan));
}

// Turns the asynchronous plan into a blocking call. The coroutine refers to the transport and the
// promise in this frame, so the function must not return before the plan is delivered; get()
// blocks until it is.
DevicePlan plan_now(FakeStore& store, const std::string& device_id) {
  store::GrpcTransport transport(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(store.port()), grpc::InsecureChannelCredentials()));
  std::promise<DevicePlan> promise;
  auto result = promise.get_future();
  spawn(plan_into(transport, device_id, promise));
  // Longer than the 20 seconds after which the store client's deadline passes, so a call that
  // hangs should end as a failed plan before this check gives up.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return result.get();
}

// Without on_device the lambda runs on all devices, otherwise only on the one named.
storepb::Lambda lambda(const std::string& id, const std::string& name, const std::string& script,
                       const std::string& on_device = "") {
  storepb::Lambda record;
  record.set_id(id);
  record.set_name(name);
  record.set_trigger_type_id("tt-cron");
  record.set_script(script);
  if (on_device.empty()) {
    record.mutable_run_at()->set_all_devices(true);
  } else {
    record.mutable_run_at()->set_device_id(on_device);
  }
  return record;
}

// dev-1 runs a lambda whose script the store holds and, twice, one it does not; dev-2 only the latter.
class PlanAgainstFakeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    storepb::Subscription subscription;
    subscription.set_id(generate_config::METRICS_SUBSCRIPTION_ID);
    store_.put_subscription(subscription);
    storepb::LambdaTriggerType cron;
    cron.set_id("tt-cron");
    cron.set_runs_at_devices(true);
    store_.put_lambda_trigger_type(cron);

    storepb::FileInfo kept;
    kept.set_filename("kept.lambda.lua");
    // "return 1\n" has 9 bytes, the size expected later in the file_infos line.
    kept.set_size(9);
    // The store assigns the id, so it is saved for the expectations on lookups and changes.
    kept_id_ = store_.put_file(kept, "return 1\n").id();
    store_.add_lambda(lambda("lmb-kept", "kept", "return 1\n", "dev-1"));
    store_.add_lambda(lambda("lmb-new", "report", "return report()\n"));
    // The same name and script under another id, so both lambdas lead to the same file,
    // report.lambda.lua.
    store_.add_lambda(lambda("lmb-new-again", "report", "return report()\n"));

    storepb::DeviceConfig current;
    // The current configuration has only the agent id, so the lambdas and files planned for dev-1
    // show up as additions. dev-2 gets no configuration, which makes its plan an initial one.
    current.set_agent_id("agt-1");
    storepb::Device dev1;
    dev1.set_id("dev-1");
    dev1.set_agent_id("agt-1");
    dev1.set_config_id(store_.put_device_config(current));
    store_.put_device(dev1);
    storepb::Device dev2;
    dev2.set_id("dev-2");
    store_.put_device(dev2);
    // The tests compare the whole call log, so it has to start empty.
    store_.clear_calls();
  }

  FakeStore store_;
  std::string kept_id_;
};

TEST_F(PlanAgainstFakeStore, ReadsLikeTheServiceWritesNothingAndNotesTheUpload) {
  const DevicePlan plan = plan_now(store_, "dev-1");
  ASSERT_TRUE(plan.status.ok()) << plan.status.error_message();
  // The service's order up to storing, without the upload a real run makes after the second lookup.
  EXPECT_THAT(store_.methods(), ElementsAre("FindDevice", "FindDeviceConfig", "FindSubscription", "FindLambdas",
                                            "FindFileInfos", "FindFileInfos", "FindFileInfos", "FindLambdaTriggerType",
                                            "FindServiceInstances", "FindFileInfos"));
  // The last lookup asks only about the files the store has.
  const auto lookups = store_.requests<storepb::FindFileInfosRequest>("FindFileInfos");
  ASSERT_EQ(lookups.size(), 4u);
  EXPECT_THAT(lookups.back().filter().ids(), ElementsAre(kept_id_));

  // One upload for the two lambdas with the same file, as the second lookup would find the first.
  ASSERT_EQ(plan.uploads.size(), 1u);
  EXPECT_EQ(plan.uploads[0].filename, "report.lambda.lua");
  EXPECT_EQ(plan.uploads[0].size, 16u);
  EXPECT_EQ(plan.decision, Decision::changed);
  EXPECT_THAT(plan.changes, Contains(R"(lambdas[+] lmb-new (script_file_id: "<new file: report.lambda.lua>" )"
                                     R"(trigger_type_id: "tt-cron"))"));
  EXPECT_THAT(plan.changes,
              Contains(R"(file_infos[+] <new file: report.lambda.lua> (size: 16 filename: "report.lambda.lua"))"));
  EXPECT_THAT(plan.changes, Contains("file_infos[+] " + kept_id_ + " (size: 9 filename: \"kept.lambda.lua\")"));
}

TEST_F(PlanAgainstFakeStore, NoLookupByIdsWhenEveryFileWouldBeNew) {
  const DevicePlan plan = plan_now(store_, "dev-2");
  ASSERT_TRUE(plan.status.ok()) << plan.status.error_message();
  EXPECT_EQ(plan.decision, Decision::initial);
  // dev-2 has no config id, so FindDeviceConfig is not called. Its two report lambdas cause two
  // file lookups, and as neither finds a stored file there are no ids left for a last one.
  EXPECT_THAT(store_.methods(), ElementsAre("FindDevice", "FindSubscription", "FindLambdas", "FindFileInfos",
                                            "FindFileInfos", "FindLambdaTriggerType", "FindServiceInstances"));
  ASSERT_EQ(plan.uploads.size(), 1u);
  EXPECT_EQ(plan.uploads[0].filename, "report.lambda.lua");
}

TEST_F(PlanAgainstFakeStore, AFailedReadEndsThePlanWithItsStatus) {
  for (const std::string method : {"FindDevice", "FindDeviceConfig", "FindLambdas", "FindFileInfos"}) {
    SCOPED_TRACE(method);
    // Without the reset, the failure of the previous round would remain: FindDevice would still
    // fail and end the plan before FindLambdas is reached.
    store_.reset_behaviours();
    store_.clear_calls();
    store_.fail(method, grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"));
    const DevicePlan plan = plan_now(store_, "dev-1");
    EXPECT_EQ(plan.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(plan.status.error_message(), "store down");
    // The failed call must also be the last one in the log, which shows that nothing is read after
    // it.
    EXPECT_EQ(store_.methods().back(), method);
  }
  store_.reset_behaviours();
  const DevicePlan unknown = plan_now(store_, "ghost");
  // No failure is injected here. The store's own answer for an unknown device becomes the status
  // of the plan.
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace veldra::reconfigctl
