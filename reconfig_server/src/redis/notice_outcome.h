#pragma once
// How one notice to a device's agent ended, and who hears of it (the metrics): the Redis client
// and the handler report through this header, so the metrics need nothing of theirs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veldra {

// Why a notice failed, in the few classes an operator acts on differently.
enum class NoticeFailure : uint8_t {
  connect,  // name lookup, connecting, or the connection failing before a reply began
  auth,     // Redis refused the credentials (or asked for some)
  reply,    // an error reply to SELECT or PUBLISH, or a reply that breaks the protocol
  timeout,  // the exchange ran past its time bound
};
inline constexpr size_t NOTICE_FAILURE_COUNT = 4;

struct NoticeOutcome {
  std::optional<std::string> error;                // std::nullopt: published
  NoticeFailure failure = NoticeFailure::connect;  // meaningful only with an error
  // Published, but Redis answered that no subscriber got it: the device's agent is not listening.
  bool unheard = false;
  // From the start of the exchange (after any wait for its turn) to its end; zero when it never
  // started.
  std::chrono::steady_clock::duration exchange{};
};

class NoticeObserver {
 public:
  virtual ~NoticeObserver() = default;
  // Runs on the thread that ends the notice: it must not block.
  virtual void notice_ended(const NoticeOutcome& outcome) noexcept = 0;
};

}  // namespace veldra
