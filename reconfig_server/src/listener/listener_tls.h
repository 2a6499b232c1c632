#pragma once
// TLS on the service's gRPC listener. The files the settings name are read and checked at
// start-up, where a start-up error names the variable, the file and the cause; then they are
// watched: a new set that passes the same checks is handed to gRPC for the connections that
// follow, and a set that does not is reported once, while the set in use stays. Connections
// already open, and the calls on them, keep the certificate they were made with.
//
// gRPC 1.51 reloads a server's certificate through a fetcher it asks at every new connection
// (grpc_ssl_server_credentials_create_options_using_config_fetcher), and keeps the certificate it
// has when the fetcher reports no new one. Its file-watching certificate provider is not used:
// what it refuses it reports only in gRPC's own log, which the service does not print. Here the
// files are read and checked on a thread of the service's own, which reports a refused set in the
// service's log, and the fetcher only takes a set that passed.
#include <grpc/grpc_security.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/status_or.h"
#include "settings/settings.h"

namespace veldra {

// The contents of one usable set of files, as PEM text.
struct TlsMaterial {
  std::string certificate_chain;  // the certificate, then any intermediates, sent whole
  std::string private_key;        // never logged
  std::string client_ca;          // empty when no client certificate is asked for
};

// A file's content, or why it could not be read.
struct FileText {
  std::string text;
  std::string error;  // empty: read
  bool operator==(const FileText&) const = default;
};

// What the files held at one look: the certificate file, the key file, then the client CA file
// when one is named.
using TlsSnapshot = std::vector<FileText>;
TlsSnapshot read_tls_files(const TlsFiles& files);

// The snapshot's contents when they can serve: every file read; the certificate file holds one or
// more PEM certificates and nothing unreadable after them; the key file holds a private key
// (unencrypted) that matches the first certificate; the client CA file holds at least one PEM
// certificate. The error names the variable (from `names`), the file and the cause.
StatusOr<TlsMaterial> check_tls_files(const TlsFiles& files, const TlsSnapshot& snapshot,
                                      const TlsFileNames& names = LISTENER_TLS_NAMES);

// read_tls_files, then check_tls_files.
StatusOr<TlsMaterial> load_tls_files(const TlsFiles& files, const TlsFileNames& names = LISTENER_TLS_NAMES);

// The rules of the watch, one look at a time. A change is judged once the files have stayed the
// same for one look, so that a set written file by file is judged whole; each new content is
// judged once, so a refused set is reported once however long it stays.
class TlsFileWatch {
 public:
  struct Change {
    std::optional<TlsMaterial> loaded;  // a new set that passed the checks
    std::string refused;                // otherwise why the new set was refused
  };

  // `in_use` is what the files held when they were loaded.
  TlsFileWatch(TlsFiles files, const TlsMaterial& in_use);
  const TlsFiles& files() const { return files_; }
  // Reads the files; a change to act on, or nothing.
  std::optional<Change> look();

 private:
  TlsFiles files_;
  TlsSnapshot judged_;                    // the contents last judged (loaded at start, or since)
  std::optional<TlsSnapshot> candidate_;  // new contents seen once, to be judged when seen again
};

// Looks at the files this often.
inline constexpr std::chrono::milliseconds TLS_FILES_LOOK_EVERY{1000};

class TlsWatchThread;

// The listener's credentials and the watch of their files. Must outlive the server that uses
// credentials(); stops its watch when it goes away.
class ListenerTls {
 public:
  ListenerTls(TlsFiles files, TlsMaterial loaded, std::chrono::milliseconds look_every = TLS_FILES_LOOK_EVERY);
  ~ListenerTls();
  ListenerTls(const ListenerTls&) = delete;
  ListenerTls& operator=(const ListenerTls&) = delete;

  // TLS 1.2 or later, ALPN h2; with a client CA, callers without a certificate that chains to it
  // are refused in the handshake.
  std::shared_ptr<grpc::ServerCredentials> credentials();

 private:
  static grpc_ssl_certificate_config_reload_status fetch(void* self, grpc_ssl_server_certificate_config** config);

  const bool client_ca_;
  std::mutex mutex_;
  std::optional<TlsMaterial> pending_;     // checked and not yet taken by gRPC
  std::unique_ptr<TlsWatchThread> watch_;  // last: stopped before the rest goes
};

}  // namespace veldra
