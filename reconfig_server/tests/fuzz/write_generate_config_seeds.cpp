// Writes the seed scripts of fuzz_generate_config into the directory given as argument:
// a device record followed by the store's answers, one per call (format in scripted_store.h).
// The seeds in corpus/fuzz_generate_config were made with it; rerun it when the format changes.
#include <fstream>
#include <iostream>
#include <string>

#include "scripted_store.h"

namespace veldra::fuzz {
namespace {

std::string ok(const google::protobuf::Message& message) { return script_record(KIND_OK, message.SerializeAsString()); }

// kind_for_error() is the inverse of the decoding in ScriptedStore::start(): RESOURCE_EXHAUSTED is
// 8, which gives kind 0xC7, and 0xC7 % 16 + 1 is 8 again.
std::string error(grpc::StatusCode code, const std::string& message) {
  return script_record(kind_for_error(code), message);
}

// The device each seed starts from. It has no chassis, add-on board or fan profile id, so a seed
// that uses it unchanged carries no answers for those lookups.
storepb::Device plain_device() {
  storepb::Device device;
  device.set_id("c8k2p9tqkiotg0000001");
  device.set_agent_id("agent-1");
  device.set_device_type_id("device-type-1");
  return device;
}

std::string subscription() {
  storepb::FindSubscriptionResponse answer;
  auto* s = answer.mutable_subscription();
  s->set_id("c1l3s8en8s3p9tqkiotg");
  s->set_metric_family_regex("^node_.*");
  s->set_capture_interval_millis(15000);
  return ok(answer);
}

// The size is taken as given and must be kept in step with the script it stands for: "return 1"
// has 8 bytes, "every(60)" has 9.
storepb::FileInfo file_info(const std::string& id, const std::string& name, uint32_t size) {
  storepb::FileInfo info;
  info.set_id(id);
  info.set_filename(name);
  info.set_size(size);
  return info;
}

// The shortest run that succeeds throughout. The two empty responses encode to no payload, but
// their three-byte records must stay, since each one uses up a call's turn.
std::string minimal() {
  return ok(plain_device()) + subscription() + ok(storepb::FindLambdasResponse()) +
         ok(storepb::FindServiceInstancesResponse());
}

// Chassis, add-on board and fan; three lambdas (one for every device with a script not stored yet
// and a file of its own, one for this device only, one for the control plane); their trigger
// type runs at devices and its script is stored already; one service instance; the file search.
std::string everything() {
  storepb::Device device = plain_device();
  // Each of these ids has a matching answer below: chassis, add-on board and fan profile.
  device.set_chassis_id("chassis-1");
  device.set_hat_id("hat-1");
  device.set_fan_profile_id("fan-1");
  device.add_tag_ids("tag-a");

  storepb::FindChassisResponse chassis;
  chassis.mutable_chassis()->set_id("chassis-1");
  chassis.mutable_chassis()->set_chassis_type_id("chassis-type-1");
  storepb::FindHatResponse hat;
  hat.mutable_hat()->set_id("hat-1");
  hat.mutable_hat()->set_hat_type_id("hat-type-1");
  storepb::FindFanProfileResponse fan;
  fan.mutable_fan_profile()->set_id("fan-1");
  fan.mutable_fan_profile()->set_type(storepb::FP_Thresholds);
  auto* threshold = fan.mutable_fan_profile()->add_thresholds();
  threshold->set_temp_c(55.5f);
  threshold->set_speed_pct(80);

  storepb::FindLambdasResponse lambdas;
  // Has a script and a file id of its own, so it accounts for the file search without a hit and
  // the upload that follows it in the script.
  auto* everywhere = lambdas.add_lambdas();
  everywhere->set_id("lambda-1");
  everywhere->set_name("collect");
  everywhere->set_script("return 1");
  everywhere->set_script_content_type("text/x-lua");
  everywhere->set_trigger_type_id("trigger-1");
  everywhere->add_file_info_ids("file-9");
  everywhere->mutable_run_at()->set_all_devices(true);
  auto* here = lambdas.add_lambdas();
  here->set_id("lambda-2");
  here->set_name("local");
  here->set_trigger_type_id("trigger-1");
  // Taken from the device rather than written out, so the lambda keeps matching if plain_device()
  // changes its id.
  here->mutable_run_at()->set_device_id(device.id());
  // Has a script too, but the sequence below holds a single upload answer, the one for the first
  // lambda.
  auto* control = lambdas.add_lambdas();
  control->set_id("lambda-3");
  control->set_script("return 3");
  control->mutable_run_at()->set_control_plane(true);

  storepb::StreamUploadedFileResponse uploaded;
  *uploaded.mutable_file_info() = file_info("file-1", "collect.lambda.lua", 8);

  // Two lambdas name trigger-1, yet the sequence holds one answer for it.
  storepb::FindLambdaTriggerTypeResponse trigger;
  auto* t = trigger.mutable_lambda_trigger_type();
  t->set_id("trigger-1");
  t->set_name("timer");
  t->set_runs_at_devices(true);
  t->set_script("every(60)");
  // This search has a hit, so no upload answer follows it, unlike the search for the first
  // lambda's script.
  storepb::FindFileInfosResponse trigger_file;
  *trigger_file.add_file_infos() = file_info("file-2", "timer.lambdaTriggerType.lua", 9);

  storepb::FindServiceInstancesResponse instances;
  auto* instance = instances.add_service_instances();
  instance->set_id("instance-1");
  instance->set_service_id("service-1");
  instance->set_plan_id("plan-1");
  (*instance->mutable_metadata())["region"] = "eu";

  // Lists the uploaded script, the first lambda's own file and the trigger's script, with the same
  // ids as in the earlier answers.
  storepb::FindFileInfosResponse files;
  *files.add_file_infos() = file_info("file-1", "collect.lambda.lua", 8);
  *files.add_file_infos() = file_info("file-9", "helper.lua", 120);
  *files.add_file_infos() = file_info("file-2", "timer.lambdaTriggerType.lua", 9);

  // The order is the contract: answers are matched to calls by position alone. The chassis comes
  // before the subscription, the add-on board and fan after it. Swapping two records, or leaving
  // out an empty one, would hand later calls bytes meant for another response type.
  return ok(device) + ok(chassis) + subscription() + ok(hat) + ok(fan) + ok(lambdas) +
         ok(storepb::FindFileInfosResponse()) + ok(uploaded) + ok(trigger) + ok(trigger_file) + ok(instances) +
         ok(files);
}

// The script ends at the error, so a call made after it would get UNAVAILABLE.
std::string chassis_not_found() {
  storepb::Device device = plain_device();
  device.set_chassis_id("chassis-404");
  return ok(device) + error(grpc::StatusCode::NOT_FOUND, "chassis not found");
}

// The subscription lookup succeeds but its response has no subscription set, which is a different
// case from a NOT_FOUND status.
std::string subscription_without_record() { return ok(plain_device()) + ok(storepb::FindSubscriptionResponse()); }

// The empty file search says the script is not stored yet, which leads to the upload, and that is
// the call that gets the error.
std::string upload_fails() {
  storepb::FindLambdasResponse lambdas;
  auto* lambda = lambdas.add_lambdas();
  lambda->set_id("lambda-1");
  lambda->set_name("collect");
  lambda->set_script("return 1");
  lambda->mutable_run_at()->set_all_devices(true);
  return ok(plain_device()) + subscription() + ok(lambdas) + ok(storepb::FindFileInfosResponse()) +
         error(grpc::StatusCode::RESOURCE_EXHAUSTED, "store is full");
}

}  // namespace
}  // namespace veldra::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIRECTORY\n";
    return 2;
  }
  using namespace veldra::fuzz;
  const std::pair<const char*, std::string> seeds[] = {
      {"minimal", minimal()},
      {"everything", everything()},
      {"chassis_not_found", chassis_not_found()},
      {"subscription_without_record", subscription_without_record()},
      {"upload_fails", upload_fails()},
  };
  for (const auto& [name, bytes] : seeds) {
    // Binary mode keeps payload bytes such as 0x0A from being translated on platforms that do so.
    // The temporary stream is flushed and closed at the end of the statement. The directory must
    // exist already, because opening a file does not create it.
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << bytes;
  }
  return 0;
}
