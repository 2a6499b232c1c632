#include "generate_config.h"
#include "rules.h"

namespace veldra::generate_config {

Task<grpc::Status> add_lambdas_and_trigger_types(Generation& g) {
  // Keep only the lambdas placed on this device: the others' scripts need not stay in memory
  // while the selected ones' files are looked up.
  std::vector<storepb::Lambda> selected;
  {
    auto lambdas = co_await g.store.find_lambdas(storepb::FindLambdasRequest());
    if (!lambdas.ok()) co_return lambdas.status();
    for (auto& lambda : *lambdas->mutable_lambdas()) {
      if (should_deploy_lambda_to_device(lambda, g.device)) selected.push_back(std::move(lambda));
    }
  }

  std::vector<std::string> trigger_type_ids;
  for (const auto& lambda : selected) {
    storepb::DeviceConfig::Lambda entry;
    entry.set_id(lambda.id());
    entry.set_script_content_type(lambda.script_content_type());
    entry.set_trigger_type_id(lambda.trigger_type_id());
    if (!lambda.script().empty()) {
      auto file =
          co_await generate_file_from_contents(g.store, g.files, lambda.name() + ".lambda.lua", lambda.script());
      if (!file.ok()) co_return file.status();
      entry.set_script_file_id(file->id());
      g.config.add_file_ids(file->id());
    }
    *g.config.add_lambdas() = std::move(entry);
    if (!lambda.trigger_type_id().empty()) trigger_type_ids.push_back(lambda.trigger_type_id());
    for (const auto& file_id : lambda.file_info_ids()) g.config.add_file_ids(file_id);
  }

  for (const auto& id : distinct_in_order(trigger_type_ids)) {
    storepb::FindLambdaTriggerTypeRequest request;
    request.set_id(id);
    auto found = co_await g.store.find_lambda_trigger_type(request);
    if (!found.ok()) co_return found.status();
    if (!found->has_lambda_trigger_type()) co_return missing_record("FindLambdaTriggerType", "lambda_trigger_type", id);
    const auto& trigger_type = found->lambda_trigger_type();
    if (!trigger_type.runs_at_devices()) continue;

    storepb::DeviceConfig::LambdaTriggerType entry;
    entry.set_id(trigger_type.id());
    entry.set_script_content_type(trigger_type.script_content_type());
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
