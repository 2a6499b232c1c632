#pragma once
// TLS towards a rediss:// Redis. One context for the service's notices: the server verified
// against the trust store for the URL's host, TLS 1.2 or later, the service's own certificate
// presented when REDIS_TLS_CERT_FILE and REDIS_TLS_KEY_FILE name one. A notice is one connection,
// so the last session Redis gave is kept and offered on the next connection: a resumed handshake
// skips the certificate exchange and its signatures.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "listener/listener_tls.h"
#include "runtime/status_or.h"
#include "text/openssl_ptr.h"
#include "text/trust_store.h"

namespace veldra {

class RedisTls {
 public:
  // `client`: the certificate chain and key to present, already checked (load_tls_files).
  static StatusOr<std::shared_ptr<RedisTls>> make(const TrustStore& roots, const std::optional<TlsMaterial>& client);
  RedisTls(const RedisTls&) = delete;
  RedisTls& operator=(const RedisTls&) = delete;

  // A connection to `host` that offers the last session kept. From any notice loop's thread: the
  // loops share the context and the kept session.
  openssl::SslPtr connect(const std::string& host);
  // After a completed handshake.
  void handshake_done(SSL* ssl);

  // Completed handshakes, and those that resumed a kept session.
  uint64_t handshakes() const { return handshakes_.load(std::memory_order_relaxed); }
  uint64_t resumed() const { return resumed_.load(std::memory_order_relaxed); }

 private:
  RedisTls() = default;
  static int keep_session(SSL* ssl, SSL_SESSION* session);

  openssl::SslContextPtr context_;
  std::mutex session_mutex_;  // held only to swap or take a reference to the kept session
  openssl::SessionPtr last_session_;
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> resumed_{0};
};

// Whether Redis asked this connection for a client certificate while the service has none: with
// TLS 1.3 Redis then refuses it after our side of the handshake is done, by an alert that a reset
// may destroy before it is read, so the connection's failure is told by this instead.
bool asked_for_a_missing_certificate(SSL* ssl);
inline constexpr const char* MISSING_CLIENT_CERTIFICATE =
    "TLS handshake failed: Redis asked for a client certificate and none is configured (REDIS_TLS_CERT_FILE, "
    "REDIS_TLS_KEY_FILE)";

// Whether the OpenSSL error `code` is an alert by which the server refused the certificate the
// service presented (or asked for one it did not present).
bool refuses_our_certificate(unsigned long code);

}  // namespace veldra
