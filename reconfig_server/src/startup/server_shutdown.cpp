#include "startup/server_shutdown.h"

namespace veldra {

// A file of its own: the sanitizer build compiles it without the vptr check (see CMakeLists.txt).
// The thread is made here too: when serving ends because the process ran out of descriptors, the
// check's own probe of the thread's state object needs a descriptor (a pipe) and, finding none,
// reports a valid object as having an invalid vptr.
std::thread shut_down_in_background(grpc::Server& server, std::chrono::system_clock::time_point deadline) {
  return std::thread([&server, deadline] { server.Shutdown(deadline); });
}

}  // namespace veldra
