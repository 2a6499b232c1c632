#pragma once
// The service's connection to the store as start-up, the handlers and /readyz see it: a
// transport for store calls, whether it is up, and, for the service's own HTTP/2 link, the loops
// a call enters. STORE_CLIENT chooses the implementation: `h2` (the default, the service's own
// link) or `grpc` (gRPC C++'s client, kept as the reference).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/status_or.h"
#include "settings/settings.h"
#include "store/h2/link.h"
#include "store/transport.h"
#include "text/trust_store.h"
#include "text/urls.h"

namespace veldra {

class StoreLink {
 public:
  virtual ~StoreLink() = default;
  virtual store::StoreTransport& transport() = 0;
  // OK when the link can carry calls, waiting up to `bound` for a connection; otherwise
  // UNAVAILABLE with one line saying why not.
  virtual grpc::Status readiness(std::chrono::milliseconds bound) = 0;
  // The service's own link, whose loops a call enters; null for the reference client.
  virtual store::h2::Link* own_link() { return nullptr; }
};

struct StoreConnectTimes {
  // One connection attempt: TCP, TLS and the HTTP/2 handshake up to the store's first SETTINGS.
  std::chrono::milliseconds connect_timeout{20000};
  // After a failed attempt the next starts this soon, backing off up to the maximum.
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{1000};
  // A connection with calls waiting and nothing read for this long is asked for a PING; without
  // its ACK within ping_timeout it is taken for dead.
  std::chrono::milliseconds ping_after_silence{10000};
  std::chrono::milliseconds ping_timeout{10000};
};

// Builds the link, on `loops` event loops, and waits for its first connection to the store
// (bounded). UNAVAILABLE with the cause when it does not connect (the caller logs that); any other
// failure means the link could not even be built.
StatusOr<std::unique_ptr<StoreLink>> connect_store(StoreClientKind kind, const StoreEndpoint& endpoint,
                                                   const TrustStore& roots, const StoreConnectTimes& times,
                                                   size_t loops);

// The store's Noop, once, waiting at most `bound`.
grpc::Status probe_store(store::StoreTransport& transport, std::chrono::milliseconds bound);

}  // namespace veldra
