#pragma once
// A test fixture owning a fake store, a Redis server (started on first use) and the service
// processes a test starts. Everything is torn down after each test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/log_line.h"
#include "harness/raw_call.h"
#include "harness/redis_server.h"
#include "harness/service_process.h"
#include "harness/subscriber.h"
#include "store_double/fake_store.h"

namespace veldra::test_support {

class ServiceTest : public ::testing::Test {
 protected:
  struct Launch {
    std::vector<std::string> args;
    // Changes to the standard environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    // false: REDIS_URL names a local port where nothing listens (Redis down).
    bool with_redis = true;
    // A program (with its arguments) that runs the service, such as prlimit; none when empty.
    std::vector<std::string> wrapper;
    // The credentials of the channels to the service (TLS on); none: plaintext.
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  };

  FakeStore& store() { return *store_; }
  RedisServer& redis();
  // A subscriber on the fixture's Redis, subscribed before this returns.
  std::unique_ptr<Subscriber> subscribe(const std::string& pattern = "d:tunnelOutbox:*");

  // The environment a launch would get: STORE_URL of the fake store, REDIS_URL, a free PORT,
  // then the launch's changes.
  ServiceProcess::Env environment(const Launch& launch);
  // Starts the service and returns at once (for start-up cases). Owned by the fixture.
  ServiceProcess& spawn(const ServiceProcess::Env& env, const std::vector<std::string>& args = {},
                        const std::vector<std::string>& wrapper = {},
                        std::shared_ptr<grpc::ChannelCredentials> credentials = nullptr);
  // Starts the service and waits until it answers Noop. nullptr, with a test failure that shows
  // the service's output, when it does not. Retries with another port if the chosen one was
  // taken in the meantime.
  ServiceProcess* start_service(const Launch& launch);
  ServiceProcess* start_service();

 private:
  std::unique_ptr<FakeStore> store_ = std::make_unique<FakeStore>();
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<ServiceProcess>> services_;
};

}  // namespace veldra::test_support
