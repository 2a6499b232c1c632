#include "channel.h"

#include <fstream>
#include <sstream>

#include "text/trust_store.h"
#include "text/urls.h"

namespace veldra::reconfigctl {
namespace {

// The whole file, or nullopt with `error` naming the flag and the file.
std::optional<std::string> read_flag_file(const char* flag, const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file counts as read: copying no characters sets the fail bit of `text`, not of `in`,
  // so the result is an empty string.
  if (!in || in.bad()) {
    error = std::string(flag) + " " + path + ": cannot be read";
    return std::nullopt;
  }
  return text.str();
}

}  // namespace

std::shared_ptr<grpc::Channel> channel_for_url(const std::string& url, std::string& error, const TlsFlags& tls) {
  auto endpoint = parse_store_url(url);
  if (!endpoint.ok()) {
    error = "\"" + mask_password(url) + "\": " + endpoint.status().error_message();
    return nullptr;
  }
  if (!endpoint->tls) {
    if (!tls.empty()) {
      error = "--ca, --cert and --key apply to an https URL, not \"" + mask_password(url) + "\"";
      return nullptr;
    }
    return grpc::CreateChannel(endpoint->target, grpc::InsecureChannelCredentials());
  }
  if (tls.cert.empty() != tls.key.empty()) {
    error = "--cert and --key go together";
    return nullptr;
  }
  grpc::SslCredentialsOptions options;
  if (!tls.ca.empty()) {
    auto ca = read_flag_file("--ca", tls.ca, error);
    if (!ca) return nullptr;
    options.pem_root_certs = std::move(*ca);
  } else {
    // The same trust anchors as the service: the system store, or SSL_CERT_FILE when set.
    const TrustStore roots = load_system_trust_store();
    if (roots.certificates == 0) {
      error = "no usable root certificates in the system trust store (" + roots.path + ")";
      return nullptr;
    }
    options.pem_root_certs = roots.pem;
  }
  if (!tls.cert.empty()) {
    auto cert = read_flag_file("--cert", tls.cert, error);
    if (!cert) return nullptr;
    auto key = read_flag_file("--key", tls.key, error);
    if (!key) return nullptr;
    options.pem_cert_chain = std::move(*cert);
    options.pem_private_key = std::move(*key);
  }
  return grpc::CreateChannel(endpoint->target, grpc::SslCredentials(options));
}

}  // namespace veldra::reconfigctl
