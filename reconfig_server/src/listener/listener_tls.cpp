#include "listener/listener_tls.h"

#include <grpc/grpc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener/tls_watch_thread.h"
#include "text/openssl_ptr.h"

namespace veldra {
namespace {

// Certificates and keys are a few KiB; a larger file is not one of them.
constexpr size_t MAX_FILE_BYTES = 1024 * 1024;

using openssl::BioPtr;
using openssl::CertPtr;
using openssl::KeyPtr;

FileText read_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, std::strerror(errno)};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      return {{}, std::strerror(error)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > MAX_FILE_BYTES) {
      close(fd);
      return {{}, "larger than 1 MiB"};
    }
  }
  close(fd);
  return {std::move(text), {}};
}

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The PEM certificates in `text`, in order; -1 when a block after the first ones cannot be read.
int count_certificates(const std::string& text, CertPtr* first) {
  BioPtr bio = memory_bio(text);
  int count = 0;
  ERR_clear_error();
  while (CertPtr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (count == 0 && first != nullptr) *first = std::move(cert);
    ++count;
  }
  // The reading ends when no block begins; anything else is a block that is not a certificate.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return clean_end ? count : -1;
}

// An encrypted key is refused rather than asked a password for.
int no_password(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

// A file the settings name that cannot serve: the settings are at fault.
grpc::Status refused(const std::string& why) { return {grpc::StatusCode::INVALID_ARGUMENT, why}; }
// A file that could not be read: nothing in it was judged.
grpc::Status unreadable(const std::string& why) { return {grpc::StatusCode::FAILED_PRECONDITION, why}; }

std::string named(const char* variable, const std::string& path) { return std::string(variable) + " " + path; }

}  // namespace

TlsSnapshot read_tls_files(const TlsFiles& files) {
  TlsSnapshot snapshot{read_text(files.certificate), read_text(files.key)};
  if (files.client_ca) snapshot.push_back(read_text(*files.client_ca));
  return snapshot;
}

StatusOr<TlsMaterial> check_tls_files(const TlsFiles& files, const TlsSnapshot& snapshot, const TlsFileNames& names) {
  // The variables and paths in the snapshot's order.
  std::vector<std::pair<const char*, const std::string*>> read = {{names.certificate, &files.certificate},
                                                                  {names.key, &files.key}};
  if (files.client_ca) read.emplace_back(names.client_ca, &*files.client_ca);
  if (snapshot.size() != read.size()) return unreadable("the TLS files were not all read");
  for (size_t i = 0; i < read.size(); ++i) {
    if (!snapshot[i].error.empty()) {
      return unreadable("cannot read " + named(read[i].first, *read[i].second) + ": " + snapshot[i].error);
    }
  }
  TlsMaterial material{snapshot[0].text, snapshot[1].text, files.client_ca ? snapshot[2].text : ""};

  CertPtr leaf;
  const int certificates = count_certificates(material.certificate_chain, &leaf);
  if (certificates < 0) {
    return refused(named(names.certificate, files.certificate) + " holds a block that is not a PEM certificate");
  }
  if (certificates == 0) return refused(named(names.certificate, files.certificate) + " holds no PEM certificate");

  BioPtr key_bio = memory_bio(material.private_key);
  const KeyPtr key{PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr)};
  ERR_clear_error();
  if (!key) {
    return refused(named(names.key, files.key) + " holds no PEM private key (an encrypted key is not supported)");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return refused("the private key in " + named(names.key, files.key) + " does not match the certificate in " +
                   named(names.certificate, files.certificate));
  }

  if (files.client_ca) {
    const int authorities = count_certificates(material.client_ca, nullptr);
    if (authorities < 0) {
      return refused(named(names.client_ca, *files.client_ca) + " holds a block that is not a PEM certificate");
    }
    if (authorities == 0) {
      return refused(named(names.client_ca, *files.client_ca) + " holds no PEM certificate");
    }
  }
  return material;
}

StatusOr<TlsMaterial> load_tls_files(const TlsFiles& files, const TlsFileNames& names) {
  return check_tls_files(files, read_tls_files(files), names);
}

TlsFileWatch::TlsFileWatch(TlsFiles files, const TlsMaterial& in_use)
    : files_(std::move(files)), judged_{{in_use.certificate_chain, {}}, {in_use.private_key, {}}} {
  if (files_.client_ca) judged_.push_back({in_use.client_ca, {}});
}

std::optional<TlsFileWatch::Change> TlsFileWatch::look() {
  TlsSnapshot now = read_tls_files(files_);
  if (now == judged_) {
    candidate_.reset();
    return std::nullopt;
  }
  if (candidate_ != now) {
    candidate_ = std::move(now);
    return std::nullopt;
  }
  candidate_.reset();
  judged_ = std::move(now);
  auto checked = check_tls_files(files_, judged_);
  if (!checked.ok()) return Change{std::nullopt, checked.status().error_message()};
  return Change{std::move(*checked), {}};
}

namespace {

// Server credentials made with gRPC's C interface, for the server builder.
class CoreServerCredentials final : public grpc::ServerCredentials {
 public:
  explicit CoreServerCredentials(grpc_server_credentials* credentials) : credentials_(credentials) {}
  ~CoreServerCredentials() override { grpc_server_credentials_release(credentials_); }
  CoreServerCredentials(const CoreServerCredentials&) = delete;
  CoreServerCredentials& operator=(const CoreServerCredentials&) = delete;
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>& /*processor*/) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), credentials_);
  }

  grpc_server_credentials* credentials_;
};

}  // namespace

ListenerTls::ListenerTls(TlsFiles files, TlsMaterial loaded, std::chrono::milliseconds look_every)
    : client_ca_(files.client_ca.has_value()), pending_(loaded) {
  // gRPC takes a new set at its next connection: handing it over cannot fail.
  auto adopt = [this](TlsMaterial material) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(material);
    return std::string();
  };
  watch_ = std::make_unique<TlsWatchThread>(std::move(files), loaded, std::move(adopt), look_every);
}

ListenerTls::~ListenerTls() = default;

std::shared_ptr<grpc::ServerCredentials> ListenerTls::credentials() {
  grpc_ssl_server_credentials_options* options = grpc_ssl_server_credentials_create_options_using_config_fetcher(
      client_ca_ ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                 : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE,
      &ListenerTls::fetch, this);
  return std::make_shared<CoreServerCredentials>(grpc_ssl_server_credentials_create_with_options(options));
}

// Called by gRPC as each connection arrives, possibly on several threads at once.
grpc_ssl_certificate_config_reload_status ListenerTls::fetch(void* self, grpc_ssl_server_certificate_config** config) {
  auto* tls = static_cast<ListenerTls*>(self);
  std::optional<TlsMaterial> next;
  {
    std::lock_guard lock(tls->mutex_);
    if (!tls->pending_) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
    next = std::move(tls->pending_);
    tls->pending_.reset();
  }
  const grpc_ssl_pem_key_cert_pair pair{next->private_key.c_str(), next->certificate_chain.c_str()};
  // gRPC 1.51 aborts the process when it builds a listener from a fetched configuration without
  // CA certificates, even when it asks for no client certificate. The listener's own chain stands
  // in then: CA certificates are only used to check a client certificate, and none is asked for.
  const std::string& authorities = tls->client_ca_ ? next->client_ca : next->certificate_chain;
  // The configuration keeps copies of the texts.
  *config = grpc_ssl_server_certificate_config_create(authorities.c_str(), &pair, 1);
  return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
}

}  // namespace veldra
