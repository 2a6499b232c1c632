#pragma once
// A real redis-server for a test: on 127.0.0.1 at a free port, nothing persisted, killed when the
// object goes away. The constructor throws std::runtime_error when the server cannot be run or
// does not answer PING in time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "tls/tls.h"

namespace veldra::test_support {

// TLS on a port of its own beside the plain one (which the test's own clients keep using).
struct RedisTlsSetup {
  CertifiedKey identity;      // the server's certificate and key
  std::string client_ca_pem;  // the CA the server verifies client certificates against
  bool auth_clients = false;  // tls-auth-clients: a client must present a certificate
  std::string protocols;      // tls-protocols, e.g. "TLSv1.2"; empty: the server's default
};

class RedisServer {
 public:
  static constexpr const char* BINARY = "/usr/bin/redis-server";

  // With `unix_socket`, it also listens on a Unix socket (see unix_socket_path()); with `tls`, on
  // a TLS port too (see tls_port()).
  explicit RedisServer(std::optional<std::string> password = std::nullopt, bool unix_socket = false,
                       std::optional<RedisTlsSetup> tls = std::nullopt);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  uint16_t port() const { return port_; }
  const std::optional<std::string>& password() const { return password_; }
  // "redis://127.0.0.1:PORT", with ":PASSWORD@" when a password is required.
  std::string url() const;
  // 0 unless started with TLS.
  uint16_t tls_port() const { return tls_port_; }
  // "rediss://127.0.0.1:TLS_PORT".
  std::string tls_url() const;
  // Empty unless started with a Unix socket.
  const std::string& unix_socket_path() const { return unix_socket_path_; }
  // Runs one command (authenticated when a password is set) and gives its reply as text: a
  // string or status as it is, an integer in decimal. Throws std::runtime_error on an error reply.
  std::string command(const std::vector<std::string>& arguments);
  // The value of one field of INFO, e.g. info("commandstats", "cmdstat_select"); empty if absent.
  std::string info(const std::string& section, const std::string& field);
  // Kills the server (for "Redis went away" cases); the port is then free.
  void stop();
  bool running();

 private:
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  std::unique_ptr<TempDir> tls_files_;
  std::optional<std::string> password_;
  std::string unix_socket_path_;
  std::unique_ptr<ChildProcess> process_;
};

// One synchronous PING (with AUTH when a password is given) within `timeout`.
bool redis_answers_ping(uint16_t port, const std::optional<std::string>& password, std::chrono::milliseconds timeout);

}  // namespace veldra::test_support
