#pragma once
#include <grpcpp/support/status.h>

#include "redis/redis_client.h"

namespace veldra::startup {

// Runs the start-up sequence and then serves until serving ends. OK, or the first failure with
// its diagnostic as the message.
grpc::Status run(RedisEventLoop& redis_loop);

}  // namespace veldra::startup
