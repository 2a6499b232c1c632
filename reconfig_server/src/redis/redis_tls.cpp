#include "redis/redis_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tls/client.h"

namespace veldra {
namespace {

grpc::Status failed(const std::string& what) {
  ERR_clear_error();
  return {grpc::StatusCode::INTERNAL, what};
}

// The chain's first certificate is the service's own; the others are sent with it.
grpc::Status use_client_certificate(SSL_CTX* context, const TlsMaterial& client) {
  openssl::BioPtr chain(
      BIO_new_mem_buf(client.certificate_chain.data(), static_cast<int>(client.certificate_chain.size())));
  openssl::CertPtr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1)
    return failed("cannot use the Redis client certificate");
  while (openssl::CertPtr next{PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(context, next.get()) != 1)
      return failed("cannot use the Redis client certificate chain");
  }
  openssl::BioPtr key_text(BIO_new_mem_buf(client.private_key.data(), static_cast<int>(client.private_key.size())));
  const openssl::KeyPtr key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return failed("cannot use the Redis client key");
  }
  ERR_clear_error();  // the end of the chain's PEM text reads as an error
  return grpc::Status::OK;
}

// Where a connection keeps whether it was asked for a certificate it does not have.
int asked_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by OpenSSL only when the server asks for a certificate and none is set: none is sent.
int asked_without_certificate(SSL* ssl, X509**, EVP_PKEY**) {
  static int asked = 1;
  SSL_set_ex_data(ssl, asked_index(), &asked);
  return 0;
}

}  // namespace

bool asked_for_a_missing_certificate(SSL* ssl) {
  return ssl != nullptr && SSL_get_ex_data(ssl, asked_index()) != nullptr;
}

StatusOr<std::shared_ptr<RedisTls>> RedisTls::make(const TrustStore& roots, const std::optional<TlsMaterial>& client) {
  auto context = tls::make_client_context(roots);
  if (!context.ok()) return context.status();
  std::shared_ptr<RedisTls> made(new RedisTls());
  made->context_ = std::move(*context);
  SSL_CTX* ctx = made->context_.get();
  if (client) {
    if (grpc::Status used = use_client_certificate(ctx, *client); !used.ok()) return used;
  } else {
    SSL_CTX_set_client_cert_cb(ctx, asked_without_certificate);
  }
  // A peer that ends the connection without close_notify ends it like a plain close.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Sessions are handed to keep_session as they come (with TLS 1.3, after the handshake); none is
  // kept in OpenSSL's own cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keep_session);
  SSL_CTX_set_app_data(ctx, made.get());
  return made;
}

openssl::SslPtr RedisTls::connect(const std::string& host) {
  openssl::SslPtr ssl = tls::new_client_connection(context_.get(), host);
  if (!ssl) return ssl;
  const std::lock_guard lock(session_mutex_);
  if (last_session_) SSL_set_session(ssl.get(), last_session_.get());  // takes a reference of its own
  return ssl;
}

void RedisTls::handshake_done(SSL* ssl) {
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  if (SSL_session_reused(ssl) == 1) resumed_.fetch_add(1, std::memory_order_relaxed);
}

int RedisTls::keep_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<RedisTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  openssl::SessionPtr kept(session);  // 1: the reference is ours now
  {
    const std::lock_guard lock(self->session_mutex_);
    self->last_session_.swap(kept);
  }  // the one replaced is freed outside the lock
  return 1;
}

bool refuses_our_certificate(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

}  // namespace veldra
