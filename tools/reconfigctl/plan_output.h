#pragma once
// How plans are printed and counted.
#include <string>

#include "outcome.h"
#include "plan.h"

namespace veldra::reconfigctl {

// "dev-1  would change" (id padded to `id_width`), then one indented line per planned upload
// ("would upload NAME (N bytes)") and per changed path; "dev-2  failed        CODE: message".
std::string plan_human_lines(const DevicePlan& plan, size_t id_width);

// {"deviceId":...,"decision":"wouldChange"|"initial"|"unchanged","uploads":[{"filename":...,"size":N}],
//  "changes":[...]} or {"deviceId":...,"error":{"code":...,"message":...}}
std::string plan_json_line(const DevicePlan& plan);

// "plan 6: would change 2, initial 1, unchanged 2, failed 1 (NOT_FOUND 1)"
Tally plan_tally();
void count_plan(Tally& tally, const DevicePlan& plan);

}  // namespace veldra::reconfigctl
