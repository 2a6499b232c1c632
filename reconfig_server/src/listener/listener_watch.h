#pragma once
// gRPC 1.51 stops watching a listening socket for good when accept4 fails with anything but a
// transient error (for example EMFILE, out of file descriptors): the process lives on, and
// every new connection waits in the backlog until it times out. The library says so only in
// its log ("Failed accept4: <reason>"). This watch reads the library's records for that line,
// so that serving can end and a supervisor can start the service again.
#include <optional>
#include <string>
#include <string_view>

namespace veldra::listener_watch {

// The reason, when `message` is the library's record of a listener it gave up on.
std::optional<std::string> abandoned_listener_reason(std::string_view message);

// Routes the gRPC library's records through the watch (see logging::set_library_hook).
void install();

// Blocks until the library has given up on a listener, returning the reason, or until
// `stop_waiting` is called, returning nothing.
std::optional<std::string> wait_until_abandoned();
void stop_waiting();

// The service's own server gave up on its listening socket for `reason`: wait_until_abandoned
// returns it, as for the library's record.
void report_abandoned(std::string reason);

}  // namespace veldra::listener_watch
