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
// A server certificate signed by `ca`, valid for `subject_alt_names` (OpenSSL's form, such as
// "DNS:localhost,IP:127.0.0.1"). Throws std::runtime_error if OpenSSL refuses.
CertifiedKey make_server_certificate(const CertifiedKey& ca, const std::string& subject_alt_names);

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes `contents` to `name` in the directory and returns the file's path.
  std::string write(const std::string& name, const std::string& contents) const;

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
