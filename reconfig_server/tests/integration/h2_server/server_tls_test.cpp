// TLS on the own server: what the listener's context accepts and refuses (versions, ALPN, client
// certificates), calls over it, its handshake under the handshake bound, and the rotation that
// swaps the context for new connections before it says so.
#include "h2_server/server_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "h2_server/test_loop.h"
#include "h2_server/test_server.h"
#include "harness/h2_call.h"
#include "harness/nghttp_call.h"
#include "text/openssl_ptr.h"
#include "tls/tls.h"

namespace veldra::h2_server {
namespace {

using namespace std::chrono_literals;
using test_support::CertifiedKey;
using test_support::TlsHandshake;
using test_support::TlsHandshakeOptions;
using ::testing::HasSubstr;
using testing::TestServer;

// The certificate a context presents, in PEM.
std::string presented(const SslContext& context) {
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), SSL_CTX_get0_certificate(context.get()));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A self-signed certificate for a 512-bit RSA key: its files pass the checks (a certificate and
// the key that matches it), but OpenSSL refuses to serve a key that small.
CertifiedKey too_weak_certificate() {
  openssl::KeyPtr key(EVP_RSA_gen(512));
  openssl::CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("weak"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_sign(cert.get(), key.get(), EVP_sha256());
  CertifiedKey made;
  openssl::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  const std::string both(data, static_cast<size_t>(size));
  const size_t key_at = both.find("-----BEGIN PRIVATE KEY-----");
  return {both.substr(0, key_at), both.substr(key_at)};
}

class ServerTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  SslContext context(const CertifiedKey& identity, const std::string& client_ca = "", const std::string& chain = "") {
    auto made = make_server_context({identity.certificate_pem + chain, identity.private_key_pem, client_ca});
    EXPECT_TRUE(made.ok()) << made.status().error_message();
    return made.ok() ? *made : nullptr;
  }

  const CertifiedKey ca_ = test_support::make_certificate_authority("own server CA");
  const CertifiedKey intermediate_ = test_support::make_intermediate_authority(ca_, "own server intermediate");
  const CertifiedKey server_ = test_support::make_server_certificate(intermediate_, "IP:127.0.0.1");
  const CertifiedKey client_ = test_support::make_client_certificate(ca_, "trusted caller");
};

TEST_F(ServerTlsTest, SpeaksTlsTwelveAndLaterWithH2OrNoAlpnAndSendsTheWholeChain) {
  const SslContext tls = context(server_, "", intermediate_.certificate_pem);
  TestServer server(tls.get());
  struct Case {
    std::string name;
    TlsHandshakeOptions options;
    std::string version;  // "": refused
    std::string protocol;
    std::string refusal;  // part of the client's error when refused
  };
  const std::vector<Case> cases = {
      {"the default", {}, "TLSv1.3", "h2", ""},
      {"TLS 1.2 only", {.min_version = TLS1_2_VERSION, .max_version = TLS1_2_VERSION}, "TLSv1.2", "h2", ""},
      {"at most TLS 1.1", {.max_version = TLS1_1_VERSION}, "", "", "protocol version"},
      {"at most TLS 1.0", {.max_version = TLS1_VERSION}, "", "", "protocol version"},
      {"ALPN without h2", {.offer_instead = {"http/1.1"}}, "", "", "no application protocol"},
      {"ALPN with h2 among others", {.offer_instead = {"http/1.1", "h2"}}, "TLSv1.3", "h2", ""},
      {"no ALPN", {.offer_h2 = false}, "TLSv1.3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsHandshake seen = test_support::tls_handshake(server.port(), c.options);
    EXPECT_EQ(seen.completed, !c.version.empty()) << seen.error;
    if (c.version.empty()) {
      EXPECT_THAT(seen.error, HasSubstr(c.refusal));
      continue;
    }
    EXPECT_EQ(seen.version, c.version);
    EXPECT_EQ(seen.protocol, c.protocol);
    EXPECT_THAT(seen.chain_pem, ::testing::ElementsAre(server_.certificate_pem, intermediate_.certificate_pem));
  }
}

// Under TLS 1.3 the client's handshake completes before the server has judged its certificate,
// so what the server did is read from the connection's end.
TEST_F(ServerTlsTest, WithAClientCaOnlyCallersWithACertificateFromItAreServed) {
  const SslContext tls = context(server_, ca_.certificate_pem, intermediate_.certificate_pem);
  TestServer server(tls.get());
  const CertifiedKey stranger =
      test_support::make_client_certificate(test_support::make_certificate_authority("another CA"), "stranger");
  struct Case {
    std::string name;
    const CertifiedKey* client;
    bool served;
  };
  const std::vector<Case> cases = {
      {"no certificate", nullptr, false},
      {"a certificate from another CA", &stranger, false},
      {"a certificate from the client CA", &client_, true},
  };
  size_t closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::tls_handshake(server.port(), {.client = c.client});
    ASSERT_TRUE(server.wait_closed(++closed));
    const std::string problem = server.closed().back();
    if (c.served) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_THAT(problem, HasSubstr("TLS handshake failed"));
    }
  }
}

TEST_F(ServerTlsTest, CallsGoOverTlsAndAHandshakeNotMadeInTimeIsClosed) {
  const SslContext tls = context(server_);
  ConnectionOptions options;
  options.handshake_timeout = 500ms;
  TestServer server(tls.get(), options);
  const auto answer = test_support::call_nghttp(server.port(), std::string(testing::ECHO_LATER),
                                                test_support::grpc_frame("over TLS"), {}, true);
  EXPECT_EQ(answer.grpc_status, 0) << answer.transcript;

  const int silent = testing::connect_loopback(server.port());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(testing::closed_by_peer(silent, 5000ms));
  close(silent);
  ASSERT_TRUE(server.wait_closed(2));
  EXPECT_EQ(server.closed().back(), "no HTTP/2 preface and SETTINGS within the handshake bound");
}

// The watch's report is checked where it is made: when it says "reloaded", a connection
// accepted at that moment already gets the new certificate.
TEST_F(ServerTlsTest, RotationSwapsTheContextForNewConnectionsBeforeItSaysSo) {
  struct Report {
    logging::Level level;
    std::string message;
    std::string value;      // cert_file or e
    std::string presented;  // what a new connection got at that moment
  };
  std::mutex mutex;
  std::vector<Report> reports;
  std::atomic<ServerTls*> watched{nullptr};
  auto report = [&](logging::Level level, std::string_view message, const logging::KeyValues& kvs) {
    ServerTls* tls = watched.load();
    std::lock_guard lock(mutex);
    reports.push_back({level, std::string(message), kvs.empty() ? "" : kvs.front().second,
                       tls != nullptr ? presented(tls->context()) : ""});
  };
  const auto reported = [&](size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (reports.size() >= count) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  test_support::TempDir dir;
  const CertifiedKey first = test_support::make_server_certificate(ca_, "IP:127.0.0.1");
  const CertifiedKey second = test_support::make_server_certificate(ca_, "IP:127.0.0.1");
  TlsFiles files{dir.replace("cert.pem", first.certificate_pem), dir.replace("key.pem", first.private_key_pem),
                 std::nullopt};
  auto loaded = load_tls_files(files);
  ASSERT_TRUE(loaded.ok()) << loaded.status().error_message();
  auto created = ServerTls::create(files, *loaded, 20ms, report);
  ASSERT_TRUE(created.ok()) << created.status().error_message();
  std::unique_ptr<ServerTls> tls = std::move(*created);
  watched = tls.get();
  const SslContext before = tls->context();
  EXPECT_EQ(presented(before), first.certificate_pem);
  // A connection made before the rotation keeps its context.
  openssl::SslPtr open_connection(SSL_new(before.get()));

  dir.replace("key.pem", second.private_key_pem);
  dir.replace("cert.pem", second.certificate_pem);
  ASSERT_TRUE(reported(1));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports[0].level, logging::Level::Info);
    EXPECT_EQ(reports[0].message, "TLS files reloaded: new connections get the new certificate");
    EXPECT_EQ(reports[0].value, files.certificate);
    EXPECT_EQ(reports[0].presented, second.certificate_pem) << "swapped before it was said";
  }
  EXPECT_EQ(presented(tls->context()), second.certificate_pem);
  EXPECT_EQ(SSL_get_SSL_CTX(open_connection.get()), before.get());
  EXPECT_EQ(X509_cmp(SSL_get_certificate(open_connection.get()), SSL_CTX_get0_certificate(before.get())), 0);

  // A set that passes the file checks but that OpenSSL will not serve, then one that fails them:
  // each reported once, and the context in use kept.
  const CertifiedKey weak = too_weak_certificate();
  dir.replace("key.pem", weak.private_key_pem);
  dir.replace("cert.pem", weak.certificate_pem);
  ASSERT_TRUE(reported(2));
  std::this_thread::sleep_for(200ms);
  dir.replace("cert.pem", "not a certificate\n");
  ASSERT_TRUE(reported(3));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 3u) << "each refused set is reported once";
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(reports[i].level, logging::Level::Error);
    EXPECT_EQ(reports[i].message, "TLS files not reloaded: the certificate in use is kept");
    EXPECT_EQ(reports[i].presented, second.certificate_pem);
  }
  EXPECT_THAT(reports[1].value, HasSubstr("too small"));
  EXPECT_THAT(reports[2].value, HasSubstr("TLS_CERT_FILE"));
  EXPECT_EQ(presented(tls->context()), second.certificate_pem);
}

}  // namespace
}  // namespace veldra::h2_server
