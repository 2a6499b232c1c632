#pragma once
#include <string>

namespace veldra {

// The host's system trust anchors as PEM text, with how many certificates in it are usable.
struct TrustStore {
  std::string pem;
  int certificates = 0;
  std::string path;
};

// Loads the system trust store (SSL_CERT_FILE overrides the default bundle path).
TrustStore load_system_trust_store();

}  // namespace veldra
