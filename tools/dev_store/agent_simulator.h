#pragma once
// Stands in for the device agents of the fleet: listens on every tunnel outbox in Redis and
// applies each configuration-changed notice to the store, as an agent that applied it would.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dev_store.h"
#include "text/urls.h"

struct redisContext;

namespace veldra::dev_store {

class AgentSimulator {
 public:
  using Log = std::function<void(const std::string&)>;

  // Connects and subscribes before returning, so no notice published afterwards is missed.
  // Nullptr with `error` set when Redis cannot be reached or refuses the subscription.
  static std::unique_ptr<AgentSimulator> start(const RedisSettings& settings, DevStore& store, Log log,
                                               std::string& error);
  ~AgentSimulator();
  AgentSimulator(const AgentSimulator&) = delete;
  AgentSimulator& operator=(const AgentSimulator&) = delete;

 private:
  AgentSimulator(const RedisSettings& settings, DevStore& store, Log log);
  void run(redisContext* subscribed);
  // Waits for and handles what arrives on the subscription until it breaks or stop is asked.
  void listen(redisContext* context);

  RedisSettings settings_;
  DevStore& store_;
  Log log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace veldra::dev_store
