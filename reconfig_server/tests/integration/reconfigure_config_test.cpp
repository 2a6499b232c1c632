// ReconfigureDevice: the configuration generated for a device, as the store receives it with
// CreateOrFindDeviceConfig, and the script files stored on the way.
#include "integration/reconfigure_helpers.h"
#include "text/hex.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The case matters: the fixture also stores a lambda placed at "DEV-RICH", which must not count as
// placed at this device.
constexpr const char* RICH = "dev-rich";

// The service and plan ids are derived from the instance id, so "si-1" gives "svc-si-1" and
// "plan-si-1"; the expected record repeats the same derivation. The owner, SSH key, endpoint and
// Stripe values are markers that the field-by-field test searches for in the serialized
// configuration. Renaming one here without changing that search list would leave the search
// looking for text nobody stored.
storepb::ServiceInstance service_instance(const std::string& id, const std::vector<std::string>& device_ids) {
  storepb::ServiceInstance instance;
  instance.set_id(id);
  instance.set_owner_account_id("acct-owner");
  instance.set_service_id("svc-" + id);
  instance.set_plan_id("plan-" + id);
  for (auto& device_id : device_ids) instance.add_device_ids(device_id);
  instance.add_ssh_key_ids("ssh-key-hidden");
  instance.add_endpoint_ids("endpoint-hidden");
  instance.set_stripe_subscription_id("stripe-hidden");
  return instance;
}

// A device with every hardware record, tags and an indicator LED, among lambdas of every
// placement kind, trigger types with and without scripts, and three service instances.
class ReconfigureRichDeviceTest : public ReconfigureTest {
 protected:
  // Only the store is filled here. Each test starts the service itself, so it can still add to the
  // store or change it beforehand.
  void SetUp() override {
    ReconfigureTest::SetUp();
    storepb::Device device = make_device(RICH);
    device.set_agent_id("agent-rich");
    device.set_chassis_id("chassis-1");
    device.set_hat_id("hat-1");
    device.set_fan_profile_id("fan-1");
    device.set_device_type_id("device-type-1");
    // Set so that a test can show the LED is not copied into the configuration. The tags below are
    // not copied either, but they do decide which tag-placed lambdas are selected.
    device.set_indicator_led(storepb::RILED_Lit);
    device.add_tag_ids("tag-a");
    device.add_tag_ids("tag-b");
    device.add_tag_ids("tag-c");
    store().put_device(device);

    storepb::Chassis chassis;
    chassis.set_id("chassis-1");
    chassis.set_chassis_type_id("chassis-type-1");
    chassis.set_name("rack 4");
    store().put_chassis(chassis);
    storepb::Hat hat;
    hat.set_id("hat-1");
    hat.set_hat_type_id("hat-type-1");
    hat.set_device_id(RICH);
    store().put_hat(hat);
    storepb::FanProfile fan;
    fan.set_id("fan-1");
    fan.set_type(storepb::FP_On);
    auto* low = fan.add_thresholds();
    low->set_speed_pct(30);
    // 40.5 and 70.0 have exact float representations, so the comparison with the generated
    // thresholds needs no tolerance.
    low->set_temp_c(40.5f);
    auto* high = fan.add_thresholds();
    high->set_speed_pct(100);
    high->set_temp_c(70.0f);
    store().put_fan_profile(fan);

    // Each file holds the last letter of its id four times, so "file-a" contains "aaaa", matching
    // the declared size of 4. The "file-out" named by the left-out lambdas is deliberately not
    // stored.
    for (const std::string id : {"file-a", "file-b"}) {
      storepb::FileInfo info;
      info.set_id(id);
      info.set_filename(id + ".dat");
      info.set_size(4);
      store().put_file(info, std::string(4, id.back()));
    }

    // Selected: alpha, beta, gamma, delta, epsilon, zeta. Left out: everything named "out-*".
    const std::vector<LambdaFields> lambdas = {
        {"lambda-alpha", "alpha", run_at_all_devices(true), "T1", "return 'alpha'", {"file-a"}},
        {"lambda-out-all-false", "out-1", run_at_all_devices(false), "T-out", "return 1", {"file-out"}},
        {"lambda-beta", "beta", run_at_device(RICH), "T2", "", {"file-a", "file-b", "file-a"}, ""},
        {"lambda-out-case", "out-2", run_at_device("DEV-RICH"), "T-out", "return 2", {"file-out"}},
        {"lambda-gamma", "gamma", run_at_tags(true, {"tag-c", "tag-a"}), "T1", "return 'gamma'", {}},
        {"lambda-out-not-subset", "out-3", run_at_tags(true, {"tag-a", "tag-z"}), "T-out", "return 3", {"file-out"}},
        {"lambda-delta", "delta", run_at_tags(true, {}), "T3", "", {}},
        {"lambda-out-tags-false", "out-4", run_at_tags(false, {}), "T-out", "return 4", {"file-out"}},
        {"lambda-out-control-plane", "out-5", run_at_control_plane(), "T-out", "return 5", {"file-out"}},
        {"lambda-out-no-run-at", "out-6", std::nullopt, "T-out", "return 6", {"file-out"}},
        {"lambda-out-run-at-unset", "out-7", run_at_tags(false, {"tag-a"}), "T-out", "return 7", {"file-out"}},
        {"lambda-epsilon", "epsilon", run_at_all_devices(true), "T4", "", {}},
        {"lambda-zeta", "zeta", run_at_all_devices(true), "", "", {}},
    };
    // The lambdas are added in table order, and the expected configuration lists the selected ones
    // in that same order. A tag placement matches when the device has all of the wanted tags:
    // gamma wants tag-c and tag-a out of a, b, c and is in, out-3 also wants tag-z and is out, and
    // delta wants none and is in.
    for (const auto& fields : lambdas) {
      storepb::Lambda lambda = make_lambda(fields);
      // Keeps the outer run_at message present but empties the choice inside it, which differs
      // from out-6, whose fields give no placement. The tags given in the table for this lambda
      // are discarded here.
      if (fields.id == "lambda-out-run-at-unset") lambda.mutable_run_at()->clear_run_at();
      // Epsilon is selected, so this module gives the later check that lua_modules stays empty
      // something to catch.
      if (fields.id == "lambda-epsilon") lambda.add_luarocks_modules()->set_module("lua-cjson");
      store().add_lambda(lambda);
    }
    // The trigger types differ in what the generator must tell apart: T1 has a script, T2 an empty
    // script and no content type, T3 a script but no running at devices, and T4 no script at all.
    // T-out is named only by lambdas that are left out, so a lookup of it would show that
    // selection came too late.
    store().put_lambda_trigger_type(make_trigger_type({"T1", "trig-one", true, "return event", "text/x-lua"}));
    store().put_lambda_trigger_type(make_trigger_type({"T2", "trig-two", true, "", std::nullopt}));
    store().put_lambda_trigger_type(make_trigger_type({"T3", "trig-three", false, "return 3", "text/x-lua"}));
    store().put_lambda_trigger_type(make_trigger_type({"T4", "trig-four", true, std::nullopt, "application/x-lua"}));
    store().put_lambda_trigger_type(make_trigger_type({"T-out", "trig-out", true, "never", "text/x-lua"}));

    // Public and private metadata sit side by side on this instance; only the public entries may
    // reach the configuration.
    auto first = service_instance("si-1", {RICH});
    first.set_dashboard_url("https://dash.example.test/si-1");
    (*first.mutable_metadata())["region"] = "north";
    (*first.mutable_metadata())["tier"] = "gold";
    (*first.mutable_private_metadata())["api-secret-key"] = "hush-hush-value";
    store().add_service_instance(first);
    // Names another device only, so it must be missing from the result, while si-2 below names
    // this device second in its list and must be found.
    store().add_service_instance(service_instance("si-other", {"dev-elsewhere"}));
    auto second = service_instance("si-2", {"dev-elsewhere", RICH});
    (*second.mutable_private_metadata())["db-password"] = "correct-horse";
    store().add_service_instance(second);
    auto third = service_instance("si-3", {RICH});
    // An explicitly empty URL, as opposed to si-2, which sets none. The expected record keeps the
    // two apart.
    third.set_dashboard_url("");
    store().add_service_instance(third);
  }

  // The id of the stored file with this name; fails the test when there is none or several.
  std::string file_id(const std::string& filename) {
    std::vector<std::string> ids;
    for (const auto& file : store().files()) {
      if (file.info.filename() == filename) ids.push_back(file.info.id());
    }
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the function still returns, with an empty string for no match or the first id for several,
    // and the test goes on but is marked as failed.
    EXPECT_EQ(ids.size(), 1u) << "files named " << filename;
    return ids.empty() ? std::string() : ids[0];
  }
};

TEST_F(ReconfigureRichDeviceTest, GeneratesTheConfigurationFieldByField) {
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  const Outcome outcome = reconfigure(*service, RICH);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  const auto generated = generated_config();
  ASSERT_TRUE(generated.has_value());
  const storepb::DeviceConfig& config = *generated;

  // Script files get their ids when they are uploaded during the call, so these can only be read
  // after reconfigure() has returned.
  const std::string alpha = file_id("alpha.lambda.lua");
  const std::string gamma = file_id("gamma.lambda.lua");
  const std::string trig_one = file_id("trig-one.lambdaTriggerType.lua");
  const std::string trig_two = file_id("trig-two.lambdaTriggerType.lua");

  storepb::DeviceConfig expected;
  expected.set_agent_id("agent-rich");
  expected.set_chassis_id("chassis-1");
  expected.set_chassis_type_id("chassis-type-1");
  // This class's own SetUp stores no subscription, yet the configuration is expected to carry this
  // one.
  auto* subscription = expected.add_subscriptions();
  subscription->set_id(METRICS_SUBSCRIPTION_ID);
  subscription->set_metric_family_regex("^node_(cpu|memory)_.*");
  subscription->set_capture_interval_ms(15000);
  expected.set_hat_id("hat-1");
  expected.set_hat_type_id("hat-type-1");
  expected.set_device_type_id("device-type-1");
  // The profile's FP_On becomes FS_On, and both thresholds are expected in the order the profile
  // lists them.
  auto* fan = expected.mutable_fan();
  fan->set_scheme(storepb::DeviceConfig::FS_On);
  auto* low = fan->add_thresholds();
  low->set_temp_c(40.5f);
  low->set_speed_pct(30);
  auto* high = fan->add_thresholds();
  high->set_temp_c(70.0f);
  high->set_speed_pct(100);

  auto add_lambda = [&](const std::string& id, const std::string& script_file_id, const std::string& content_type,
                        const std::string& trigger) {
    auto* lambda = expected.add_lambdas();
    lambda->set_id(id);
    lambda->set_script_file_id(script_file_id);
    lambda->set_script_content_type(content_type);
    lambda->set_trigger_type_id(trigger);
  };
  // Only alpha and gamma have script text, so only they name a script file. Beta was given an
  // empty content type, which is carried over as it is, and zeta has no trigger type but is still
  // listed.
  add_lambda("lambda-alpha", alpha, "text/x-lua", "T1");
  add_lambda("lambda-beta", "", "", "T2");
  add_lambda("lambda-gamma", gamma, "text/x-lua", "T1");
  add_lambda("lambda-delta", "", "text/x-lua", "T3");  // its trigger type does not run at devices
  add_lambda("lambda-epsilon", "", "text/x-lua", "T4");
  add_lambda("lambda-zeta", "", "text/x-lua", "");

  auto add_trigger_type = [&](const std::string& id, const std::string& script_file_id,
                              const std::string& content_type) {
    auto* trigger_type = expected.add_lambda_trigger_types();
    trigger_type->set_id(id);
    trigger_type->set_script_file_id(script_file_id);
    trigger_type->set_script_content_type(content_type);
  };
  // T1 is listed once although alpha and gamma both use it, and T3 is missing because it does not
  // run at devices. T2's empty script still becomes a stored file, while T4, with no script, has
  // an empty file id: for trigger types, empty and absent are different cases.
  add_trigger_type("T1", trig_one, "text/x-lua");
  add_trigger_type("T2", trig_two, "");
  add_trigger_type("T4", "", "application/x-lua");

  // Gathered [alpha, a, a, b, a, gamma, trig-one, trig-two]; the adjacent "a" collapses once.
  const std::vector<std::string> file_ids = {alpha, "file-a", "file-b", "file-a", gamma, trig_one, trig_two};
  // Eight gathered ids become seven. Beta's second "file-a" stays because "file-b" stands between
  // the two, so sorting the ids or removing all duplicates would break this expectation.
  for (const auto& id : file_ids) expected.add_file_ids(id);

  auto add_instance = [&](const std::string& id, std::optional<std::string> dashboard_url,
                          std::map<std::string, std::string> metadata) {
    auto* instance = expected.add_service_instances();
    instance->set_id(id);
    instance->set_service_id("svc-" + id);
    instance->set_plan_id("plan-" + id);
    instance->mutable_metadata()->insert(metadata.begin(), metadata.end());
    // The URL is set only when one is given, so si-2 leaves the field unset while si-3 sets it to
    // an empty string.
    if (dashboard_url) instance->set_dashboard_url(*dashboard_url);
  };
  add_instance("si-1", "https://dash.example.test/si-1", {{"region", "north"}, {"tier", "gold"}});
  add_instance("si-2", std::nullopt, {});
  add_instance("si-3", "", {});

  // file_infos: the store's answer to the ids lookup, as it gave it.
  const auto all_files = store().files();
  // The infos run parallel to file_ids, so "file-a" appears twice here too. The file list was read
  // after the call and therefore includes the uploaded scripts.
  for (const auto& id : file_ids) {
    auto it = std::find_if(all_files.begin(), all_files.end(), [&](const auto& f) { return f.info.id() == id; });
    ASSERT_NE(it, all_files.end()) << id;
    *expected.add_file_infos() = it->info;
  }

  EXPECT_TRUE(same_message(config, expected));

  // The device's own indicator LED and tags are not copied.
  EXPECT_FALSE(config.has_indicator_led());
  EXPECT_THAT(config.tags(), IsEmpty());
  // Epsilon names a Lua module, and still nothing is listed here.
  EXPECT_THAT(config.lua_modules(), IsEmpty());
  // Private metadata and the instances' other fields appear nowhere in the record.
  const std::string bytes = config.SerializeAsString();
  // Protobuf writes string fields as plain contiguous bytes, so one substring search covers every
  // field, including ones the expected record does not mention. "file-out" would reveal a file
  // taken from a lambda that was left out.
  for (const char* hidden : {"api-secret-key", "hush-hush-value", "db-password", "correct-horse", "ssh-key-hidden",
                             "endpoint-hidden", "stripe-hidden", "acct-owner", "dev-elsewhere", "file-out"}) {
    EXPECT_THAT(bytes, Not(HasSubstr(hidden)));
  }

  // One lookup per distinct trigger type, in first-seen order.
  std::vector<std::string> trigger_lookups;
  for (const auto& request : store().requests<storepb::FindLambdaTriggerTypeRequest>("FindLambdaTriggerType")) {
    trigger_lookups.push_back(request.id());
  }
  // T3 is looked up although it is not listed, since its record is what says it does not run at
  // devices. Zeta's empty trigger type causes no lookup.
  EXPECT_THAT(trigger_lookups, ElementsAre("T1", "T2", "T3", "T4"));

  // Scripts looked up by name: none for empty lambda scripts, one for the empty trigger script;
  // then one lookup by the collapsed ids.
  std::vector<std::string> looked_up_names;
  std::vector<std::string> looked_up_ids;
  for (const auto& request : store().requests<storepb::FindFileInfosRequest>("FindFileInfos")) {
    if (request.filter().has_filename()) looked_up_names.push_back(request.filter().filename());
    if (request.filter().ids_size() > 0) {
      // A second lookup by ids would find the list already filled and end the test here, instead
      // of overwriting the first answer.
      ASSERT_TRUE(looked_up_ids.empty()) << "one ids lookup";
      looked_up_ids.assign(request.filter().ids().begin(), request.filter().ids().end());
      EXPECT_FALSE(request.filter().has_filename() || request.filter().has_hash() || request.filter().has_length());
    }
  }
  // Lambda scripts come first, then trigger type scripts, each group in configuration order. T3 is
  // dropped before its script is looked up, and T4 has none to look up.
  EXPECT_THAT(looked_up_names, ElementsAre("alpha.lambda.lua", "gamma.lambda.lua", "trig-one.lambdaTriggerType.lua",
                                           "trig-two.lambdaTriggerType.lua"));
  // The ids are sent with the repeated "file-a" still in them; the request is not reduced to
  // distinct ids.
  EXPECT_THAT(looked_up_ids, ElementsAreArray(file_ids));
  // The empty trigger script: length 0 present, MD5 of no bytes.
  storepb::FindFileInfosRequest empty_lookup;
  empty_lookup.mutable_filter()->set_filename("trig-two.lambdaTriggerType.lua");
  empty_lookup.mutable_filter()->set_hash(from_hex("d41d8cd98f00b204e9800998ecf8427e").value());
  empty_lookup.mutable_filter()->set_length(0);
  const auto file_lookups = store().requests<storepb::FindFileInfosRequest>("FindFileInfos");
  // Guards the index below. The four lookups by name come before the one by ids, and the empty
  // trigger script is the last of the four, at index 3.
  ASSERT_GE(file_lookups.size(), 4u);
  EXPECT_TRUE(same_message(file_lookups[3], empty_lookup));

  const auto uploaded = store().files();
  auto empty_script = std::find_if(uploaded.begin(), uploaded.end(),
                                   [](const auto& f) { return f.info.filename() == "trig-two.lambdaTriggerType.lua"; });
  // The empty script must exist as a real file of size 0, not just as an id in the configuration.
  ASSERT_NE(empty_script, uploaded.end());
  EXPECT_EQ(empty_script->contents, "");
  EXPECT_EQ(empty_script->info.size(), 0u);
}

// Generation over unchanged store content gives the same record, finds every script stored and
// so leaves the device unchanged.
TEST_F(ReconfigureRichDeviceTest, SecondGenerationIsEqualAndUploadsNothing) {
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);
  const Outcome first = reconfigure(*service, RICH);
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  const auto first_config = generated_config();
  ASSERT_TRUE(first_config.has_value());
  // Counted after the first call, so the scripts it uploaded are included and any growth comes
  // from the second call.
  const size_t files = store().files().size();

  // Drops the first call's recorded requests; otherwise its uploads would fail the check at the
  // end that none were made.
  store().clear_calls();
  const Outcome second = reconfigure(*service, RICH);
  ASSERT_TRUE(second.status.ok()) << second.status.error_message();
  EXPECT_EQ(second.response.device_config_id(), first.response.device_config_id());
  EXPECT_TRUE(same_message(*generated_config(), *first_config));
  EXPECT_EQ(store().files().size(), files);
  EXPECT_THAT(store().requests<storepb::StreamUploadedFileRequest>("StreamUploadedFile"), IsEmpty());
}

// Covers optional data that is absent: a type missing from the chassis, hat or device must leave
// its field unset, not set to an empty string, which is why the has_ accessors are checked as well
// as the values.
TEST_F(ReconfigureTest, HardwareRecordsWithoutTypesAndAFanWithoutThresholds) {
  storepb::Device device = make_device("dev-plain-hw");
  device.set_chassis_id("chassis-untyped");
  device.set_hat_id("hat-untyped");
  device.set_fan_profile_id("fan-off");
  store().put_device(device);
  storepb::Chassis chassis;
  chassis.set_id("chassis-untyped");
  store().put_chassis(chassis);
  storepb::Hat hat;
  hat.set_id("hat-untyped");
  store().put_hat(hat);
  storepb::FanProfile fan;
  fan.set_id("fan-off");
  fan.set_type(storepb::FP_Off);
  store().put_fan_profile(fan);
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, "dev-plain-hw");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  const auto config = generated_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->has_chassis_id());
  EXPECT_EQ(config->chassis_id(), "chassis-untyped");
  EXPECT_FALSE(config->has_chassis_type_id());
  EXPECT_TRUE(config->has_hat_id());
  EXPECT_EQ(config->hat_id(), "hat-untyped");
  EXPECT_FALSE(config->has_hat_type_id());
  EXPECT_FALSE(config->has_device_type_id());
  ASSERT_TRUE(config->has_fan()) << "a fan profile always gives a fan";
  EXPECT_EQ(config->fan().scheme(), storepb::DeviceConfig::FS_Off);
  EXPECT_THAT(config->fan().thresholds(), IsEmpty());
  EXPECT_EQ(config->fan().source_promql(), "");
  EXPECT_THAT(config->file_ids(), IsEmpty());
  // With no lambdas there are no scripts and no file ids, and then even the lookup by ids is
  // skipped.
  EXPECT_THAT(store().requests<storepb::FindFileInfosRequest>("FindFileInfos"), IsEmpty());
}

// Script files: looked up by name, MD5 and byte length; uploaded in one message when missing;
// reused when the store holds them.
TEST_F(ReconfigureTest, ScriptFilesAreLookedUpByContentsAndUploadedOnlyWhenMissing) {
  // The accented letter is one character but two bytes, so the text has 15 characters and 16
  // bytes. A length counted in characters would give 15 and fail the checks below.
  const std::string script = "print(\"h\xC3\xA9llo\")\n";  // non-ASCII: 16 bytes of UTF-8
  ASSERT_EQ(script.size(), 16u);
  store().put_device(make_device("dev-scripts"));
  store().add_lambda(make_lambda({"lambda-s", "probe", run_at_all_devices(true), "T-stored", script, {}}));
  store().put_lambda_trigger_type(make_trigger_type({"T-stored", "kept", true, "return 0", "text/x-lua"}));
  storepb::FileInfo kept;
  kept.set_id("file-kept");
  kept.set_filename("kept.lambdaTriggerType.lua");
  kept.set_size(8);
  // The timestamp is something only the store's record holds, so finding it in file_infos shows
  // that the entry came from the store and was not rebuilt from the script.
  kept.mutable_created_at()->set_seconds(1700000000);
  store().put_file(kept, "return 0");
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, "dev-scripts");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();

  const auto lookups = store().requests<storepb::FindFileInfosRequest>("FindFileInfos");
  // The lambda's script is looked up before the trigger type's, which fixes indexes 0 and 1. More
  // lookups may follow, such as the one by ids, so only a minimum is required.
  ASSERT_GE(lookups.size(), 2u);
  storepb::FindFileInfosRequest lambda_lookup;
  lambda_lookup.mutable_filter()->set_filename("probe.lambda.lua");
  // Digests computed with md5sum over the same bytes.
  lambda_lookup.mutable_filter()->set_hash(from_hex("234ee6c64ba71f7e3d63156c6154bdf1").value());
  lambda_lookup.mutable_filter()->set_length(16);
  EXPECT_TRUE(same_message(lookups[0], lambda_lookup));
  storepb::FindFileInfosRequest trigger_lookup;
  trigger_lookup.mutable_filter()->set_filename("kept.lambdaTriggerType.lua");
  trigger_lookup.mutable_filter()->set_hash(from_hex("e780d0d2a7d9dae0c18cb3d301153579").value());
  trigger_lookup.mutable_filter()->set_length(8);
  EXPECT_TRUE(same_message(lookups[1], trigger_lookup));

  // One upload, for the missing script only, in a single message.
  const auto uploads = store().calls();
  // Whole calls are collected here instead of requests, because the number of messages inside one
  // call is part of the check.
  std::vector<FakeStore::Call> upload_calls;
  for (const auto& call : uploads) {
    if (call.method == "StreamUploadedFile") upload_calls.push_back(call);
  }
  ASSERT_EQ(upload_calls.size(), 1u);
  ASSERT_EQ(upload_calls[0].messages.size(), 1u) << "the contents travel in one message";
  storepb::StreamUploadedFileRequest upload;
  upload.mutable_file_info()->set_filename("probe.lambda.lua");
  // The size counts bytes and travels in the same message as the contents.
  upload.mutable_file_info()->set_size(16);
  upload.set_chunk(script);
  EXPECT_TRUE(same_message(upload_calls[0].request_as<storepb::StreamUploadedFileRequest>(), upload));

  // The configuration names the uploaded file by the store's id and the kept one as listed.
  const auto config = generated_config();
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->lambdas_size(), 1);
  const std::string uploaded_id = config->lambdas(0).script_file_id();
  // The kept file was stored before the service started, so the last file in the store is the
  // uploaded one.
  EXPECT_EQ(uploaded_id, store().files().back().info.id());
  ASSERT_EQ(config->lambda_trigger_types_size(), 1);
  EXPECT_EQ(config->lambda_trigger_types(0).script_file_id(), "file-kept");
  EXPECT_THAT(config->file_ids(), ElementsAre(uploaded_id, "file-kept"));
  ASSERT_EQ(config->file_infos_size(), 2);
  // Index 1 follows the order of file_ids: the lambda's script first, the trigger type's second.
  EXPECT_TRUE(same_message(config->file_infos(1), kept)) << "listed as the store holds it, created_at included";

  // The next call finds the uploaded script again.
  store().clear_calls();
  const Outcome again = reconfigure(*service, "dev-scripts");
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_THAT(store().requests<storepb::StreamUploadedFileRequest>("StreamUploadedFile"), IsEmpty());
  ASSERT_TRUE(generated_config().has_value());
  // The same id as before shows that the uploaded file was found and reused by its name, digest
  // and length.
  EXPECT_EQ(generated_config()->lambdas(0).script_file_id(), uploaded_id);
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
