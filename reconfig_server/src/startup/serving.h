#pragma once
// The gRPC server the service answers on, whichever it is: the service's own (SERVER_IMPL=own,
// the default) or gRPC C++'s, kept as the reference. Start-up starts one, then stops it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "listener/listener_tls.h"
#include "runtime/status_or.h"
#include "settings/settings.h"
#include "v1/server.h"

namespace veldra::startup {

class Serving {
 public:
  virtual ~Serving() = default;
  virtual size_t calls_holding_a_turn() const = 0;
  virtual size_t calls_waiting() const = 0;
  virtual v1::CallTally tally() const = 0;
  // No new calls (GOAWAY); the calls in progress and waiting may finish until `grace` has passed,
  // then the rest are cut: their store calls are cancelled and they answer CANCELLED, with a
  // little time for those answers to leave before the connections close. True once every call's
  // coroutine has ended; false when some have not within a bound.
  virtual bool stop(std::chrono::seconds grace) = 0;
};

// Binds `address` ("host:port", already logged) and serves the service object. `tls` holds the
// contents of settings.tls, checked. Serving ends when the listener gives up
// (listener_watch::wait_until_abandoned) or the process is told to stop.
StatusOr<std::unique_ptr<Serving>> start_serving(const Settings& settings, const std::string& address,
                                                 std::shared_ptr<const v1::DeviceReconfigGrpcServerV1> service,
                                                 std::optional<TlsMaterial> tls);

}  // namespace veldra::startup
