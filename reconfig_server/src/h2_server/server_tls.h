#pragma once
// TLS on the service's own server, through OpenSSL: the listener's context made from a set of
// files that passed the checks (listener/listener_tls.h), and the watch that swaps in a context
// made from a new set for the connections that follow. A connection keeps the context it was
// accepted with (OpenSSL counts its references), so rotating never touches one already open.
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "listener/listener_tls.h"
#include "listener/tls_watch_thread.h"
#include "runtime/status_or.h"
#include "settings/settings.h"

namespace veldra::h2_server {

using SslContext = std::shared_ptr<SSL_CTX>;

// TLS 1.2 or later; ALPN selects "h2", and a client that offers ALPN without it is refused with
// the no_application_protocol alert (one that offers none is served); with a client CA, a client
// must present a certificate that chains to it. The error says what OpenSSL refused.
StatusOr<SslContext> make_server_context(const TlsMaterial& material);

class ServerTls {
 public:
  // Makes the first context from `loaded` (what `files` held) and starts watching the files.
  static StatusOr<std::unique_ptr<ServerTls>> create(TlsFiles files, const TlsMaterial& loaded,
                                                     std::chrono::milliseconds look_every = TLS_FILES_LOOK_EVERY,
                                                     TlsWatchThread::Report report = TlsWatchThread::log_report);
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  ~ServerTls() = default;

  // The context for a connection accepted now; any thread.
  SslContext context() const;

 private:
  explicit ServerTls(SslContext first) : current_(std::move(first)) {}
  // On the watch thread: a new context, swapped in, or why none could be made.
  std::string adopt(const TlsMaterial& material);

  mutable std::mutex mutex_;  // read once per accepted connection: no contention worth an atomic
  SslContext current_;
  std::unique_ptr<TlsWatchThread> watch_;  // last: stopped before the rest goes
};

}  // namespace veldra::h2_server
