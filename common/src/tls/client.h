#pragma once
// TLS towards a server the service connects to (the store over https, Redis over rediss): a
// context that verifies the peer against the trust anchors with TLS 1.2 or later, each
// connection's name check and SNI, and the words for a failed handshake.
#include <functional>
#include <string>

#include "runtime/status_or.h"
#include "text/openssl_ptr.h"
#include "text/trust_store.h"

namespace veldra::tls {

// The anchors are parsed once, here; every connection made from the context shares them.
StatusOr<openssl::SslContextPtr> make_client_context(const TrustStore& roots);

// A connection to `host`: a name is checked against the certificate and sent by SNI, an IP
// literal is checked.
openssl::SslPtr new_client_connection(SSL_CTX* context, const std::string& host);

// The first reason in the errors `next_error` hands out (OpenSSL's codes, 0 at the end; all
// are taken); empty when there is none.
std::string first_reason(const std::function<unsigned long()>& next_error);

// Why the handshake of `ssl` failed, from its verification result and the errors `next_error`
// hands out; empty when nothing TLS went wrong (the connection itself failed).
std::string handshake_failure(SSL* ssl, const std::function<unsigned long()>& next_error, const std::string& host);

}  // namespace veldra::tls
