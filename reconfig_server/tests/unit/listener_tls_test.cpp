// The listener's TLS files: the checks a set must pass to serve, and the watch's rules for when a
// changed set is judged and how often it is reported.
#include "listener/listener_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>

#include "tls/tls.h"

namespace veldra {
namespace {

using test_support::CertifiedKey;
using ::testing::HasSubstr;
using ::testing::Not;

// The key in PEM, encrypted with a password.
std::string encrypted(const std::string& key_pem) {
  // This BIO reads straight from `key_pem` without copying, so the string has to stay alive until
  // the BIO is freed.
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  static char password[] = "secret";
  // The cipher and password make this an encrypted PKCS#8 block; the length 6 leaves out the
  // array's closing null.
  PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), password, 6, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into memory owned by `out`, so the text is copied before BIO_free releases it.
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(in);
  return text;
}

class TlsFilesTest : public ::testing::Test {
 protected:
  // Writes the service's files (each at once) and returns their paths.
  TlsFiles write(const std::string& certificate, const std::string& key,
                 const std::optional<std::string>& client_ca = std::nullopt) {
    // The names are fixed, so a later call replaces the earlier pair under the same paths, which
    // is how the watch test changes files in place. A CA path is set only when a CA is given.
    TlsFiles files{dir_.replace("cert.pem", certificate), dir_.replace("key.pem", key), std::nullopt};
    if (client_ca) files.client_ca = dir_.replace("ca.pem", *client_ca);
    return files;
  }

  // Members are initialised in declaration order, so the CA must come before the certificates it
  // signs.
  const CertifiedKey ca_ = test_support::make_certificate_authority("unit CA");
  const CertifiedKey first_ = test_support::make_server_certificate(ca_, "IP:127.0.0.1");
  // Same CA and address as `first_` but another key, so mixing the two fails only on the pairing.
  const CertifiedKey second_ = test_support::make_server_certificate(ca_, "IP:127.0.0.1");
  test_support::TempDir dir_;
};

TEST_F(TlsFilesTest, ASetThatServesIsTakenAsItIs) {
  const CertifiedKey intermediate = test_support::make_intermediate_authority(ca_, "unit intermediate");
  const CertifiedKey leaf = test_support::make_server_certificate(intermediate, "IP:127.0.0.1");
  // The leaf goes first and its issuer after it, the order in which TLS sends a chain.
  const std::string chain = leaf.certificate_pem + intermediate.certificate_pem;
  const auto loaded = load_tls_files(write(chain, leaf.private_key_pem, ca_.certificate_pem));
  ASSERT_TRUE(loaded.ok()) << loaded.status().error_message();
  EXPECT_EQ(loaded->certificate_chain, chain) << "the chain is served whole";
  EXPECT_EQ(loaded->private_key, leaf.private_key_pem);
  EXPECT_EQ(loaded->client_ca, ca_.certificate_pem);

  const auto without_ca = load_tls_files(write(first_.certificate_pem, first_.private_key_pem));
  ASSERT_TRUE(without_ca.ok()) << without_ca.status().error_message();
  // With no CA file configured the field is an empty string, not an error.
  EXPECT_EQ(without_ca->client_ca, "");
}

TEST_F(TlsFilesTest, ASetThatCannotServeIsRefusedWithItsCause) {
  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    std::optional<std::string> client_ca;
    std::string cause;  // after the variable and its file
  };
  // Each row spoils one input and leaves the others usable, so the cause can come only from that
  // input. The broken block follows a valid certificate, which shows that reading does not stop at
  // the first good one.
  const std::vector<Case> cases = {
      {"key of another certificate", first_.certificate_pem, second_.private_key_pem, std::nullopt,
       "does not match the certificate in TLS_CERT_FILE"},
      {"no certificate", "hello\n", first_.private_key_pem, std::nullopt, "holds no PEM certificate"},
      {"a broken block after the certificate", first_.certificate_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n",
       first_.private_key_pem, std::nullopt, "holds a block that is not a PEM certificate"},
      {"a certificate for a key", first_.certificate_pem, first_.certificate_pem, std::nullopt,
       "holds no PEM private key"},
      {"an encrypted key", first_.certificate_pem, encrypted(first_.private_key_pem), std::nullopt,
       "holds no PEM private key (an encrypted key is not supported)"},
      {"a key for the callers' CA", first_.certificate_pem, first_.private_key_pem, ca_.private_key_pem,
       "holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_tls_files(write(c.certificate, c.key, c.client_ca));
    EXPECT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.status().error_message(), HasSubstr(c.cause));
    // The search is case-sensitive: the messages themselves say "private key" in lower case, while
    // capitals would come from a PEM header.
    EXPECT_THAT(loaded.status().error_message(), Not(HasSubstr("PRIVATE KEY"))) << "no key text in a message";
  }
  // The certificate is readable, so the error must be about the key; the whole message is
  // compared, with its variable, path and system error.
  const TlsFiles missing{dir_.replace("c.pem", first_.certificate_pem), "/nonexistent/key.pem", std::nullopt};
  EXPECT_EQ(load_tls_files(missing).status().error_message(),
            "cannot read TLS_KEY_FILE /nonexistent/key.pem: No such file or directory");
}

// Looks in turn, each with what is written before it, and the change expected of it.
struct Step {
  std::string name;
  std::function<void()> write;  // none: the files stay as they are
  // Unscoped, so the table can write Step::loaded directly.
  enum { nothing, loaded, refused } expected;
  std::string detail;  // loaded: the certificate; refused: part of the cause
};

TEST_F(TlsFilesTest, AChangeIsJudgedOnceItHasSettledAndReportedOnce) {
  const TlsFiles files = write(first_.certificate_pem, first_.private_key_pem);
  const CertifiedKey third = test_support::make_server_certificate(ca_, "IP:127.0.0.1");
  // The watch starts from the set already loaded, which is why the first look finds nothing to
  // report.
  TlsFileWatch watch(files, *load_tls_files(files));
  const auto put = [&](const CertifiedKey& identity) {
    // The returned lambda refers to the caller's certificate instead of copying it, so pass only
    // objects that outlive the steps, never a temporary.
    return [&] { write(identity.certificate_pem, identity.private_key_pem); };
  };
  // A change is seen by one look and judged by a later one that finds the files the same. So
  // `second_` gives nothing, then loaded, then nothing again. When `first_` and then `second_` are
  // written before successive looks, `first_` is never reported. After a refusal, even the set
  // already in use is reported as loaded, which marks the recovery.
  const std::vector<Step> steps = {
      {"files as loaded", nullptr, Step::nothing, ""},
      {"new pair, first look", put(second_), Step::nothing, ""},
      {"new pair, settled", nullptr, Step::loaded, second_.certificate_pem},
      {"new pair, already taken", nullptr, Step::nothing, ""},
      {"certificate alone replaced", [&] { write(third.certificate_pem, second_.private_key_pem); }, Step::nothing, ""},
      {"mismatched pair, settled", nullptr, Step::refused, "does not match"},
      {"mismatched pair, still there", nullptr, Step::nothing, ""},
      {"mismatched pair, again", nullptr, Step::nothing, ""},
      {"key follows", put(third), Step::nothing, ""},
      {"pair whole again", nullptr, Step::loaded, third.certificate_pem},
      {"written twice in a row, first", put(first_), Step::nothing, ""},
      {"written twice in a row, second", put(second_), Step::nothing, ""},
      {"the second settled", nullptr, Step::loaded, second_.certificate_pem},
      {"key removed", [&] { std::filesystem::remove(files.key); }, Step::nothing, ""},
      {"key removed, settled", nullptr, Step::refused, "cannot read TLS_KEY_FILE"},
      {"back as in use", put(second_), Step::nothing, ""},
      {"back as in use, settled", nullptr, Step::loaded, second_.certificate_pem},
  };
  // The watch carries its state from row to row, so rows cannot be reordered or run alone.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.write) step.write();
    // One look per step: settling is counted in looks here, with no sleeping between them.
    const auto change = watch.look();
    switch (step.expected) {
      case Step::nothing:
        EXPECT_FALSE(change.has_value());
        break;
      case Step::loaded:
        // These two checks must stop the test, because the comparison after them dereferences both
        // optionals.
        ASSERT_TRUE(change.has_value());
        ASSERT_TRUE(change->loaded.has_value()) << change->refused;
        EXPECT_EQ(change->loaded->certificate_chain, step.detail);
        break;
      case Step::refused:
        ASSERT_TRUE(change.has_value());
        EXPECT_FALSE(change->loaded.has_value());
        EXPECT_THAT(change->refused, HasSubstr(step.detail));
        break;
    }
  }
}

}  // namespace
}  // namespace veldra
