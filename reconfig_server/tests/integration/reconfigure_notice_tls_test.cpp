// ReconfigureDevice over a rediss:// REDIS_URL against a real redis-server on its TLS port: the
// server verified against SSL_CERT_FILE for the URL's host, the service's own certificate when
// Redis asks for one, and a failed handshake that fails only the notice, named and counted.
#include "integration/metrics_helpers.h"
#include "redis/redis_tls.h"
#include "tls/tls.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct TlsNoticeCase {
  std::string name;
  std::string server_names = "IP:127.0.0.1";  // the server certificate's subject alternative names
  bool server_from_other_ca = false;          // signed by a CA the service does not trust
  bool auth_clients = false;                  // Redis asks for a client certificate
  bool present_certificate = false;           // REDIS_TLS_CERT_FILE and REDIS_TLS_KEY_FILE set
  std::optional<std::string> error;           // part of the error line; nullopt: published
  std::string reason;                         // veldra_notices_failed_total's reason
};

class ReconfigureRedisTlsTest : public MetricsTest, public ::testing::WithParamInterface<TlsNoticeCase> {};

TEST_P(ReconfigureRedisTlsTest, PublishesOnlyToAVerifiedRedis) {
  const TlsNoticeCase& c = GetParam();
  const CertifiedKey ca = make_certificate_authority("veldra redis test CA");
  const CertifiedKey other_ca = make_certificate_authority("veldra other CA");
  RedisServer redis(std::nullopt, false,
                    RedisTlsSetup{make_server_certificate(c.server_from_other_ca ? other_ca : ca, c.server_names),
                                  ca.certificate_pem, c.auth_clients});
  TempDir files;
  Launch launch{.env = {{"REDIS_URL", redis.tls_url()}, {"SSL_CERT_FILE", files.write("ca.pem", ca.certificate_pem)}},
                .with_redis = false};
  if (c.present_certificate) {
    const CertifiedKey mine = make_client_certificate(ca, "veldra-reconfig");
    launch.env["REDIS_TLS_CERT_FILE"] = files.write("client.crt", mine.certificate_pem);
    launch.env["REDIS_TLS_KEY_FILE"] = files.write("client.key", mine.private_key_pem);
  }
  store().put_device(make_device("dev-tls"));
  ServiceProcess* service = start_metered(launch);
  ASSERT_NE(service, nullptr);
  Subscriber subscriber(redis.port(), "d:tunnelOutbox:*", std::nullopt);

  const Outcome outcome = reconfigure(*service, "dev-tls");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());

  if (!c.error) {
    const auto notice = subscriber.next(5s);
    ASSERT_TRUE(notice.has_value()) << "no notice published\n" << service->diagnostics();
    EXPECT_EQ(notice->channel, "d:tunnelOutbox:dev-tls");
    EXPECT_EQ(notice->payload, expected_notice(outcome.response.device_config_id()));
    EXPECT_TRUE(handler_lines(*service, 1, 300ms).empty()) << service->diagnostics();
    EXPECT_EQ(sample("veldra_notices_published_total"), 1.0);
    return;
  }
  const auto lines = handler_lines(*service, 1);
  ASSERT_EQ(lines.size(), 1u) << service->diagnostics();
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].text, StartsWith(std::string(REDIS_FAILURE) + " e="));
  EXPECT_THAT(lines[0].text, HasSubstr(*c.error));
  EXPECT_TRUE(subscriber.quiet_for(300ms)) << "nothing may be published";
  EXPECT_TRUE(wait_for_sample("veldra_notices_failed_total{reason=\"" + c.reason + "\"}", 1.0, 3s))
      << "counted as " << c.reason << "\n"
      << get("/metrics")->body;
  EXPECT_EQ(handler_lines(*service).size(), 1u) << "nothing retried\n" << service->diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Reconfigure, ReconfigureRedisTlsTest,
    ::testing::Values(
        TlsNoticeCase{.name = "TrustedServer", .error = std::nullopt, .reason = ""},
        TlsNoticeCase{.name = "ClientCertificatePresented",
                      .auth_clients = true,
                      .present_certificate = true,
                      .error = std::nullopt,
                      .reason = ""},
        TlsNoticeCase{.name = "ClientCertificateMissing",
                      .auth_clients = true,
                      .present_certificate = false,
                      // Whether Redis's alert or its reset is read first, the same words.
                      .error = MISSING_CLIENT_CERTIFICATE,
                      .reason = "auth"},
        TlsNoticeCase{
            .name = "ServerFromAnotherCa",
            .server_from_other_ca = true,
            .error = "TLS handshake failed: certificate verify failed: unable to get local issuer certificate",
            .reason = "connect"},
        TlsNoticeCase{.name = "ServerNamedOtherwise",
                      .server_names = "DNS:redis.example",
                      .error = "TLS handshake failed: Peer name 127.0.0.1 is not in peer certificate",
                      .reason = "connect"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldra::test_support::reconfigure
