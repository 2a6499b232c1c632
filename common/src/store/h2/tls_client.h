#pragma once
// TLS towards an https store: the shared client context (tls/client.h) with ALPN h2, and the
// words for a failed handshake on a TLS bufferevent.
#include <event2/bufferevent.h>

#include <string>

#include "runtime/status_or.h"
#include "text/openssl_ptr.h"
#include "text/trust_store.h"

namespace veldra::store::h2 {

StatusOr<openssl::SslContextPtr> make_tls_context(const TrustStore& roots);

// A TLS connection to `host` (a name, checked and sent by SNI, or an IP literal, checked).
openssl::SslPtr new_tls_connection(SSL_CTX* context, const std::string& host);

// Why the attempt on a TLS bufferevent failed; empty when it failed below TLS (the TCP
// connection itself).
std::string tls_failure(bufferevent* bev, const std::string& host);

}  // namespace veldra::store::h2
