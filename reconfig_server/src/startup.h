#pragma once
#include <string>

#include "redis_client.h"

namespace veldra::startup {

// Runs the start-up sequence and then serves until serving ends. Returns an empty string on
// success, or the diagnostic of the first failure.
std::string run(RedisEventLoop& redis_loop);

}  // namespace veldra::startup
