#pragma once
// TLS for tests: certificates made on the spot (a CA and server certificates it signs), files to
// hand them to a process, and a TLS server that negotiates no application protocol.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace veldra::test_support {

struct CertifiedKey {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed certificate authority named `common_name`.
CertifiedKey make_certificate_authority(const std::string& common_name);
// An intermediate certificate authority named `common_name`, signed by `issuer`.
CertifiedKey make_intermediate_authority(const CertifiedKey& issuer, const std::string& common_name);
// A server certificate signed by `ca`, valid for `subject_alt_names` (OpenSSL's form, such as
// "DNS:localhost,IP:127.0.0.1"). Throws std::runtime_error if OpenSSL refuses.
CertifiedKey make_server_certificate(const CertifiedKey& ca, const std::string& subject_alt_names);
// A client certificate (extended key usage clientAuth) named `common_name`, signed by `ca`.
CertifiedKey make_client_certificate(const CertifiedKey& ca, const std::string& common_name);

// What a TLS client saw of a handshake with 127.0.0.1:port.
struct TlsHandshake {
  bool completed = false;
  std::string error;                   // OpenSSL's reason when it did not complete
  std::string protocol;                // ALPN protocol the server selected; empty: none
  std::string version;                 // e.g. "TLSv1.3"
  std::vector<std::string> chain_pem;  // the certificates the server sent, its own first
};

struct TlsHandshakeOptions {
  const CertifiedKey* client = nullptr;    // the certificate to present, if any
  bool offer_h2 = true;                    // offer ALPN "h2"
  std::vector<std::string> offer_instead;  // when given, these ALPN protocols rather than "h2"
  int min_version = 0;                     // e.g. TLS1_VERSION; 0: the library's lowest
  int max_version = 0;                     // e.g. TLS1_1_VERSION; 0: the library's highest
};

// One TLS handshake (the server's certificate is not verified, so that what it sends can be
// seen), bounded by `bound`; the connection is then closed.
TlsHandshake tls_handshake(uint16_t port, const TlsHandshakeOptions& options = {}, int bound_ms = 5000);

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes `contents` to `name` in the directory and returns the file's path.
  std::string write(const std::string& name, const std::string& contents) const;
  // Replaces `name` with `contents` at once (written beside it, then renamed over it), as tools
  // that rotate certificates do; returns the file's path.
  std::string replace(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// A TLS server on 127.0.0.1 (system-chosen port) that completes handshakes without selecting any
// ALPN protocol. Without `forward_to` it reads until the peer closes, one connection at a time;
// with it, each connection's plain bytes are relayed both ways to 127.0.0.1:forward_to (a store
// behind TLS that names no protocol), each connection on a thread of its own. Stopped when the
// object goes away.
class TlsServerWithoutAlpn {
 public:
  explicit TlsServerWithoutAlpn(const CertifiedKey& identity, uint16_t forward_to = 0);
  ~TlsServerWithoutAlpn();
  TlsServerWithoutAlpn(const TlsServerWithoutAlpn&) = delete;
  TlsServerWithoutAlpn& operator=(const TlsServerWithoutAlpn&) = delete;
  uint16_t port() const { return port_; }
  // Handshakes completed so far.
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve();
  void relay(int fd);

  uint16_t forward_to_ = 0;
  std::vector<std::thread> relays_;
  void* context_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace veldra::test_support
