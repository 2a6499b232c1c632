#pragma once
// A Redis pattern subscriber for tests (synchronous hiredis): subscribed when constructed, then
// hands out each published message with a bounded wait.
#include <chrono>
#include <optional>
#include <string>

struct redisContext;

namespace veldra::test_support {

class Subscriber {
 public:
  struct Message {
    std::string channel;
    std::string payload;  // the exact bytes published
  };

  // Connects to 127.0.0.1:port, authenticates when a password is given, PSUBSCRIBEs `pattern`
  // and waits for the confirmation. Throws std::runtime_error on any failure.
  Subscriber(uint16_t port, std::string pattern, std::optional<std::string> password = std::nullopt,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The next message, or nullopt when none arrives within `timeout`.
  std::optional<Message> next(std::chrono::milliseconds timeout);
  // True when no message arrives within `window` (a message that does arrive is consumed).
  bool quiet_for(std::chrono::milliseconds window) { return !next(window).has_value(); }

 private:
  // The next reply of any kind, or nullptr after `timeout`; throws when the connection fails.
  void* next_reply(std::chrono::milliseconds timeout);

  redisContext* context_ = nullptr;
  std::string pattern_;
};

}  // namespace veldra::test_support
