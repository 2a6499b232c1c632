#pragma once
// Waiting until the store shows devices on the configurations they were just given.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <vector>

namespace veldra::reconfigctl {

struct ExpectedConfig {
  std::string device_id;
  std::string config_id;
};

// Asks the store about every device still waiting, in rounds, until each names its expected
// configuration or `limit` has passed. Gives back those that never did, with what the store
// last said about each ("on <config>", "on no configuration" or the failed call's status).
std::vector<std::pair<ExpectedConfig, std::string>> wait_until_applied(const std::shared_ptr<grpc::Channel>& store,
                                                                       std::vector<ExpectedConfig> expected,
                                                                       size_t jobs, std::chrono::milliseconds limit);

}  // namespace veldra::reconfigctl
