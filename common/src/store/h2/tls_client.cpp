#include "store/h2/tls_client.h"

#include <arpa/inet.h>
#include <event2/bufferevent_ssl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace veldra::store::h2 {

namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

StatusOr<openssl::SslContextPtr> make_tls_context(const TrustStore& roots) {
  openssl::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return grpc::Status(grpc::StatusCode::INTERNAL, "cannot create the TLS context");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  openssl::BioPtr pem(BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size())));
  // A bundle may hold entries OpenSSL cannot use; those are skipped, as the system's loader does.
  for (int i = 0; pem && i < 100000; ++i) {
    openssl::CertPtr certificate(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context.get(), alpn, sizeof alpn);
  return context;
}

openssl::SslPtr new_tls_connection(SSL_CTX* context, const std::string& host) {
  openssl::SslPtr ssl(SSL_new(context));
  if (!ssl) return ssl;
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  return ssl;
}

std::string tls_failure(bufferevent* bev, const std::string& host) {
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    for (int i = 0; i < 16 && bufferevent_get_openssl_error(bev) != 0; ++i) {
    }
    return "TLS handshake failed: Peer name " + host + " is not in peer certificate";
  }
  std::string reason;
  for (int i = 0; i < 16; ++i) {
    const unsigned long code = bufferevent_get_openssl_error(bev);
    if (code == 0) break;
    if (!reason.empty()) continue;
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) {
      reason = text;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      reason = buffer;
    }
  }
  if (verify != X509_V_OK) {
    return "TLS handshake failed: certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  }
  if (!reason.empty()) return "TLS handshake failed: " + reason;
  return {};
}

}  // namespace veldra::store::h2
