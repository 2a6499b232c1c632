#pragma once
#include <sys/time.h>

#include <chrono>

namespace veldra::event_loop {

// libevent's form of a delay. A delay already past (negative) is due at once rather than being
// handed to libevent as a negative time, which it refuses.
timeval to_timeval(std::chrono::milliseconds ms);

}  // namespace veldra::event_loop
