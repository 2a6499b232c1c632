#include "channel.h"

#include "text/trust_store.h"
#include "text/urls.h"

namespace veldra::reconfigctl {

std::shared_ptr<grpc::Channel> channel_for_url(const std::string& url, std::string& error) {
  auto endpoint = parse_store_url(url);
  if (!endpoint.value) {
    error = "\"" + mask_password(url) + "\": " + endpoint.error;
    return nullptr;
  }
  if (!endpoint.value->tls) return grpc::CreateChannel(endpoint.value->target, grpc::InsecureChannelCredentials());
  // The same trust anchors as the service: the system store, or SSL_CERT_FILE when set.
  const TrustStore roots = load_system_trust_store();
  if (roots.certificates == 0) {
    error = "no usable root certificates in the system trust store (" + roots.path + ")";
    return nullptr;
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = roots.pem;
  return grpc::CreateChannel(endpoint.value->target, grpc::SslCredentials(tls));
}

}  // namespace veldra::reconfigctl
