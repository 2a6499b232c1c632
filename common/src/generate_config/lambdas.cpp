#include "generate_config/generate_config.h"
#include "generate_config/rules.h"

namespace veldra::generate_config {

namespace {

// What the configuration takes from a lambda placed on the device.
struct PlacedLambda {
  std::string id;
  std::string name;
  std::string trigger_type_id;
  std::string script;
  std::string script_content_type;
  std::vector<std::string> file_info_ids;

  // Copies the fields out, so the entry does not depend on the lifetime of the answer it was read
  // from.
  explicit PlacedLambda(const storepb::Lambda& lambda)
      : id(lambda.id()),
        name(lambda.name()),
        trigger_type_id(lambda.trigger_type_id()),
        script(lambda.script()),
        script_content_type(lambda.script_content_type()),
        file_info_ids(lambda.file_info_ids().begin(), lambda.file_info_ids().end()) {}
};

}  // namespace

Task<grpc::Status> add_lambdas_and_trigger_types(Generation& g) {
  // Only what the configuration takes from the lambdas placed on this device is kept: the
  // others' scripts need not stay in memory while the selected ones' files are looked up, and
  // the answer's records are not allocated anew for each call.
  const auto placed_here = [&device = g.device](const storepb::FindLambdasResponse& answer) {
    std::vector<PlacedLambda> placed;
    for (const auto& lambda : answer.lambdas()) {
      if (should_deploy_lambda_to_device(lambda, device)) placed.emplace_back(lambda);
    }
    return placed;
  };
  // The request carries no filter; the choice of lambdas is made on this side, by placed_here.
  auto found = co_await g.store.find_lambdas_keeping(storepb::FindLambdasRequest(), placed_here);
  if (!found.ok()) co_return found.status();
  const std::vector<PlacedLambda> selected = std::move(*found);

  std::vector<std::string> trigger_type_ids;
  for (const auto& lambda : selected) {
    storepb::DeviceConfig::Lambda entry;
    entry.set_id(lambda.id);
    entry.set_script_content_type(lambda.script_content_type);
    entry.set_trigger_type_id(lambda.trigger_type_id);
    // A lambda without script text still gets its entry, only with no script_file_id. With text, a
    // lambda named "blink" yields the file name "blink.lambda.lua".
    if (!lambda.script.empty()) {
      auto file = co_await generate_file_from_contents(g.store, g.files, lambda.name + ".lambda.lua", lambda.script);
      if (!file.ok()) co_return file.status();
      entry.set_script_file_id(file->id());
      g.config.add_file_ids(file->id());
    }
    *g.config.add_lambdas() = std::move(entry);
    if (!lambda.trigger_type_id.empty()) trigger_type_ids.push_back(lambda.trigger_type_id);
    for (const auto& file_id : lambda.file_info_ids) g.config.add_file_ids(file_id);
  }

  // Several lambdas may name the same trigger type; a repeated id here would cost another store
  // call and add a second entry for it.
  for (const auto& id : distinct_in_order(trigger_type_ids)) {
    storepb::FindLambdaTriggerTypeRequest request;
    request.set_id(id);
    auto found = co_await g.store.find_lambda_trigger_type(request);
    if (!found.ok()) co_return found.status();
    if (!found->has_lambda_trigger_type()) co_return missing_record("FindLambdaTriggerType", "lambda_trigger_type", id);
    const auto& trigger_type = found->lambda_trigger_type();
    // The lambda entries keep their trigger_type_id even when the type is skipped here, so an id
    // without a matching entry is possible in the result.
    if (!trigger_type.runs_at_devices()) continue;

    storepb::DeviceConfig::LambdaTriggerType entry;
    entry.set_id(trigger_type.id());
    entry.set_script_content_type(trigger_type.script_content_type());
    // Tests presence, not emptiness as for lambdas: a script that is set but empty still goes
    // through file generation.
    if (trigger_type.has_script()) {
      auto file = co_await generate_file_from_contents(g.store, g.files, trigger_type.name() + ".lambdaTriggerType.lua",
                                                       trigger_type.script());
      if (!file.ok()) co_return file.status();
      entry.set_script_file_id(file->id());
      g.config.add_file_ids(file->id());
    }
    *g.config.add_lambda_trigger_types() = std::move(entry);
  }
  co_return grpc::Status::OK;
}

}  // namespace veldra::generate_config
