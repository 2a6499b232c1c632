/*
 * Builds the client side of a TLS connection and turns a failed handshake into one line of text.
 * The context carries the trust anchors and the demand for a verified peer, and a connection made
 * from it adds the check for its own host. OpenSSL collects errors in a queue, so building the
 * context ends by clearing it. The failure functions take codes from the source they are given
 * until it returns 0 or 16 have been read.
 */
#include "tls/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace veldra::tls {

namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  // The buffer fits both forms, as inet_pton writes 4 bytes for IPv4 and 16 for IPv6; it returns 1
  // only when the whole text is an address.
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Bounds the walk of an error queue that should hold a handful of entries.
constexpr int MAX_ERRORS_READ = 16;

}  // namespace

StatusOr<openssl::SslContextPtr> make_client_context(const TrustStore& roots) {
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
  return context;
}

openssl::SslPtr new_client_connection(SSL_CTX* context, const std::string& host) {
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

std::string first_reason(const std::function<unsigned long()>& next_error) {
  std::string reason;
  for (int i = 0; i < MAX_ERRORS_READ; ++i) {
    const unsigned long code = next_error();
    if (code == 0) break;
    // Goes on taking codes once a reason is found, so that the later ones are not left for the
    // next reader of the same source.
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
  return reason;
}

std::string handshake_failure(SSL* ssl, const std::function<unsigned long()>& next_error, const std::string& host) {
  const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    for (int i = 0; i < MAX_ERRORS_READ && next_error() != 0; ++i) {
    }
    return "TLS handshake failed: Peer name " + host + " is not in peer certificate";
  }
  // Read before `verify` is looked at, so the codes are taken even when the verification result
  // supplies the words.
  const std::string reason = first_reason(next_error);
  if (verify != X509_V_OK) {
    return "TLS handshake failed: certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  }
  if (!reason.empty()) return "TLS handshake failed: " + reason;
  return {};
}

}  // namespace veldra::tls
