#include "text/md5.h"

#include <openssl/evp.h>

namespace veldra {
namespace {

// Fetched once: EVP_md5() makes OpenSSL look the algorithm up in its providers on every digest,
// under a lock, which costs more than hashing a small script.
const EVP_MD* md5_algorithm() {
  static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

// One context per thread, reset for every digest rather than allocated and freed.
struct Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string md5_digest(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  thread_local Context context;
  if (context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, md5_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest, &length) != 1) {
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace veldra
