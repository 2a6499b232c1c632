/*
 * Builds the environment for a service from the fixture's store and Redis, launches the service
 * and retries when its port was lost to another process. start_service() calls environment()
 * afresh for every attempt and passes the result to spawn(), which keeps ownership of each
 * process.
 */
#include "harness/service_fixture.h"

namespace veldra::test_support {

// subscribe() and environment() both come through here, so subscriber and service share one
// server, whichever asks first.
RedisServer& ServiceTest::redis() {
  if (!redis_) redis_ = std::make_unique<RedisServer>();
  return *redis_;
}

std::unique_ptr<Subscriber> ServiceTest::subscribe(const std::string& pattern) {
  return std::make_unique<Subscriber>(redis().port(), pattern, redis().password());
}

ServiceProcess::Env ServiceTest::environment(const Launch& launch) {
  // No Redis is started when the launch names its own REDIS_URL.
  const bool own_redis_url = launch.env.contains("REDIS_URL");
  const std::string redis_url =
      launch.with_redis && !own_redis_url ? redis().url() : "redis://127.0.0.1:" + std::to_string(free_port());
  // The port is chosen anew on every call, which is what gives a retry a different one.
  ServiceProcess::Env env = ServiceProcess::env(store_->url(), redis_url, free_port());
  // Applied last, so a launch can replace or remove any standard variable. One that sets PORT
  // itself keeps that port on every retry.
  for (const auto& [name, value] : launch.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

ServiceProcess& ServiceTest::spawn(const ServiceProcess::Env& env, const std::vector<std::string>& args,
                                   const std::vector<std::string>& wrapper,
                                   std::shared_ptr<grpc::ChannelCredentials> credentials) {
  // Holding pointers keeps returned references valid when the vector grows. Attempts that failed
  // stay in it too.
  services_.push_back(std::make_unique<ServiceProcess>(env, args, wrapper, std::move(credentials)));
  return *services_.back();
}

ServiceProcess* ServiceTest::start_service() { return start_service(Launch{}); }

ServiceProcess* ServiceTest::start_service(const Launch& launch) {
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    ServiceProcess& service = spawn(environment(launch), launch.args, launch.wrapper, launch.credentials);
    if (service.wait_until_serving()) return &service;
    // The chosen port was taken between choosing and binding.
    const bool port_taken =
        service.wait_exit(5s) == 1 && service.stderr_text().find("Listening on") != std::string::npos;
    // Only a lost port is worth another try; any other start-up failure is reported straight away.
    if (!port_taken || attempt == ATTEMPTS) {
      // ADD_FAILURE() does not end the test, so callers have to check for nullptr.
      ADD_FAILURE() << "the service did not start serving\n" << service.diagnostics();
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace veldra::test_support
