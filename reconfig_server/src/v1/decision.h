#pragma once
#include "generate_config/decision.h"

namespace veldra::v1 {

// What a successful ReconfigureDevice found: no previous configuration, a changed one, or the same.
using generate_config::Decision;

}  // namespace veldra::v1
