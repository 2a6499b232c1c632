#pragma once
// SIGTERM and SIGINT as a request to stop gracefully. Unless `watch` is called they keep their
// default action and end the process at once.
#include <functional>

namespace veldra::stop_signals {

// From now on the first SIGTERM or SIGINT calls `on_stop` (on a thread of its own, once); a
// second one ends the process at once, as the signal's default action does. Call once.
void watch(std::function<void(int signal)> on_stop);

}  // namespace veldra::stop_signals
