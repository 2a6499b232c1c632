#pragma once
// Redis access for device notices: one event-loop thread of its own runs every connection
// (non-blocking hiredis on libevent). Each publish opens its own connection, authenticates
// and selects the database when the settings say so, publishes, reads the reply and closes.
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "grpc_await.h"
#include "urls.h"

struct event_base;

namespace veldra {

class RedisEventLoop {
 public:
  // Starts the loop thread; nullptr with `error` set when that is impossible.
  static std::unique_ptr<RedisEventLoop> start(std::string& error);
  ~RedisEventLoop();
  RedisEventLoop(const RedisEventLoop&) = delete;
  RedisEventLoop& operator=(const RedisEventLoop&) = delete;

  // Completion: std::nullopt on success, else the Redis error's description.
  using Done = std::function<void(std::optional<std::string>)>;
  // Thread-safe; `done` runs on the loop thread.
  void publish(const RedisSettings& settings, std::string channel, std::string payload,
               std::chrono::milliseconds timeout, Done done);

 private:
  RedisEventLoop() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The service's Redis settings plus the loop that carries their connections. Holds no connection.
struct RedisClient {
  RedisSettings settings;
  RedisEventLoop* loop = nullptr;
  std::chrono::milliseconds timeout{5000};  // bound on connect + commands + reply
};

// co_await publish(client, channel, payload) -> std::optional<std::string> (the error, if any).
class PublishAwaitable {
 public:
  PublishAwaitable(const RedisClient& client, std::string channel, std::string payload)
      : client_(client), channel_(std::move(channel)), payload_(std::move(payload)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    client_.loop->publish(client_.settings, std::move(channel_), std::move(payload_), client_.timeout,
                          [this](std::optional<std::string> error) {
                            error_ = std::move(error);
                            rendezvous_.complete();
                          });
    return rendezvous_.suspend(h);
  }
  std::optional<std::string> await_resume() { return std::move(error_); }

 private:
  const RedisClient& client_;
  std::string channel_;
  std::string payload_;
  std::optional<std::string> error_;
  Rendezvous rendezvous_;
};

inline PublishAwaitable publish(const RedisClient& client, std::string channel, std::string payload) {
  return {client, std::move(channel), std::move(payload)};
}

}  // namespace veldra
