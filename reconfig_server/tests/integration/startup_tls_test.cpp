// Start-up against a store over https: the store's certificate is verified against the trust
// anchors in SSL_CERT_FILE for the URL's host, and a failed connection names its cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/service_fixture.h"
#include "tls/tls.h"

namespace veldra::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test puts a TLS peer behind a freshly made certificate, then starts the service as a
// separate process with the peer's URL and a file of trust anchors in its environment. Whether a
// connection is accepted depends on how three things match: the signing CA, the names in the
// certificate and the host in the URL. Success is read from the service's log and the calls the
// store recorded, failure from the exit code and stderr.
class StartupTlsTest : public ServiceTest {
 protected:
  // A store serving TLS with a certificate from `ca` for `names`.
  std::unique_ptr<FakeStore> tls_store(const CertifiedKey& ca, const std::string& names) {
    const CertifiedKey identity = make_server_certificate(ca, names);
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({identity.private_key_pem, identity.certificate_pem});
    return std::make_unique<FakeStore>(grpc::SslServerCredentials(options));
  }

  // Every call writes to the same name, roots.pem. The loop over failing cases can reuse it
  // because failed_startup waits for one process to exit before the next environment is built.
  ServiceProcess::Env env(const std::string& store_url, const CertifiedKey& trusted) {
    return environment(
        {.env = {{"STORE_URL", store_url}, {"SSL_CERT_FILE", files_.write("roots.pem", trusted.certificate_pem)}},
         .with_redis = false});
  }

  // Runs a start-up that must fail; its "Error: " line, after the connection failure's record.
  std::string failed_startup(const ServiceProcess::Env& env) {
    ServiceProcess& service = spawn(env);
    EXPECT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
    // Exit alone does not mean all output has been read, so the line count below is taken only
    // after the streams close.
    EXPECT_TRUE(service.process().wait_for_streams_closed(5s));
    auto lines = service.stderr_lines();
    // Returning here keeps lines[0] and lines[1] in range. The caller gets an empty string, so its
    // cause checks fail too.
    if (lines.size() != 2) {
      ADD_FAILURE() << "expected a log record and an error line\n" << service.diagnostics();
      return {};
    }
    const auto record = parse_log_line(lines[0]);
    EXPECT_TRUE(record && record->level == "ERROR" && record->text == "Failed connecting to store service") << lines[0];
    EXPECT_THAT(lines[1], StartsWith("Error: cannot connect to the store service at "));
    return lines[1];
  }

  const CertifiedKey ca_ = make_certificate_authority("veldra test CA");
  TempDir files_;
};

TEST_F(StartupTlsTest, TrustedCertificateForTheHostConnects) {
  auto store = tls_store(ca_, "DNS:localhost,IP:127.0.0.1");
  const std::string url = "https://127.0.0.1:" + std::to_string(store->port());
  ServiceProcess& service = spawn(env(url, ca_));
  ASSERT_TRUE(service.wait_until_serving()) << service.diagnostics();
  const auto lines = log_lines(service.stderr_lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "Connected to store service store_url=" + url);
  // Exact equality: start-up makes one Noop call and nothing else.
  EXPECT_EQ(store->methods(), std::vector<std::string>{"Noop"});
}

TEST_F(StartupTlsTest, FailedConnectionsNameTheirCause) {
  const CertifiedKey other_ca = make_certificate_authority("some other CA");
  auto store_for_localhost = tls_store(ca_, "DNS:localhost,IP:127.0.0.1");
  // Signed by the trusted CA, so the chain verifies and only the host check can fail.
  auto store_for_other_name = tls_store(ca_, "DNS:store.example");
  TlsServerWithoutAlpn no_alpn(make_server_certificate(ca_, "IP:127.0.0.1"));
  struct Case {
    std::string name;
    std::string url;
    // A reference, so the CA must outlive the cases; other_ca and ca_ both do.
    const CertifiedKey& trusted;
    std::vector<std::string> causes;  // each in the error line
  };
  // Each case breaks one thing. The first uses the same certificate names as the successful test
  // and changes only the trust anchor. The last two use plain http, so their certificates play no
  // part, and .invalid is a reserved domain that never resolves.
  std::vector<Case> cases = {
      {"certificate from another CA",
       "https://127.0.0.1:" + std::to_string(store_for_localhost->port()),
       other_ca,
       {"certificate verify failed", "unable to get local issuer certificate"}},
      {"certificate for another name",
       "https://127.0.0.1:" + std::to_string(store_for_other_name->port()),
       ca_,
       {"Peer name 127.0.0.1 is not in peer certificate"}},
      {"connection refused", "http://127.0.0.1:" + std::to_string(free_port()), ca_, {"Connection refused"}},
      {"name not resolved", "http://store.invalid:3001", ca_, {"DNS resolution failed"}},
  };
  // gRPC C++ refuses a TLS connection on which the store selected no protocol; the service's own
  // link speaks HTTP/2 there (see the next test).
  if (store_client_under_test() == "grpc") {
    cases.push_back({"no HTTP/2 by ALPN", "https://127.0.0.1:" + std::to_string(no_alpn.port()), ca_, {"ALPN"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = failed_startup(env(c.url, c.trusted));
    for (const std::string& cause : c.causes) EXPECT_THAT(error, HasSubstr(cause));
  }
  // The refusal came before any call: neither store saw even the Noop.
  EXPECT_TRUE(store_for_localhost->methods().empty());
  EXPECT_TRUE(store_for_other_name->methods().empty());
  if (store_client_under_test() == "grpc") {
    EXPECT_GE(no_alpn.handshakes(), 1) << "the TLS handshake itself succeeded";
  }
}

TEST_F(StartupTlsTest, StoreSelectingNoProtocolIsSpokenToInHttp2) {
  if (store_client_under_test() == "grpc") GTEST_SKIP() << "gRPC C++ refuses a connection without ALPN";
  // Given the fixture store's port, so calls made over TLS arrive at that store and show up in its
  // methods.
  TlsServerWithoutAlpn no_alpn(make_server_certificate(ca_, "IP:127.0.0.1"), store().port());
  ServiceProcess* service = start_service({.env = {{"STORE_URL", "https://127.0.0.1:" + std::to_string(no_alpn.port())},
                                                   {"SSL_CERT_FILE", files_.write("roots.pem", ca_.certificate_pem)}}});
  ASSERT_NE(service, nullptr);
  reconfig::v1::ReconfigureDeviceRequest request;
  request.set_device_id("no-such-device");
  reconfig::v1::ReconfigureDeviceResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  const grpc::Status status = service->stub()->ReconfigureDevice(&context, request, &response);
  // No device was put in the store, so NOT_FOUND shows that a full request and answer crossed the
  // link, not just the handshake.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_GE(no_alpn.handshakes(), 1);
  // Noop comes from start-up and FindDevice from the call above, each once and in that order.
  EXPECT_EQ(store().methods(), (std::vector<std::string>{"Noop", "FindDevice"}));
}

}  // namespace
}  // namespace veldra::test_support
