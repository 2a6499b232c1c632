#include "h2_server/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string_view>
#include <utility>

#include "text/openssl_ptr.h"
#include "tls/client.h"

namespace veldra::h2_server {
namespace {

using openssl::BioPtr;
using openssl::CertPtr;
using openssl::KeyPtr;

// HTTP/2 over TLS 1.2 allows only ephemeral key exchange with AEAD ciphers (RFC 9113, 9.2.2);
// TLS 1.3's suites all qualify.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sessions resumed under mutual TLS must carry this context; any fixed value serves.
constexpr std::string_view SESSION_ID_CONTEXT = "veldra-reconfig";

grpc::Status refused(const std::string& what) {
  std::string reason = tls::first_reason([] { return ERR_get_error(); });
  ERR_clear_error();
  return {grpc::StatusCode::INVALID_ARGUMENT, what + (reason.empty() ? "" : ": " + reason)};
}

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

int no_password(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

// "h2" when the client offers it; a client that offers only other protocols gets the
// no_application_protocol alert (OpenSSL sends it for ALERT_FATAL from this callback).
int select_h2(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
              unsigned int offered_length, void* /*arg*/) {
  for (unsigned int at = 0; at < offered_length;) {
    const unsigned int length = offered[at];
    if (at + 1 + length > offered_length) break;
    if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), length) == "h2") {
      *out = offered + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

grpc::Status use_chain(SSL_CTX* context, const std::string& chain_pem) {
  BioPtr bio = memory_bio(chain_pem);
  CertPtr leaf{PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)};
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) return refused("the certificate is refused");
  while (CertPtr intermediate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(context, intermediate.get()) != 1) return refused("an intermediate is refused");
    (void)intermediate.release();  // the context owns it now
  }
  ERR_clear_error();  // the end of the text
  return grpc::Status::OK;
}

grpc::Status use_key(SSL_CTX* context, const std::string& key_pem) {
  BioPtr bio = memory_bio(key_pem);
  const KeyPtr key{PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr)};
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1) return refused("the private key is refused");
  if (SSL_CTX_check_private_key(context) != 1) return refused("the private key does not match the certificate");
  return grpc::Status::OK;
}

grpc::Status require_client_certificates(SSL_CTX* context, const std::string& ca_pem) {
  BioPtr bio = memory_bio(ca_pem);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int authorities = 0;
  while (CertPtr authority{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The store and the list of names sent to the client each keep a reference of their own.
    if (X509_STORE_add_cert(store, authority.get()) != 1 || SSL_CTX_add_client_CA(context, authority.get()) != 1) {
      return refused("the client CA is refused");
    }
    ++authorities;
  }
  ERR_clear_error();
  if (authorities == 0) return refused("the client CA holds no certificate");
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return grpc::Status::OK;
}

}  // namespace

StatusOr<SslContext> make_server_context(const TlsMaterial& material) {
  ERR_clear_error();
  SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return refused("cannot make a TLS context");
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) {
    return refused("cannot set the TLS versions and ciphers");
  }
  // No renegotiation: a client could make the server do handshakes without end on one connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // The connection writes what the session produced from wherever it is held, and only part of it
  // when the socket is full; an idle connection gives its buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(SESSION_ID_CONTEXT.data()),
                                 static_cast<unsigned int>(SESSION_ID_CONTEXT.size()));
  SSL_CTX_set_alpn_select_cb(ctx, select_h2, nullptr);
  if (grpc::Status used = use_chain(ctx, material.certificate_chain); !used.ok()) return used;
  if (grpc::Status used = use_key(ctx, material.private_key); !used.ok()) return used;
  if (!material.client_ca.empty()) {
    if (grpc::Status used = require_client_certificates(ctx, material.client_ca); !used.ok()) return used;
  }
  return context;
}

StatusOr<std::unique_ptr<ServerTls>> ServerTls::create(TlsFiles files, const TlsMaterial& loaded,
                                                       std::chrono::milliseconds look_every,
                                                       TlsWatchThread::Report report) {
  auto first = make_server_context(loaded);
  if (!first.ok()) return first.status();
  std::unique_ptr<ServerTls> tls(new ServerTls(std::move(*first)));
  auto adopt = [self = tls.get()](const TlsMaterial& material) { return self->adopt(material); };
  tls->watch_ =
      std::make_unique<TlsWatchThread>(std::move(files), loaded, std::move(adopt), look_every, std::move(report));
  return tls;
}

SslContext ServerTls::context() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::string ServerTls::adopt(const TlsMaterial& material) {
  auto next = make_server_context(material);
  if (!next.ok()) return next.status().error_message();
  std::lock_guard lock(mutex_);
  current_ = std::move(*next);  // the old one lives on in the connections that use it
  return {};
}

}  // namespace veldra::h2_server
