/*
 * Thin layer over the shared TLS client: the context built here carries the ALPN offer to
 * connections made from it, and libevent's stored errors explain failures.
 */
#include "store/h2/tls_client.h"

#include <event2/bufferevent_ssl.h>

#include "tls/client.h"

namespace veldra::store::h2 {

StatusOr<openssl::SslContextPtr> make_tls_context(const TrustStore& roots) {
  auto context = tls::make_client_context(roots);
  if (!context.ok()) return context;
  // ALPN wire format: each name follows its length byte, so 2 precedes "h2".
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context->get(), alpn, sizeof alpn);
  return context;
}

openssl::SslPtr new_tls_connection(SSL_CTX* context, const std::string& host) {
  return tls::new_client_connection(context, host);
}

std::string tls_failure(bufferevent* bev, const std::string& host) {
  // Each call of the lambda takes one error off the bufferevent's queue, 0 once empty.
  return tls::handshake_failure(
      bufferevent_openssl_get_ssl(bev), [bev] { return bufferevent_get_openssl_error(bev); }, host);
}

}  // namespace veldra::store::h2
