#pragma once
// A gRPC channel for an http:// (plaintext) or https:// (TLS, verified against the system trust
// store, or SSL_CERT_FILE when set, or the CA file given) URL, presenting a client certificate when
// given one.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace veldra::reconfigctl {

// Files for TLS to one server, by path; empty paths are unset.
struct TlsFlags {
  std::string ca;    // trust anchors (PEM) in place of the system trust store
  std::string cert;  // a certificate (PEM) to present to a server that asks for one
  std::string key;   // its private key (PEM)
  bool empty() const { return ca.empty() && cert.empty() && key.empty(); }
};

// Nullptr with `error` set when the URL, or a file of `tls`, is not usable. `tls` applies to an
// https URL only; the certificate and the key go together.
std::shared_ptr<grpc::Channel> channel_for_url(const std::string& url, std::string& error, const TlsFlags& tls = {});

}  // namespace veldra::reconfigctl
