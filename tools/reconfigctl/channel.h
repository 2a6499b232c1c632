#pragma once
// A gRPC channel for an http:// (plaintext) or https:// (TLS, verified against the system trust
// store, or SSL_CERT_FILE when set) URL.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace veldra::reconfigctl {

// Nullptr with `error` set when the URL is not usable.
std::shared_ptr<grpc::Channel> channel_for_url(const std::string& url, std::string& error);

}  // namespace veldra::reconfigctl
