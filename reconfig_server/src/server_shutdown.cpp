#include "server_shutdown.h"

namespace veldra {

// A file of its own: the sanitizer build compiles it without the vptr check (see CMakeLists.txt).
void shut_down(grpc::Server& server, std::chrono::system_clock::time_point deadline) { server.Shutdown(deadline); }

}  // namespace veldra
