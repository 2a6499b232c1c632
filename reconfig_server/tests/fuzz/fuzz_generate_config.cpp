// Runs the whole configuration generation against a store whose answers are the fuzz input
// (see scripted_store.h): the first record is the device, every further record answers the next
// store call. Every answer arrives at once, inside the call, so this also drives the awaitables
// through their "completed before suspending" path. Checked besides crashes and sanitizer
// reports: the generation always finishes; no store call follows a failed one, whose status comes
// back unchanged; a successful generation made its calls in the documented order and built a
// record that agrees with the device and the answers.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "generate_config/generate_config.h"
#include "generate_config/rules.h"
#include "runtime/task.h"
#include "scripted_store.h"
#include "store/store_client.h"

namespace veldra::fuzz {
namespace {

using generate_config::METRICS_SUBSCRIPTION_ID;
using google::protobuf::util::MessageDifferencer;

// One letter per store method, for matching the order of calls.
char letter(const std::string& method) {
  if (method == "FindChassis") return 'C';
  if (method == "FindSubscription") return 'S';
  if (method == "FindHat") return 'H';
  if (method == "FindFanProfile") return 'F';
  if (method == "FindLambdas") return 'L';
  if (method == "FindLambdaTriggerType") return 'T';
  if (method == "FindServiceInstances") return 'I';
  if (method == "FindFileInfos") return 'f';
  if (method == "StreamUploadedFile") return 'u';
  return '?';
}

std::string describe(const ScriptedStore& store, const storepb::Device& device) {
  std::string out = "device: " + device.ShortDebugString() + "\ncalls:";
  for (const auto& call : store.calls()) {
    out += "\n  " + call.method + " " + call.request->ShortDebugString() + " -> " +
           std::to_string(call.status.error_code()) + " " + call.status.error_message();
  }
  return out;
}

template <class Request>
const Request& request_of(const RecordedCall& call) {
  return static_cast<const Request&>(*call.request);
}

Task<void> run_generation(StoreClient& client, const storepb::Device& device,
                          std::optional<StatusOr<storepb::DeviceConfig>>& result) {
  generate_config::UploadScriptFiles files;
  result.emplace(co_await generate_config::generate_config(client, files, device));
}

void check_failure(const ScriptedStore& store, const storepb::Device& device, const grpc::Status& status) {
  const auto why = [&] { return describe(store, device) + "\nreturned: " + status.error_message(); };
  const auto& calls = store.calls();
  if (!calls.empty() && !calls.back().status.ok()) {
    const grpc::Status& answered = calls.back().status;
    FUZZ_CHECK(status.error_code() == answered.error_code() && status.error_message() == answered.error_message() &&
                   status.error_details() == answered.error_details(),
               why());
  } else {
    // Not a store failure: an answer without the record a step needs.
    FUZZ_CHECK(status.error_code() == grpc::StatusCode::INTERNAL, why());
  }
}

void check_success(const ScriptedStore& store, const storepb::Device& device, const storepb::DeviceConfig& config) {
  const auto why = [&] { return describe(store, device) + "\nconfig: " + config.ShortDebugString(); };
  const auto& calls = store.calls();
  std::string letters;
  for (const auto& call : calls) letters += letter(call.method);
  const std::string pattern = std::string(device.has_chassis_id() ? "C" : "") + "S" + (device.has_hat_id() ? "H" : "") +
                              (device.has_fan_profile_id() ? "F" : "") + "L(fu?)*(T(fu?)?)*If?";
  static std::map<std::string, std::regex> compiled;  // one per combination of the device's optional ids
  const auto& order = compiled.try_emplace(pattern, pattern).first->second;
  FUZZ_CHECK(std::regex_match(letters, order), why() + "\norder: " + letters + " against " + pattern);

  for (const auto& call : calls) {
    if (call.method == "FindSubscription") {
      FUZZ_CHECK(request_of<storepb::FindSubscriptionRequest>(call).id() == METRICS_SUBSCRIPTION_ID, why());
    } else if (call.method == "FindChassis") {
      FUZZ_CHECK(request_of<storepb::FindChassisRequest>(call).id() == device.chassis_id(), why());
    } else if (call.method == "FindServiceInstances") {
      FUZZ_CHECK(request_of<storepb::FindServiceInstancesRequest>(call).filter().device_id() == device.id(), why());
    } else if (call.method == "StreamUploadedFile") {
      const auto& upload = request_of<storepb::StreamUploadedFileRequest>(call);
      FUZZ_CHECK(upload.file_info().size() == static_cast<uint32_t>(upload.chunk().size()), why());
    }
  }

  FUZZ_CHECK(config.id().empty() && config.agent_id() == device.agent_id() && config.subscriptions_size() == 1, why());
  FUZZ_CHECK(config.has_hat_id() == device.has_hat_id() && config.hat_id() == device.hat_id(), why());
  FUZZ_CHECK(
      config.has_device_type_id() == device.has_device_type_id() && config.device_type_id() == device.device_type_id(),
      why());
  for (int i = 1; i < config.file_ids_size(); ++i) {
    FUZZ_CHECK(config.file_ids(i) != config.file_ids(i - 1), why());
  }
  // The file descriptions are the answer to one search for exactly the configuration's files.
  if (config.file_ids_size() == 0) {
    FUZZ_CHECK(letters.back() == 'I' && config.file_infos_size() == 0, why());
  } else {
    FUZZ_CHECK(letters.back() == 'f', why());
    const auto& search = request_of<storepb::FindFileInfosRequest>(calls.back());
    FUZZ_CHECK(std::equal(search.filter().ids().begin(), search.filter().ids().end(), config.file_ids().begin(),
                          config.file_ids().end()),
               why());
    const auto& answer = static_cast<const storepb::FindFileInfosResponse&>(*calls.back().response);
    // The list as the answer holds it; fields of the answer message itself that the schema does
    // not know are not part of the list.
    storepb::FindFileInfosResponse taken, given;
    *taken.mutable_file_infos() = config.file_infos();
    *given.mutable_file_infos() = answer.file_infos();
    FUZZ_CHECK(MessageDifferencer::Equals(taken, given), why() + "answer: " + answer.ShortDebugString());
  }
}

}  // namespace
}  // namespace veldra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veldra::fuzz;
  Script script(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto device_record = script.next();
  storepb::Device device;
  if (!device_record ||
      !device.ParseFromArray(device_record->payload.data(), static_cast<int>(device_record->payload.size()))) {
    return -1;  // not a device: not worth keeping
  }
  auto store = std::make_unique<ScriptedStore>(script);
  veldra::StoreClient client(*store);

  std::optional<veldra::StatusOr<storepb::DeviceConfig>> result;
  veldra::spawn(run_generation(client, device, result));
  FUZZ_CHECK(result.has_value(),
             "the generation did not finish although every answer came at once\n" + describe(*store, device));

  for (size_t i = 0; i + 1 < store->calls().size(); ++i) {
    FUZZ_CHECK(store->calls()[i].status.ok(), "a store call followed a failed one\n" + describe(*store, device));
  }
  if (result->ok()) {
    check_success(*store, device, **result);
  } else {
    check_failure(*store, device, result->status());
  }
  return 0;
}
