/*
 * Turns a plan into text lines or one JSON object, and counts it in a tally. The text output and
 * the tally take a decision's wording from the same place, `names_of`, so it reads alike in the
 * lines and in the summary. A plan whose status is not OK branches off in all three, and its
 * decision is not looked at.
 */
#include "plan_output.h"

#include "grpc_status/status_text.h"

namespace veldra::reconfigctl {
namespace {

// How a decision reads in the text output and in the JSON output.
struct DecisionNames {
  const char* text;
  const char* json;
};

DecisionNames names_of(Decision decision) {
  switch (decision) {
    case Decision::initial:
      return {"initial", "initial"};
    case Decision::unchanged:
      return {"unchanged", "unchanged"};
    case Decision::changed:
      return {"would change", "wouldChange"};
  }
  // Reached by a value that no case names.
  return {"?", "?"};
}

const char* decision_label(Decision decision) { return names_of(decision).text; }
const char* decision_json(Decision decision) { return names_of(decision).json; }

std::string upload_text(const PlannedUpload& upload) {
  return "would upload " + upload.filename + " (" + std::to_string(upload.size) + " bytes)";
}

}  // namespace

std::string plan_human_lines(const DevicePlan& plan, size_t id_width) {
  std::string text = plan.device_id;
  // The condition keeps the unsigned subtraction from wrapping when the id is longer than the
  // width.
  if (text.size() < id_width) text.append(id_width - text.size(), ' ');
  // The padding gives the word 14 columns, two more than `would change`, the longest label.
  if (!plan.status.ok()) return text + "  failed        " + describe_status(plan.status);
  text += "  ";
  text += decision_label(plan.decision);
  for (const auto& upload : plan.uploads) text += "\n    " + upload_text(upload);
  for (const auto& change : plan.changes) text += "\n    " + change;
  return text;
}

std::string plan_json_line(const DevicePlan& plan) {
  std::string line = "{\"deviceId\":" + json_quote(plan.device_id);
  if (!plan.status.ok()) {
    return line + ",\"error\":{\"code\":" + json_quote(status_code_name(plan.status.error_code())) +
           ",\"message\":" + json_quote(plan.status.error_message()) + "}}";
  }
  line += ",\"decision\":\"" + std::string(decision_json(plan.decision)) + "\",\"uploads\":[";
  for (size_t i = 0; i < plan.uploads.size(); ++i) {
    line += (i == 0 ? "{\"filename\":" : ",{\"filename\":") + json_quote(plan.uploads[i].filename) +
            ",\"size\":" + std::to_string(plan.uploads[i].size) + "}";
  }
  line += "],\"changes\":[";
  for (size_t i = 0; i < plan.changes.size(); ++i) line += (i == 0 ? "" : ",") + json_quote(plan.changes[i]);
  return line + "]}";
}

// The labels must equal the texts in `names_of`, which `count_plan` passes to `count`; their order
// is the summary's.
Tally plan_tally() { return Tally("plan", {"would change", "initial", "unchanged"}); }

void count_plan(Tally& tally, const DevicePlan& plan) {
  if (!plan.status.ok()) {
    tally.fail(plan.status);
  } else {
    tally.count(decision_label(plan.decision));
  }
}

}  // namespace veldra::reconfigctl
