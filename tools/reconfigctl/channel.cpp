#include "channel.h"

#include "urls.h"

namespace veldra::reconfigctl {

std::shared_ptr<grpc::Channel> channel_for_url(const std::string& url, std::string& error) {
  auto endpoint = parse_store_url(url);
  if (!endpoint.value) {
    error = "\"" + url + "\": " + endpoint.error;
    return nullptr;
  }
  auto credentials = endpoint.value->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                         : grpc::InsecureChannelCredentials();
  return grpc::CreateChannel(endpoint.value->target, credentials);
}

}  // namespace veldra::reconfigctl
