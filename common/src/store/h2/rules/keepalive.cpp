#include "store/h2/rules/keepalive.h"

#include <algorithm>

namespace veldra::store::h2 {

void Keepalive::frame_read(Clock::time_point now, bool headers_or_data) {
  last_read_ = std::max(last_read_, now);
  // Whatever was read, the peer is alive: an outstanding PING is settled by it.
  ping_outstanding_ = false;
  if (headers_or_data) pings_since_data_ = 0;
}

void Keepalive::call_sent() { call_since_ping_ = true; }

// Nullopt when no PING may go out until a new call or the peer's data.
std::optional<Keepalive::Clock::time_point> Keepalive::next_ping_allowed() const {
  if (pings_since_data_ < limits_.pings_without_data - 1) return last_read_ + limits_.silence;
  if (pings_since_data_ < limits_.pings_without_data) {
    if (!call_since_ping_) return std::nullopt;
    return last_read_ + limits_.silence;
  }
  return std::max(last_read_ + limits_.silence, ping_sent_ + limits_.uncounted_interval);
}

Keepalive::Decision Keepalive::decide(Clock::time_point now, size_t open_calls) {
  if (ping_outstanding_) {
    const auto deadline = ping_sent_ + limits_.timeout;
    if (now >= deadline) return {Action::dead, std::nullopt};
    return {Action::none, deadline};
  }
  // Idle connections are never pinged: the next call asks again.
  if (open_calls == 0) return {};
  const std::optional<Clock::time_point> allowed = next_ping_allowed();
  if (!allowed) return {};
  if (now < *allowed) return {Action::none, *allowed};
  ping_outstanding_ = true;
  ping_sent_ = now;
  ++pings_since_data_;
  call_since_ping_ = false;
  return {Action::ping, now + limits_.timeout};
}

}  // namespace veldra::store::h2
