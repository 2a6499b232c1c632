#pragma once
// A scripted stand-in for Redis on 127.0.0.1: it reads the commands sent to it and answers each as
// the test's script says, including answers no real Redis would give. It records every command
// and how many connections were waiting for their last answer at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veldra::test_support {

class ScriptedRedis {
 public:
  struct Answer {
    std::vector<std::string> writes;     // written one after another, each with a write of its own
    std::chrono::milliseconds delay{0};  // before the first write
    bool close = false;                  // close the connection after the writes
    bool last = false;                   // the connection's exchange is over once this is written
  };
  // How to answer `command` (its arguments) on the connection-th connection (from 0).
  using Script = std::function<Answer(size_t connection, const std::vector<std::string>& command)>;

  // What Redis would answer: +OK to AUTH and SELECT, :1 to PUBLISH (the exchange's last answer).
  static Answer redis_like(const std::vector<std::string>& command);

  explicit ScriptedRedis(Script script);
  ~ScriptedRedis();
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Every command received so far, in arrival order.
  std::vector<std::vector<std::string>> commands() const;
  // The arguments of the PUBLISH commands received so far.
  std::vector<std::vector<std::string>> publishes() const;
  size_t connections() const;
  // The most connections at once that were accepted and not yet given their last answer (nor
  // closed). A client that closes each connection before opening the next never exceeds 1.
  size_t most_unanswered_at_once() const;

 private:
  void accept_loop();
  void serve(int fd, size_t connection);
  void answered();

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> servers_;
  std::vector<std::vector<std::string>> commands_;
  size_t connections_ = 0;
  size_t unanswered_ = 0;
  size_t most_unanswered_ = 0;
};

}  // namespace veldra::test_support
