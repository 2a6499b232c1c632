// The service's own settings, read together from the environment before anything is contacted.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "listener/listener_tls.h"
#include "tls/tls.h"

namespace veldra {
namespace {

// Feeds read_settings from a map instead of the process environment, so the tests neither change
// nor depend on real variables. The tests cover defaults, accepted values and the wording of
// refusals; a refusal is a failed StatusOr whose message is compared with the expected text. The
// TLS tests check which file variables may be set together, and the last one goes on to load real
// files, as start-up does. The text handed to read_settings points into the map and is valid just
// for the duration of the call.
StatusOr<Settings> read_from(const std::map<std::string, std::string>& variables) {
  return read_settings([&](const char* name) -> const char* {
    const auto found = variables.find(name);
    // An unset variable is a null pointer, distinct from one set to "". The difference matters:
    // EVENT_LOOPS unset leaves the choice open, while EVENT_LOOPS="" is refused.
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  const auto read = read_from({});
  // An ASSERT, because the lines below dereference `read`, which holds no settings after a
  // refusal.
  ASSERT_TRUE(read.ok()) << read.status().error_message();
  EXPECT_EQ(read->store_client, StoreClientKind::h2);
  EXPECT_EQ(read->max_calls_in_progress, 256u);
  EXPECT_EQ(read->max_calls_waiting, 4096u);
  EXPECT_EQ(read->max_streams_per_connection, 512u);
  EXPECT_EQ(read->max_notices_in_progress, 128u);
  EXPECT_EQ(read->redis_connections, RedisConnections::per_notice);
  EXPECT_EQ(read->max_decoded_answer_mib, 64u);
  // Settings without a fixed default stay empty optionals, so the code that uses them can tell
  // "not set" from a given value.
  EXPECT_FALSE(read->listen_host);
  EXPECT_FALSE(read->metrics_address);
  EXPECT_FALSE(read->shutdown_grace) << "no drain unless asked for";
  EXPECT_FALSE(read->event_loops) << "as many loops as the CPUs the process may use";
  EXPECT_EQ(read->store_url, "http://127.0.0.1:3001");
  EXPECT_EQ(read->redis_url, "redis://127.0.0.1:6379");
  EXPECT_EQ(read->port, "3003");
}

// The addresses are taken as text here and parsed where start-up reaches them; a value that is not
// UTF-8 counts as unset, as it always did.
TEST(Settings, AddressesAsGivenOrTheirDefaults) {
  const auto given = read_from({{"STORE_URL", "https://store:8443"}, {"REDIS_URL", "redis://r:1"}, {"PORT", "x"}});
  ASSERT_TRUE(given.ok()) << given.status().error_message();
  EXPECT_EQ(given->store_url, "https://store:8443");
  EXPECT_EQ(given->redis_url, "redis://r:1");
  EXPECT_EQ(given->port, "x") << "refused later, when the listener is made";
  // Neither value is valid UTF-8: the byte FF never occurs in it, and C3 opens a two-byte sequence
  // that has no second byte here. Both fall back to the defaults without an error, unlike the
  // refusals tested below.
  const auto not_utf8 = read_from({{"STORE_URL", "http://\xff"}, {"PORT", "\xc3"}});
  ASSERT_TRUE(not_utf8.ok()) << not_utf8.status().error_message();
  EXPECT_EQ(not_utf8->store_url, "http://127.0.0.1:3001");
  EXPECT_EQ(not_utf8->port, "3003");
}

TEST(Settings, RedisConnectionsPerNoticeByName) {
  // This is also the default, so what the test adds is that the spelled-out name is accepted.
  const auto read = read_from({{"REDIS_CONNECTIONS", "per-notice"}});
  ASSERT_TRUE(read.ok()) << read.status().error_message();
  EXPECT_EQ(read->redis_connections, RedisConnections::per_notice);
}

TEST(Settings, TakesEveryVariable) {
  // The values differ from the defaults, and the numbers differ from one another, so a variable
  // that is ignored or stored in the wrong field shows up. Several sit on the edge of their range:
  // 0 waiting calls, 4096 MiB, 3600 seconds and 1024 loops must still be accepted.
  const auto read = read_from({{"STORE_CLIENT", "grpc"},
                               {"MAX_CALLS_IN_PROGRESS", "8"},
                               {"MAX_CALLS_WAITING", "0"},
                               {"MAX_STREAMS_PER_CONNECTION", "100"},
                               {"MAX_NOTICES_IN_PROGRESS", "3"},
                               {"REDIS_CONNECTIONS", "persistent"},
                               {"MAX_DECODED_ANSWER_MIB", "4096"},
                               {"LISTEN_HOST", "::1"},
                               {"METRICS_ADDR", "127.0.0.1:9464"},
                               {"SHUTDOWN_GRACE_SECONDS", "3600"},
                               {"EVENT_LOOPS", "1024"}});
  ASSERT_TRUE(read.ok()) << read.status().error_message();
  const Settings& s = *read;
  EXPECT_EQ(s.store_client, StoreClientKind::grpc);
  EXPECT_EQ(s.max_calls_in_progress, 8u);
  EXPECT_EQ(s.max_calls_waiting, 0u) << "0: no call waits, every call past the cap is refused";
  EXPECT_EQ(s.max_streams_per_connection, 100u);
  EXPECT_EQ(s.max_notices_in_progress, 3u);
  EXPECT_EQ(s.redis_connections, RedisConnections::persistent);
  EXPECT_EQ(s.max_decoded_answer_mib, 4096u);
  EXPECT_EQ(s.listen_host, "::1");
  // Checked first because the next line reads through the optional.
  ASSERT_TRUE(s.metrics_address);
  EXPECT_EQ(s.metrics_address->port, 9464);
  EXPECT_EQ(s.shutdown_grace, std::chrono::seconds(3600));
  EXPECT_EQ(s.event_loops, 1024u);
}

// Each refused value is reported by its variable's name.
TEST(Settings, EachRefusalNamesItsVariable) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"STORE_CLIENT", "http2", "STORE_CLIENT must be h2 or grpc, not \"http2\""},
      {"REDIS_CONNECTIONS", "pooled", "REDIS_CONNECTIONS must be per-notice or persistent, not \"pooled\""},
      {"REDIS_CONNECTIONS", "", "REDIS_CONNECTIONS must be per-notice or persistent, not \"\""},
      {"REDIS_CONNECTIONS", "Persistent", "REDIS_CONNECTIONS must be per-notice or persistent, not \"Persistent\""},
      {"MAX_CALLS_IN_PROGRESS", "0", "MAX_CALLS_IN_PROGRESS must be a whole number from 1 to 100000"},
      {"MAX_CALLS_WAITING", "100001", "MAX_CALLS_WAITING must be a whole number from 0 to 100000"},
      {"MAX_CALLS_WAITING", "", "MAX_CALLS_WAITING must be a whole number from 0 to 100000"},
      {"MAX_CALLS_WAITING", "-1", "MAX_CALLS_WAITING must be a whole number from 0 to 100000"},
      {"MAX_STREAMS_PER_CONNECTION", "5k", "MAX_STREAMS_PER_CONNECTION must be a whole number from 1 to 100000"},
      {"MAX_NOTICES_IN_PROGRESS", " 1", "MAX_NOTICES_IN_PROGRESS must be a whole number from 1 to 100000"},
      {"MAX_DECODED_ANSWER_MIB", "0", "MAX_DECODED_ANSWER_MIB must be a whole number from 1 to 4096"},
      {"MAX_DECODED_ANSWER_MIB", "4097", "MAX_DECODED_ANSWER_MIB must be a whole number from 1 to 4096"},
      {"MAX_DECODED_ANSWER_MIB", "64M",
       "MAX_DECODED_ANSWER_MIB must be a whole number from 1 to 4096 in decimal digits, not \"64M\""},
      {"LISTEN_HOST", "localhost", "invalid LISTEN_HOST: \"localhost\""},
      {"METRICS_ADDR", "", "invalid METRICS_ADDR: \"\""},
      {"METRICS_ADDR", "127.0.0.1", "invalid METRICS_ADDR: \"127.0.0.1\""},
      {"SHUTDOWN_GRACE_SECONDS", "0", "SHUTDOWN_GRACE_SECONDS must be a whole number from 1 to 3600"},
      {"SHUTDOWN_GRACE_SECONDS", "3601", "SHUTDOWN_GRACE_SECONDS must be a whole number from 1 to 3600"},
      {"SHUTDOWN_GRACE_SECONDS", "30s",
       "SHUTDOWN_GRACE_SECONDS must be a whole number from 1 to 3600 in decimal digits, not \"30s\""},
      {"SHUTDOWN_GRACE_SECONDS", "1e3", "SHUTDOWN_GRACE_SECONDS must be a whole number from 1 to 3600"},
      {"EVENT_LOOPS", "0", "EVENT_LOOPS must be a whole number from 1 to 1024"},
      {"EVENT_LOOPS", "1025", "EVENT_LOOPS must be a whole number from 1 to 1024"},
      {"EVENT_LOOPS", "", "EVENT_LOOPS must be a whole number from 1 to 1024"},
      {"EVENT_LOOPS", "+4", "EVENT_LOOPS must be a whole number from 1 to 1024"},
      {"EVENT_LOOPS", "4 ", "EVENT_LOOPS must be a whole number from 1 to 1024 in decimal digits, not \"4 \""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since every row runs through the same lines.
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // One variable is set per row and the rest take their defaults, so the refusal can have no
    // other cause.
    const auto read = read_from({{c.name, c.value}});
    EXPECT_FALSE(read.ok());
    // Searched for as a part of the message: most rows give just its beginning, and a few spell
    // out the ending that quotes the refused value.
    EXPECT_NE(read.status().error_message().find(c.error), std::string::npos) << read.status().error_message();
  }
}

// The listener's TLS files are named by three variables: the certificate and the key together, the
// callers' CA only with them. Their contents are checked by start-up, not here.
TEST(Settings, TlsFilesGoTogether) {
  // An empty `error` means the variables are accepted. In that case an empty `files` means a
  // listener without TLS, not a failure.
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<TlsFiles> files;  // when accepted
    std::string error;              // when refused
  };
  // Where several rules are broken, the rows fix which one is reported. A key and a CA without a
  // certificate name the missing certificate, not the CA; an empty TLS_CERT_FILE is reported as
  // empty, not as unset.
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{{"TLS_CERT_FILE", "/c.pem"}, {"TLS_KEY_FILE", "/k.pem"}}, TlsFiles{"/c.pem", "/k.pem", std::nullopt}, ""},
      {{{"TLS_CERT_FILE", "/c.pem"}, {"TLS_KEY_FILE", "/k.pem"}, {"TLS_CLIENT_CA_FILE", "/ca.pem"}},
       TlsFiles{"/c.pem", "/k.pem", "/ca.pem"},
       ""},
      {{{"TLS_CERT_FILE", "/c.pem"}}, std::nullopt, "TLS_CERT_FILE is set without TLS_KEY_FILE; set both or neither"},
      {{{"TLS_KEY_FILE", "/k.pem"}}, std::nullopt, "TLS_KEY_FILE is set without TLS_CERT_FILE; set both or neither"},
      {{{"TLS_CLIENT_CA_FILE", "/ca.pem"}}, std::nullopt, "TLS_CLIENT_CA_FILE needs TLS_CERT_FILE and TLS_KEY_FILE"},
      {{{"TLS_KEY_FILE", "/k.pem"}, {"TLS_CLIENT_CA_FILE", "/ca.pem"}},
       std::nullopt,
       "TLS_KEY_FILE is set without TLS_CERT_FILE"},
      {{{"TLS_CERT_FILE", ""}, {"TLS_KEY_FILE", "/k.pem"}},
       std::nullopt,
       "TLS_CERT_FILE is empty; it must name a file"},
      {{{"TLS_CERT_FILE", "/c.pem"}, {"TLS_KEY_FILE", "/k.pem"}, {"TLS_CLIENT_CA_FILE", ""}},
       std::nullopt,
       "TLS_CLIENT_CA_FILE is empty; it must name a file"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Puts the variables of the row into the failure message; the first row sets none and shows an
    // empty trace.
    for (const auto& [name, value] : c.variables) shown += name + "=" + value + " ";
    SCOPED_TRACE(shown);
    const auto read = read_from(c.variables);
    if (!c.error.empty()) {
      EXPECT_FALSE(read.ok());
      // Compared from the start of the message, so the expected text must open it, though more may
      // follow.
      EXPECT_EQ(read.status().error_message().substr(0, c.error.size()), c.error) << read.status().error_message();
      // A refused row has no settings to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.status().error_message();
    // An ASSERT, since the lines below dereference both sides once `files` is known to be present.
    ASSERT_EQ(read->tls.has_value(), c.files.has_value());
    if (!c.files) continue;
    EXPECT_EQ(read->tls->certificate, c.files->certificate);
    EXPECT_EQ(read->tls->key, c.files->key);
    EXPECT_EQ(read->tls->client_ca, c.files->client_ca);
  }
}

// The certificate the service presents to Redis: both files or neither, only with rediss://, and
// checked at start-up as the listener's are (settings read, then the files loaded), each refusal
// naming the variable and the file.
TEST(Settings, RedisClientCertificateIsRefusedAtStartUp) {
  const test_support::TempDir dir;
  const test_support::CertifiedKey ca = test_support::make_certificate_authority("ca");
  const test_support::CertifiedKey mine = test_support::make_client_certificate(ca, "veldra-reconfig");
  const std::string cert = dir.write("client.crt", mine.certificate_pem);
  const std::string key = dir.write("client.key", mine.private_key_pem);
  // A valid key from the same authority but for another certificate: it can be read and parsed, so
  // the refusal has to come from comparing it with the certificate.
  const std::string other_key = dir.write("other.key", test_support::make_client_certificate(ca, "x").private_key_pem);
  // The file written is "gone.crt"; the suffix turns its path into one that does not exist, so
  // opening it gives the system's "No such file or directory".
  const std::string missing = dir.write("gone.crt", "") + ".missing";
  // No Redis server is needed. The URL matters for its scheme, which decides whether a client
  // certificate is allowed.
  const std::string tls_url = "rediss://127.0.0.1:6380";
  const struct {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string error;  // empty: accepted and loaded
  } cases[] = {
      {"BothWithRediss", {{"REDIS_URL", tls_url}, {"REDIS_TLS_CERT_FILE", cert}, {"REDIS_TLS_KEY_FILE", key}}, ""},
      {"OnlyTheCertificate",
       {{"REDIS_URL", tls_url}, {"REDIS_TLS_CERT_FILE", cert}},
       "REDIS_TLS_CERT_FILE is set without REDIS_TLS_KEY_FILE; set both or neither"},
      {"OnlyTheKey",
       {{"REDIS_URL", tls_url}, {"REDIS_TLS_KEY_FILE", key}},
       "REDIS_TLS_KEY_FILE is set without REDIS_TLS_CERT_FILE; set both or neither"},
      {"WithAPlainUrl",
       {{"REDIS_URL", "redis://:secret@127.0.0.1:6379"}, {"REDIS_TLS_CERT_FILE", cert}, {"REDIS_TLS_KEY_FILE", key}},
       "REDIS_TLS_CERT_FILE and REDIS_TLS_KEY_FILE need a rediss:// REDIS_URL; REDIS_URL is "
       "redis://:****@127.0.0.1:6379"},
      {"WithTheDefaultUrl",
       {{"REDIS_TLS_CERT_FILE", cert}, {"REDIS_TLS_KEY_FILE", key}},
       "REDIS_TLS_CERT_FILE and REDIS_TLS_KEY_FILE need a rediss:// REDIS_URL; REDIS_URL is redis://127.0.0.1:6379"},
      {"UnreadableCertificate",
       {{"REDIS_URL", tls_url}, {"REDIS_TLS_CERT_FILE", missing}, {"REDIS_TLS_KEY_FILE", key}},
       "cannot read REDIS_TLS_CERT_FILE " + missing + ": No such file or directory"},
      {"KeyOfAnotherCertificate",
       {{"REDIS_URL", tls_url}, {"REDIS_TLS_CERT_FILE", cert}, {"REDIS_TLS_KEY_FILE", other_key}},
       "the private key in REDIS_TLS_KEY_FILE " + other_key +
           " does not match the certificate in REDIS_TLS_CERT_FILE " + cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_from(c.variables);
    // Holds the outcome of whichever step stopped: the refusal of the settings or, if they are
    // accepted, the message from loading the files. It is empty when both succeed.
    std::string error = read.status().error_message();
    if (read.ok()) {
      // Needed before the dereference in the next line.
      ASSERT_TRUE(read->redis_tls) << "the files are kept for start-up";
      const auto loaded = load_tls_files(*read->redis_tls, REDIS_TLS_NAMES);
      error = loaded.status().error_message();
      if (loaded.ok()) {
        // The key must come back exactly as the PEM text written to the file.
        EXPECT_EQ(loaded->private_key, mine.private_key_pem);
      }
    }
    // The whole message is compared, not a part of it, and for the accepted row it must be empty.
    EXPECT_EQ(error, c.error);
    // PEM private keys carry these words in their header line, so finding them would mean that the
    // contents of the key file had reached the message. Checked for accepted and refused rows
    // alike.
    EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << "the key is never shown";
  }
}

}  // namespace
}  // namespace veldra
