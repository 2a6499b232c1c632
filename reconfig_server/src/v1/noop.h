#pragma once
#include "veldra/reconfig/v1/reconfig_service.pb.h"

namespace veldra::v1::noop {

// Liveness: answers at once and touches neither the store nor Redis.
inline reconfig::v1::NoopResponse handle(const reconfig::v1::NoopRequest&) { return {}; }

}  // namespace veldra::v1::noop
