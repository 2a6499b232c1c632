/*
 * Issues short-lived certificates, probes a TLS port as a client, keeps files in a temporary
 * directory, and runs a small TLS server. Certificates and keys pass between these functions as
 * PEM text, so each signing call parses its issuer again. The server's constructor binds a port
 * and starts an accept thread, which either drains a connection itself or gives it to a relay
 * thread. Its destructor signals through a pipe and joins the accept thread and then the relays,
 * before closing the shared descriptors and freeing the TLS context.
 */
#include "tls/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "text/openssl_ptr.h"

namespace veldra::test_support {
namespace {

using openssl::BioPtr;
using openssl::CertPtr;
using openssl::KeyPtr;

// Takes the oldest entry off this thread's OpenSSL error queue, so the message names the first
// error still queued, which is not necessarily the last call's.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

// `write` is a plain function pointer, so the lambdas passed in must capture nothing; the object
// reaches them through the void pointer.
std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!write(bio.get(), object)) fail("cannot encode PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text has to be copied out before `bio` is
  // destroyed.
  return std::string(data, static_cast<size_t>(size));
}

std::string certificate_pem(X509* cert) {
  return pem_of([](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)); }, cert);
}

std::string key_pem(EVP_PKEY* key) {
  return pem_of(
      [](BIO* bio, void* k) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
}

KeyPtr read_key(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("cannot read key");
  return key;
}

// Reads only the first certificate in the text; any that follow it are ignored.
CertPtr read_certificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("cannot read certificate");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates an extension may draw on: a value of "hash" is
  // computed from the public key of `cert`, so that key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr || !X509_add_ext(cert, extension, -1)) fail("cannot add extension " + value);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

enum class Role { authority, server, client };

// A certificate for a new key, named `common_name`, signed by `issuer_key` (itself when null).
CertifiedKey issue(const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, Role role,
                   const std::string& subject_alt_names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  CertPtr cert(X509_new());
  // Shared by all certificates made in this process, and atomic so that concurrent callers get
  // different serial numbers. Numbering starts at 1 again in each process.
  static std::atomic<long> serial{1};
  // The encoded value 2 means X.509 version 3, the version that allows the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
  // the certificate; it ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate names itself as issuer and, further down, is signed with its
  // own key, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (role == Role::authority) {
    // Both extensions are critical: a verifier must see CA:TRUE and keyCertSign before it accepts
    // certificates signed by this one.
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Limits the certificate to one side of a connection, so a verifier that checks purpose
    // refuses a client certificate offered by a server, and the reverse.
    add_extension(cert.get(), signer, NID_ext_key_usage, role == Role::server ? "serverAuth" : "clientAuth");
    if (!subject_alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  if (!X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256())) fail("cannot sign");
  return {certificate_pem(cert.get()), key_pem(key.get())};
}

}  // namespace

CertifiedKey make_certificate_authority(const std::string& common_name) {
  return issue(common_name, nullptr, nullptr, Role::authority, "");
}

// The result holds only the intermediate's own certificate. A caller that needs the chain must add
// the issuer's certificate itself.
CertifiedKey make_intermediate_authority(const CertifiedKey& issuer, const std::string& common_name) {
  CertPtr issuer_cert = read_certificate(issuer.certificate_pem);
  KeyPtr issuer_key = read_key(issuer.private_key_pem);
  return issue(common_name, issuer_cert.get(), issuer_key.get(), Role::authority, "");
}

CertifiedKey make_server_certificate(const CertifiedKey& ca, const std::string& subject_alt_names) {
  CertPtr ca_cert = read_certificate(ca.certificate_pem);
  KeyPtr ca_key = read_key(ca.private_key_pem);
  // The common name is fixed; the names a client should match come from `subject_alt_names`.
  return issue("test server", ca_cert.get(), ca_key.get(), Role::server, subject_alt_names);
}

CertifiedKey make_client_certificate(const CertifiedKey& ca, const std::string& common_name) {
  CertPtr ca_cert = read_certificate(ca.certificate_pem);
  KeyPtr ca_key = read_key(ca.private_key_pem);
  return issue(common_name, ca_cert.get(), ca_key.get(), Role::client, "");
}

// Setup problems in OpenSSL throw, while a failed connection or handshake is returned with
// `completed` false and `error` filled in.
TlsHandshake tls_handshake(uint16_t port, const TlsHandshakeOptions& options, int bound_ms) {
  TlsHandshake seen;
  openssl::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) fail("cannot make a TLS context");
  // Level 0 lets the client offer the old versions a test asks for, so that only the server decides.
  SSL_CTX_set_security_level(context.get(), 0);
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(context.get(), options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(context.get(), options.max_version);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  if (options.client != nullptr) {
    CertPtr cert = read_certificate(options.client->certificate_pem);
    KeyPtr key = read_key(options.client->private_key_pem);
    // The context takes its own references to both objects, so `cert` and `key` may be released at
    // the end of this block.
    if (!SSL_CTX_use_certificate(context.get(), cert.get()) || !SSL_CTX_use_PrivateKey(context.get(), key.get())) {
      fail("cannot load the client identity");
    }
  }
  static const unsigned char h2[] = {2, 'h', '2'};
  if (!options.offer_instead.empty()) {
    std::string offered;
    // ALPN's wire form is one length byte before each name: "h2" and "http/1.1" become 2, "h2", 8,
    // "http/1.1", 12 bytes in all.
    for (const std::string& protocol : options.offer_instead) offered += static_cast<char>(protocol.size()) + protocol;
    SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const unsigned char*>(offered.data()),
                            static_cast<unsigned int>(offered.size()));
  } else if (options.offer_h2) {
    SSL_CTX_set_alpn_protos(context.get(), h2, sizeof h2);
  }

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500,000 us. The limit
  // applies to each wait on the socket, and zero would mean no limit.
  timeval timeout{bound_ms / 1000, static_cast<suseconds_t>(bound_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    seen.error = "connection refused";
    return seen;
  }
  openssl::SslPtr ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  // Empties the error queue so that the reason read after a failure belongs to this handshake.
  ERR_clear_error();
  // Under TLS 1.3 the client can finish before the server has checked the client certificate, so
  // success here does not prove that the server accepted it.
  if (SSL_connect(ssl.get()) == 1) {
    seen.completed = true;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &protocol, &length);
    // When no protocol was selected, `length` stays 0 and the string stays empty.
    seen.protocol.assign(reinterpret_cast<const char*>(protocol), length);
    seen.version = SSL_get_version(ssl.get());
    // On the client side this chain includes the server's own certificate. It belongs to `ssl` and
    // must not be freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      seen.chain_pem.push_back(certificate_pem(sk_X509_value(chain, i)));
    }
    // Sends the closing alert once and does not wait for the peer's.
    SSL_shutdown(ssl.get());
  } else {
    // Null when nothing was queued, for example after a receive timeout, hence the fallback text.
    const char* reason = ERR_reason_error_string(ERR_get_error());
    seen.error = reason != nullptr ? reason : "handshake failed";
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with the caller, so the session is freed first and the socket
  // is closed separately.
  ssl.reset();
  close(fd);
  return seen;
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so afterwards `pattern` holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "veldra-tls.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload taking an error code reports failure without a filesystem exception, which must
  // not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string path = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the contents are
  // written out before the path is returned.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string TempDir::replace(const std::string& name, const std::string& contents) const {
  std::string path = path_ + "/" + name;
  // The new file lies in the same directory so that the rename stays within one filesystem and is
  // atomic: a reader opens either the old contents or the new. `name` must be a plain file name,
  // as the dot goes in front of it.
  const std::string beside = path_ + "/." + name + ".new";
  std::ofstream(beside, std::ios::binary) << contents;
  std::filesystem::rename(beside, path);
  return path;
}

TlsServerWithoutAlpn::TlsServerWithoutAlpn(const CertifiedKey& identity, uint16_t forward_to)
    : forward_to_(forward_to) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  CertPtr cert = read_certificate(identity.certificate_pem);
  KeyPtr key = read_key(identity.private_key_pem);
  if (!SSL_CTX_use_certificate(context, cert.get()) || !SSL_CTX_use_PrivateKey(context, key.get())) {
    fail("cannot load the server identity");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is zero, so the system picks a free one, and getsockname then writes the
  // chosen port back into `address`.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(stop_pipe_) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the context, the listening socket and the stop pipe set
  // up above.
  thread_ = std::thread([this] { serve(); });
}

TlsServerWithoutAlpn::~TlsServerWithoutAlpn() {
  // The byte is never read, so the pipe stays readable and this single write wakes the accept loop
  // and every relay.
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  // The accept thread alone adds to `relays_`, so it must end before the vector is walked.
  if (thread_.joinable()) thread_.join();
  for (std::thread& relay : relays_) relay.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsServerWithoutAlpn::serve() {
  // A peer that has gone makes OpenSSL's writes fail with EPIPE instead of signalling the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Threads inherit the signal mask of the thread that creates them, so the relays started below
  // also have SIGPIPE blocked.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The stop pipe is checked before accepting, so a pending connection does not delay shutdown.
    if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (forward_to_ != 0) {
      // The relay owns `fd` from here and closes it. Finished threads stay in the vector until the
      // destructor joins them.
      relays_.emplace_back([this, fd] { relay(fd); });
      continue;
    }
    // Bounded: a peer that neither talks nor closes is given up after a few seconds.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      char buffer[4096];
      // Discards whatever arrives until the peer closes, an error occurs or the timeout expires.
      // The stop pipe is not watched meanwhile, so a silent peer can hold up the destructor for
      // that long.
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
      }
    }
    SSL_free(ssl);
    close(fd);
  }
}

// One thread carries both directions, so the SSL object is never used by two threads at once.
void TlsServerWithoutAlpn::relay(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  const int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(forward_to_);
  // The backend is contacted only after the TLS handshake succeeds, and the counter rises only
  // when both steps have worked.
  if (SSL_accept(ssl) == 1 && connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ++handshakes_;
    // 16384 bytes is the largest plaintext of one TLS record, so one read can take a whole record.
    char buffer[16384];
    for (;;) {
      // Bytes OpenSSL has already decrypted do not show on the socket: relay them before polling.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 || fds[2].revents != 0) break;
        if (fds[1].revents != 0) {
          const ssize_t got = read(backend, buffer, sizeof buffer);
          // A closed or failed backend ends the relay, which closes the client's connection too.
          if (got <= 0 || SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) break;
        }
        // With nothing from the client, go back to waiting; SSL_read would block here and hold up
        // bytes from the backend.
        if (fds[0].revents == 0) continue;
      }
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      // The socket is blocking, so a short write is treated as a broken connection rather than
      // retried.
      if (write(backend, buffer, static_cast<size_t>(got)) != got) break;
    }
  }
  SSL_free(ssl);
  close(backend);
  close(fd);
}

}  // namespace veldra::test_support
