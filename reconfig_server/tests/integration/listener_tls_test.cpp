// TLS on the service's own listener (TLS_CERT_FILE, TLS_KEY_FILE, TLS_CLIENT_CA_FILE): who is let
// in, what the listener speaks, the files replaced while calls run, new files that cannot serve,
// and the start-up errors of files that cannot.
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "reconfigure_helpers.h"
#include "tls/tls.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the real service as a child process with certificates made for the test and checks its
// listener from outside, by gRPC calls, raw TLS handshakes and its stderr. The fixture makes two
// authorities, one for the listener and one for its callers, and writes the identity files that
// tls_env hands to the service as paths. Tests then change those files on disk and watch what a
// new connection is served. Log counts run from the start of the process, so the expected numbers
// build up within a test.
constexpr const char* DEVICE = "dev-tls";

// Credentials of a caller trusting `roots`, presenting `client` when given.
std::shared_ptr<grpc::ChannelCredentials> caller(const CertifiedKey& roots, const CertifiedKey* client) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = roots.certificate_pem;
  // With no client the key and chain stay empty, so the channel still verifies the listener
  // against the roots but has no certificate to present.
  if (client != nullptr) {
    options.pem_private_key = client->private_key_pem;
    options.pem_cert_chain = client->certificate_pem;
  }
  return grpc::SslCredentials(options);
}

// A channel on a connection of its own (no subchannel shared with other channels).
std::shared_ptr<grpc::Channel> own_channel(const ServiceProcess& service,
                                           const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::ChannelArguments args;
  // With retries off, a failed call reaches the test as its own status instead of being hidden by
  // a later attempt.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // gRPC normally lets channels with the same target, credentials and arguments share a
  // connection. Without the local pool a "new" channel could reuse an open connection, and neither
  // the handshake nor the newly served certificate would be exercised.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(service.address(), credentials, args);
}

// The call does not wait for the channel to become ready, so a refused handshake comes back as
// UNAVAILABLE; running out of time gives DEADLINE_EXCEEDED instead, and the tests can tell the two
// apart.
grpc::Status noop_on(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout = 5s) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  reconfigpb::NoopResponse response;
  return reconfigpb::Reconfig::NewStub(channel)->Noop(&context, reconfigpb::NoopRequest(), &response);
}

grpc::Status reconfigure_on(const std::shared_ptr<grpc::Channel>& channel, const std::string& device_id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(device_id);
  reconfigpb::ReconfigureDeviceResponse response;
  return reconfigpb::Reconfig::NewStub(channel)->ReconfigureDevice(&context, request, &response);
}

// The service's log lines at `level` whose text starts with `beginning`.
std::vector<LogLine> lines_at(const ServiceProcess& service, const std::string& level, const std::string& beginning) {
  std::vector<LogLine> found;
  for (const LogLine& line : log_lines(service.stderr_lines())) {
    // An empty beginning matches any text, so lines_at(service, "ERROR", "") collects all lines of
    // that level.
    if (line.level == level && line.text.starts_with(beginning)) found.push_back(line);
  }
  return found;
}

// Waits (bounded) until `ready` holds.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 15s) {
  // The steady clock keeps the bound right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero timeout still checks once.
  return ready();
}

class ListenerTlsTest : public ReconfigureTest {
 protected:
  void SetUp() override {
    ReconfigureTest::SetUp();
    // The device has to be in the store for ReconfigureDevice to succeed, and the files have to
    // exist before start_tls passes their paths on.
    store().put_device(make_device(DEVICE));
    write_identity(identity_);
  }

  // Replaces the service's certificate and key files, each at once.
  void write_identity(const CertifiedKey& identity) {
    // Each file changes in one step but the pair does not: for a moment the new certificate stands
    // beside the old key. The rotation test still expects one reload line and no error line.
    cert_file_ = files_.replace("server.pem", identity.certificate_pem);
    key_file_ = files_.replace("server.key", identity.private_key_pem);
  }

  // The TLS variables: the identity files, and with `mutual` the callers' CA.
  std::map<std::string, std::optional<std::string>> tls_env(bool mutual) {
    std::map<std::string, std::optional<std::string>> env = {{"TLS_CERT_FILE", cert_file_},
                                                             {"TLS_KEY_FILE", key_file_}};
    // Asking for the mutual variables also writes callers.pem, so a later call puts the good CA
    // back in that file.
    if (mutual) env["TLS_CLIENT_CA_FILE"] = files_.replace("callers.pem", callers_ca_.certificate_pem);
    return env;
  }

  // A serving service with TLS on, whose own channels are the trusted caller's.
  ServiceProcess* start_tls(bool mutual) {
    // The roots are ca_ in both modes, because the listener's identity is signed by it; caller_ is
    // presented only when the listener asks for a certificate. The result can be null, so tests
    // assert on it before use.
    return start({.env = tls_env(mutual), .credentials = caller(ca_, mutual ? &caller_ : nullptr)});
  }

  // The certificate the listener sends to a new connection, as PEM; empty when no handshake.
  std::string served_certificate(const ServiceProcess& service) {
    // Presenting caller_ lets the same helper work against a mutual listener. The front of the
    // chain is the listener's own certificate, and the empty string on failure equals no real PEM,
    // so polling for a certificate simply goes on.
    const TlsHandshake seen = tls_handshake(service.port(), {.client = &caller_});
    return seen.completed && !seen.chain_pem.empty() ? seen.chain_pem.front() : std::string();
  }

  // Members are initialised in the order they are declared, so an authority must stay above the
  // certificates it signs.
  const CertifiedKey ca_ = make_certificate_authority("veldra listener CA");
  // The name is the loopback address the callers dial; gRPC checks it against the target, and a
  // certificate for another name would fail in the client.
  const CertifiedKey identity_ = make_server_certificate(ca_, "IP:127.0.0.1");
  // A separate authority from ca_, so a listener that checked callers against its own issuer would
  // refuse caller_ and fail the tests.
  const CertifiedKey callers_ca_ = make_certificate_authority("veldra callers CA");
  const CertifiedKey caller_ = make_client_certificate(callers_ca_, "reconfig caller");
  TempDir files_;
  std::string cert_file_;
  std::string key_file_;
};

TEST_F(ListenerTlsTest, TrustedCallerCallsBothMethodsAndReflection) {
  ServiceProcess* service = start_tls(true);
  ASSERT_NE(service, nullptr);
  const auto lines = log_lines(service->stderr_lines());
  // An assertion rather than an expectation, since the next check indexes the third line.
  ASSERT_EQ(lines.size(), 3u) << service->diagnostics();
  EXPECT_EQ(lines[2].text, "Listening on 127.0.0.1:" + std::to_string(service->port()) + " for https");

  EXPECT_TRUE(service->noop().ok());
  const Outcome outcome = reconfigure(*service, DEVICE);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message() << "\n" << service->diagnostics();
  EXPECT_TRUE(outcome.response.device_was_reconfigured());
  EXPECT_FALSE(outcome.response.device_config_id().empty());
  EXPECT_EQ(store().methods().front(), "FindDevice");

  auto reflection = grpc::reflection::v1::ServerReflection::NewStub(service->channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = reflection->ServerReflectionInfo(&context);
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse response;
  ASSERT_TRUE(stream->Write(request));
  ASSERT_TRUE(stream->Read(&response));
  // Closing the sending side lets the server end the stream. Without it Finish would wait for more
  // traffic until the 10 s deadline and report a failure.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  std::vector<std::string> names;
  for (const auto& listed : response.list_services_response().service()) names.push_back(listed.name());
  // The match is exact and in order, so registering a further service, or registering these in
  // another order, changes this expectation.
  EXPECT_THAT(names, ElementsAre("veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"));
}

TEST_F(ListenerTlsTest, CallersWithoutAnAcceptedCertificateAreRefusedInTheHandshake) {
  // A well-formed client certificate whose only difference that matters is its issuer, so the
  // refusal must come from the check against TLS_CLIENT_CA_FILE.
  const CertifiedKey stranger = make_client_certificate(make_certificate_authority("some other CA"), "stranger");
  struct Case {
    std::string name;
    bool mutual;  // TLS_CLIENT_CA_FILE set
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    bool accepted;
  };
  // The TLS rows all trust ca_, so a refusal among them is the listener's decision and not the
  // caller's. The accepted rows show that the same calls work once the credentials fit.
  const std::vector<Case> cases = {
      {"no certificate, one required", true, caller(ca_, nullptr), false},
      {"certificate from another CA", true, caller(ca_, &stranger), false},
      {"plaintext against mutual TLS", true, grpc::InsecureChannelCredentials(), false},
      {"trusted certificate", true, caller(ca_, &caller_), true},
      {"plaintext against TLS", false, grpc::InsecureChannelCredentials(), false},
      {"no certificate, none asked for", false, caller(ca_, nullptr), true},
  };
  ServiceProcess* mutual = start_tls(true);
  ASSERT_NE(mutual, nullptr);
  ServiceProcess* server_only = start_tls(false);
  ASSERT_NE(server_only, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess& service = c.mutual ? *mutual : *server_only;
    // Accepted rows leave store calls behind; clearing first makes the emptiness check below speak
    // for this row alone.
    store().clear_calls();
    const auto channel = own_channel(service, c.credentials);
    const grpc::Status noop = noop_on(channel);
    const grpc::Status reconfigured = reconfigure_on(channel, DEVICE);
    if (c.accepted) {
      EXPECT_TRUE(noop.ok()) << noop.error_message();
      EXPECT_TRUE(reconfigured.ok()) << reconfigured.error_message();
    } else {
      // The connection is never established, so the status comes from the client's transport. A
      // listener that let the caller in and then rejected the call would give another code.
      EXPECT_EQ(noop.error_code(), grpc::StatusCode::UNAVAILABLE) << noop.error_message();
      EXPECT_EQ(reconfigured.error_code(), grpc::StatusCode::UNAVAILABLE) << reconfigured.error_message();
      EXPECT_THAT(store().methods(), IsEmpty()) << "a refused caller reaches nothing";
    }
  }
  // Both keep serving their trusted callers, and say nothing of the refusals.
  EXPECT_TRUE(mutual->noop().ok());
  EXPECT_TRUE(server_only->noop().ok());
  // Three is the number of start-up lines, as the first test shows, so neither the refused callers
  // nor the served calls added one.
  EXPECT_EQ(log_lines(mutual->stderr_lines()).size(), 3u) << mutual->diagnostics();
}

TEST_F(ListenerTlsTest, SpeaksTlsTwelveAndLaterWithH2AndSendsTheWholeChain) {
  const CertifiedKey intermediate = make_intermediate_authority(ca_, "veldra intermediate CA");
  const CertifiedKey leaf = make_server_certificate(intermediate, "IP:127.0.0.1");
  // The leaf must come first, followed by its issuer: that is the order in which TLS sends a
  // chain, and the key has to match the first certificate.
  cert_file_ = files_.replace("server.pem", leaf.certificate_pem + intermediate.certificate_pem);
  key_file_ = files_.replace("server.key", leaf.private_key_pem);
  // A caller trusting the root alone verifies the listener only through the intermediate it sends.
  ServiceProcess* service = start_tls(false);
  ASSERT_NE(service, nullptr);

  const TlsHandshake seen = tls_handshake(service->port());
  ASSERT_TRUE(seen.completed) << seen.error;
  // h2 is the protocol name agreed through ALPN, which gRPC clients need to speak HTTP/2 over TLS.
  EXPECT_EQ(seen.protocol, "h2");
  // The root is left out of the file and so is not expected here; the caller already holds it.
  EXPECT_THAT(seen.chain_pem, ElementsAre(leaf.certificate_pem, intermediate.certificate_pem));

  // A version bound of 0 leaves that side open: {TLS1_3_VERSION, 0} must still complete, with
  // TLSv1.3.
  struct Case {
    int min_version;
    int max_version;
    std::optional<std::string> version;  // nullopt: refused
  };
  // The third row pins both ends to 1.2, otherwise the two sides could settle on 1.3 and the row
  // would show nothing about 1.2.
  for (const Case& c : {Case{0, TLS1_VERSION, std::nullopt}, Case{0, TLS1_1_VERSION, std::nullopt},
                        Case{TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"}, Case{TLS1_3_VERSION, 0, "TLSv1.3"}}) {
    SCOPED_TRACE("highest version offered " + std::to_string(c.max_version));
    const TlsHandshake offered =
        tls_handshake(service->port(), {.min_version = c.min_version, .max_version = c.max_version});
    EXPECT_EQ(offered.completed, c.version.has_value()) << offered.error;
    if (c.version) {
      EXPECT_EQ(offered.version, *c.version);
    }
  }
  EXPECT_TRUE(service->noop().ok()) << "still serving after the refused handshakes";
}

// New connections get the new certificate as soon as the files have been replaced; calls on the
// connections already open, and calls made meanwhile, all succeed.
TEST_F(ListenerTlsTest, ReplacedFilesServeNewConnectionsWithoutFailingACall) {
  ServiceProcess* service = start_tls(true);
  ASSERT_NE(service, nullptr);
  const auto credentials = caller(ca_, &caller_);

  std::atomic<bool> stop{false};
  std::atomic<int> succeeded{0};
  std::atomic<int> on_new_connections_after{0};  // on connections opened after the new certificate was seen
  std::atomic<bool> rotated{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& what, const grpc::Status& status) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(what + ": " + std::to_string(status.error_code()) + " " + status.error_message());
  };
  // From the first thread until the joins there must be no ASSERT: its early return would destroy
  // joinable threads, which terminates the whole test program.
  std::vector<std::thread> callers;
  // A bound for the load itself, so the joins finish even if stop were set late.
  const auto load_deadline = std::chrono::steady_clock::now() + 60s;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const auto kept = own_channel(*service, credentials);  // one connection through the whole test
      for (int i = 0; !stop && std::chrono::steady_clock::now() < load_deadline; ++i) {
        // Even rounds call Noop and odd rounds reconfigure, so the open connection carries both
        // kinds of call across the rotation.
        const grpc::Status status = i % 2 == 0 ? noop_on(kept) : reconfigure_on(kept, DEVICE);
        if (status.ok()) {
          ++succeeded;
        } else {
          fail("kept connection " + std::to_string(t), status);
        }
        if (i % 5 == 0) {
          // Read before connecting. If it were read after the call, a connection opened just
          // before the rotation could be counted as one opened after it.
          const bool after = rotated.load();
          // The temporary channel ends with this statement, so rounds 0, 5, 10 and so on each make
          // a fresh handshake. These calls do not add to succeeded.
          const grpc::Status fresh = noop_on(own_channel(*service, credentials));
          if (!fresh.ok()) {
            fail("new connection", fresh);
          } else if (after) {
            ++on_new_connections_after;
          }
        }
      }
    });
  }
  // Makes sure calls are really flowing, 40 across the four threads, before the files change.
  const bool loaded = eventually([&] { return succeeded >= 40; }, 30s);
  // Signed by the same authority, so callers go on trusting the listener with unchanged roots.
  const CertifiedKey next = make_server_certificate(ca_, "IP:127.0.0.1");
  write_identity(next);
  const bool served = eventually([&] { return served_certificate(*service) == next.certificate_pem; });
  rotated = true;
  // Progress is measured from here: with 57 successes so far, the wait ends at 97 or more,
  // provided four new connections have also succeeded.
  const int before = succeeded;
  const bool kept_on = eventually([&] { return succeeded >= before + 40 && on_new_connections_after >= 4; }, 30s);
  stop = true;
  // After the joins no thread writes to failures, so it can be read below without the mutex.
  for (std::thread& t : callers) t.join();

  EXPECT_TRUE(loaded);
  EXPECT_TRUE(served) << "the new certificate is not served\n" << service->diagnostics();
  EXPECT_TRUE(kept_on) << "calls did not go on after the rotation";
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_EQ(lines_at(*service, "INFO", "TLS files reloaded").size(), 1u) << service->diagnostics();
  EXPECT_THAT(lines_at(*service, "ERROR", ""), IsEmpty());
}

// Each new set of files that cannot serve is reported once, in one error line, and the certificate
// in use stays; a good set afterwards is taken.
TEST_F(ListenerTlsTest, NewFilesThatCannotServeAreReportedOnceAndTheOldOnesKept) {
  ServiceProcess* service = start_tls(true);
  ASSERT_NE(service, nullptr);
  const std::string callers_file = tls_env(true).at("TLS_CLIENT_CA_FILE").value();
  const CertifiedKey other = make_server_certificate(ca_, "IP:127.0.0.1");
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string cause;
  };
  // The rows run in order on the same files and each starts from what the one before left. Rows
  // three and four first put back the piece broken earlier, so that the cause they expect is the
  // one reported.
  const std::vector<Case> cases = {
      {"a certificate without its key", [&] { files_.replace("server.pem", other.certificate_pem); },
       "the private key in TLS_KEY_FILE " + key_file_ + " does not match the certificate in TLS_CERT_FILE " +
           cert_file_},
      {"no certificate", [&] { files_.replace("server.pem", "not a certificate\n"); },
       "TLS_CERT_FILE " + cert_file_ + " holds no PEM certificate"},
      {"the key file gone",
       [&] {
         files_.replace("server.pem", identity_.certificate_pem);
         std::filesystem::remove(key_file_);
       },
       "cannot read TLS_KEY_FILE " + key_file_ + ": No such file or directory"},
      {"a callers' CA file without a certificate",
       [&] {
         files_.replace("server.key", identity_.private_key_pem);
         files_.replace("callers.pem", callers_ca_.private_key_pem);
       },
       "TLS_CLIENT_CA_FILE " + callers_file + " holds no PEM certificate"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].write();
    // Errors add up over the rows: row i waits for line i + 1, so the first row waits for one
    // error and the last for four.
    ASSERT_TRUE(eventually([&] { return lines_at(*service, "ERROR", "").size() > i; })) << service->diagnostics();
    // Two more looks at the unchanged files (one a second) add nothing.
    std::this_thread::sleep_for(2500ms);
    const auto errors = lines_at(*service, "ERROR", "");
    ASSERT_EQ(errors.size(), i + 1) << service->diagnostics();
    EXPECT_EQ(errors[i].text, "TLS files not reloaded: the certificate in use is kept e=" + cases[i].cause);
    // A fresh handshake shows what is really served, beyond what the log line claims.
    EXPECT_EQ(served_certificate(*service), identity_.certificate_pem);
    // For the last row this also shows that the earlier callers' CA stays in use, because caller_
    // is still accepted while callers.pem holds no certificate.
    EXPECT_TRUE(noop_on(own_channel(*service, caller(ca_, &caller_))).ok()) << "new connections are still served";
  }
  EXPECT_THAT(lines_at(*service, "INFO", "TLS files reloaded"), IsEmpty());

  // The CA file is still broken from the last row, and a new identity could not be taken until it
  // is whole again.
  files_.replace("callers.pem", callers_ca_.certificate_pem);
  write_identity(other);
  EXPECT_TRUE(eventually([&] { return served_certificate(*service) == other.certificate_pem; }))
      << service->diagnostics();
  EXPECT_EQ(lines_at(*service, "INFO", "TLS files reloaded").size(), 1u);
  // The last row put a private key where a certificate belongs, so a message quoting the file's
  // contents would show up here.
  EXPECT_THAT(service->stderr_text(), Not(HasSubstr("PRIVATE KEY")));
}

// Files that cannot serve end the start with the cause, before the store is contacted; so does a
// certificate without a key, or the other way round.
TEST_F(ListenerTlsTest, FilesThatCannotServeEndTheStartNamingTheCause) {
  const CertifiedKey other = make_server_certificate(ca_, "IP:127.0.0.1");
  // Adding a suffix to a path in the temporary directory names a file that this test does not
  // create.
  const std::string missing = files_.replace("x", "") + "-missing";
  // Kept under its own name, so cert_file_ and key_file_ remain a matching pair for the other
  // rows.
  const std::string other_key = files_.replace("other.key", other.private_key_pem);
  const std::string callers = files_.replace("callers.pem", callers_ca_.certificate_pem);
  const std::string key_as_ca = files_.replace("key-as-ca.pem", callers_ca_.private_key_pem);
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  // Errors are compared as beginnings of the line, so some rows stop before the system's reason,
  // as the one for a directory does.
  const std::vector<Case> cases = {
      {"missing certificate file",
       {{"TLS_CERT_FILE", missing}, {"TLS_KEY_FILE", key_file_}},
       "cannot read TLS_CERT_FILE " + missing + ": No such file or directory"},
      {"missing key file",
       {{"TLS_CERT_FILE", cert_file_}, {"TLS_KEY_FILE", missing}},
       "cannot read TLS_KEY_FILE " + missing + ": No such file or directory"},
      {"a directory for the certificate",
       {{"TLS_CERT_FILE", std::filesystem::path(cert_file_).parent_path().string()}, {"TLS_KEY_FILE", key_file_}},
       "cannot read TLS_CERT_FILE"},
      {"key of another certificate",
       {{"TLS_CERT_FILE", cert_file_}, {"TLS_KEY_FILE", other_key}},
       "the private key in TLS_KEY_FILE " + other_key + " does not match the certificate in TLS_CERT_FILE " +
           cert_file_},
      {"callers' CA file without a certificate",
       {{"TLS_CERT_FILE", cert_file_}, {"TLS_KEY_FILE", key_file_}, {"TLS_CLIENT_CA_FILE", key_as_ca}},
       "TLS_CLIENT_CA_FILE " + key_as_ca + " holds no PEM certificate"},
      {"missing callers' CA file",
       {{"TLS_CERT_FILE", cert_file_}, {"TLS_KEY_FILE", key_file_}, {"TLS_CLIENT_CA_FILE", missing}},
       "cannot read TLS_CLIENT_CA_FILE " + missing},
      {"certificate without key", {{"TLS_CERT_FILE", cert_file_}}, "TLS_CERT_FILE is set without TLS_KEY_FILE"},
      {"key without certificate", {{"TLS_KEY_FILE", key_file_}}, "TLS_KEY_FILE is set without TLS_CERT_FILE"},
      {"callers' CA without the pair", {{"TLS_CLIENT_CA_FILE", callers}}, "TLS_CLIENT_CA_FILE needs TLS_CERT_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses spawn and not start, because the process is expected to exit instead of coming up to
    // serve.
    ServiceProcess& service = spawn(environment({.env = c.env, .with_redis = false}));
    ASSERT_EQ(service.wait_exit(), std::optional<int>(1)) << service.diagnostics();
    const auto lines = service.stderr_lines();
    // The cause must be the sole output, and the assertion also guards the access to the first
    // line below.
    ASSERT_EQ(lines.size(), 1u) << "no log line before the error\n" << service.diagnostics();
    EXPECT_THAT(lines[0], StartsWith("Error: " + c.error));
    EXPECT_THAT(lines[0], Not(HasSubstr("PRIVATE KEY")));
  }
  // Checked once after the loop, with no clearing in between, so a store call from any of the nine
  // starts would show.
  EXPECT_THAT(store().methods(), IsEmpty()) << "the store is not contacted";
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
