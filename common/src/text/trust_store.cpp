/*
 * Reads the certificate bundle whole, then counts the certificates that decode from it; an
 * unreadable file leaves the text empty and the count at 0, with the path still set.
 */
#include "text/trust_store.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace veldra {

TrustStore load_system_trust_store() {
  TrustStore store;
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  store.path = from_env != nullptr ? from_env : X509_get_default_cert_file();
  std::ifstream in(store.path, std::ios::binary);
  if (!in) return store;
  std::ostringstream text;
  text << in.rdbuf();
  store.pem = text.str();

  BIO* bio = BIO_new_mem_buf(store.pem.data(), static_cast<int>(store.pem.size()));
  // Stops at the end or at the first certificate that fails to decode.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++store.certificates;
    X509_free(cert);
  }
  BIO_free(bio);
  return store;
}

}  // namespace veldra
