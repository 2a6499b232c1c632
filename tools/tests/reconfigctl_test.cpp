// reconfigctl against the real programs: redis-server, dev-store (acting as the agents too) and
// the reconfig service, each on a free loopback port; and its retries against a stand-in service
// that refuses calls at first.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "support/processes.h"
#include "tls/tls.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"

namespace veldra::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto START_LIMIT = std::chrono::seconds(30);

class ReconfigctlTest : public ::testing::Test {
 protected:
  void SetUp() override { start(SMALL_FLEET, {}); }

  // Redis, dev-store serving `fixture` (with `store_flags`) and the service, with `service_env`
  // added to its environment; with `tls`, the credentials it is reached with over https.
  void start(const std::string& fixture, const std::vector<std::string>& store_flags,
             const std::vector<std::string>& service_env = {},
             const std::shared_ptr<grpc::ChannelCredentials>& tls = nullptr) {
    const uint16_t redis_port = free_loopback_port();
    redis_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{REDIS_SERVER, "--bind", "127.0.0.1", "--port", std::to_string(redis_port), "--save",
                                 "", "--appendonly", "no", "--dir", dir_.path()},
        std::vector<std::string>{}, dir_.path() + "/redis.out", dir_.path() + "/redis.err");
    ASSERT_TRUE(
        wait_until([&] { return read_file(dir_.path() + "/redis.out").find("Ready to accept") != std::string::npos; },
                   START_LIMIT))
        << read_file(dir_.path() + "/redis.out");
    const std::string redis_url = "redis://127.0.0.1:" + std::to_string(redis_port);

    const std::string store_out = dir_.path() + "/dev-store.out";
    std::vector<std::string> store_argv{DEV_STORE_BINARY, "--listen",          "127.0.0.1:0", "--fixture",
                                        fixture,          "--simulate-agents", redis_url};
    store_argv.insert(store_argv.end(), store_flags.begin(), store_flags.end());
    dev_store_ = std::make_unique<ChildProcess>(store_argv, std::vector<std::string>{}, store_out,
                                                dir_.path() + "/dev-store.err");
    std::smatch bound;
    const std::regex listening("dev-store listening on (127\\.0\\.0\\.1:[0-9]+)");
    std::string out;
    ASSERT_TRUE(wait_until(
        [&] {
          out = read_file(store_out);
          return std::regex_search(out, bound, listening);
        },
        START_LIMIT))
        << read_file(dir_.path() + "/dev-store.err");
    store_url_ = "http://" + bound[1].str();

    const uint16_t service_port = free_loopback_port();
    std::vector<std::string> env{"STORE_URL=" + store_url_, "REDIS_URL=" + redis_url,
                                 "PORT=" + std::to_string(service_port), "LISTEN_HOST=127.0.0.1"};
    env.insert(env.end(), service_env.begin(), service_env.end());
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{RECONFIG_SERVER_BINARY}, env,
                                              dir_.path() + "/service.out", dir_.path() + "/service.err");
    server_url_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(service_port);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(service_port),
                                       tls ? tls : grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + START_LIMIT))
        << read_file(dir_.path() + "/service.err");
  }

  CommandResult reconfigctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {RECONFIGCTL_BINARY, "--server", server_url_, "--store", store_url_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, dir_.path());
  }

  std::string write_ids(const std::string& text) {
    std::string path = dir_.path() + "/ids.txt";
    std::ofstream(path) << text;
    return path;
  }

  ScratchDir dir_;
  std::unique_ptr<ChildProcess> redis_;
  std::unique_ptr<ChildProcess> dev_store_;
  std::unique_ptr<ChildProcess> service_;
  std::string store_url_;
  std::string server_url_;
};

TEST_F(ReconfigctlTest, SummaryAndExitStatusWithOneUnknownDeviceThenNothingChanges) {
  CommandResult first =
      reconfigctl({"reconfigure", "-j", "2", "--wait-applied", "20", "dev-a", "dev-b", "ghost", "dev-c"});
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_THAT(first.err, HasSubstr("done 4: reconfigured 3, unchanged 0, failed 1 (NOT_FOUND 1)"));
  EXPECT_THAT(first.err, HasSubstr("applied: all 3 reconfigured devices"));
  EXPECT_THAT(first.out, HasSubstr("ghost  failed        NOT_FOUND: device \"ghost\" not found"));
  EXPECT_TRUE(std::regex_search(first.out, std::regex("dev-a  reconfigured  [0-9a-f]{32}\n"))) << first.out;

  // The agents applied what they were told, so a second round finds nothing to change.
  const std::string ids = write_ids("# the known devices\ndev-a\n\n  dev-b  \ndev-c\n");
  CommandResult second = reconfigctl({"reconfigure", "--json", "--from-file", ids});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("done 3: reconfigured 0, unchanged 3, failed 0"));
  EXPECT_THAT(second.out, Not(HasSubstr("\"deviceWasReconfigured\":true")));
  EXPECT_THAT(second.out, HasSubstr(R"({"deviceId":"dev-b","deviceWasReconfigured":false,"deviceConfigId":")"));
}

TEST_F(ReconfigctlTest, ShowConfigPrintsWhatTheStoreKept) {
  CommandResult reconfigured = reconfigctl({"reconfigure", "dev-b"});
  ASSERT_EQ(reconfigured.exit_code, 0) << reconfigured.err;
  std::smatch config;
  ASSERT_TRUE(std::regex_search(reconfigured.out, config, std::regex("([0-9a-f]{32})")));

  CommandResult shown = reconfigctl({"show-config", config[1].str()});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\"id\": \"" + config[1].str() + "\""));
  EXPECT_THAT(shown.out, HasSubstr("\"agentId\": \"agt-b\""));
  EXPECT_THAT(shown.out, HasSubstr("\"id\": \"si-1\""));
  EXPECT_THAT(shown.out, HasSubstr("\"filename\": \"everywhere.lambda.lua\""));

  CommandResult unknown = reconfigctl({"show-config", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("NOT_FOUND: device config \"nope\" not found"));
}

// The example fleet on a copy that a test may edit; dev-store logs every store call.
class ExampleFleetTest : public ReconfigctlTest {
 protected:
  void SetUp() override {
    fleet_ = dir_.path() + "/fleet.json";
    std::ofstream(fleet_) << read_file(EXAMPLE_FLEET);
    start(fleet_, {"--verbose"});
  }

  // Replaces `from` (which must occur) by `to` in the fleet and has dev-store reload it.
  void edit_fleet(const std::string& from, const std::string& to) {
    std::string text = read_file(fleet_);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(fleet_) << text;
    const size_t reloads = count_of(store_log(), "reloaded ");
    dev_store_->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return count_of(store_log(), "reloaded ") > reloads; }, START_LIMIT)) << store_log();
  }

  std::string store_log() { return read_file(dir_.path() + "/dev-store.err"); }

  static size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  // The store methods called, in order, as dev-store logged them in `log`.
  static std::vector<std::string> store_calls(const std::string& log) {
    std::vector<std::string> methods;
    const std::regex call("^dev-store: ((Find|CreateOrFind|Stream)[A-Za-z]+) ");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, call)) methods.push_back(match[1]);
    }
    return methods;
  }

  // The ids of the lines `<id>  <word>` in `out`.
  static std::set<std::string> devices_with(const std::string& out, const std::string& word) {
    std::set<std::string> ids;
    const std::regex line("(^|\n)(\\S+) +" + word + "(\n| )");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      ids.insert((*it)[2]);
    }
    return ids;
  }

  const std::vector<std::string> devices_ = {"dev-bare-01", "dev-edge-01", "dev-edge-02", "dev-edge-03", "dev-lab-01"};
  std::string fleet_;
};

TEST_F(ExampleFleetTest, PlanSaysWhatTheReconfigurationThenDoesAndWritesNothing) {
  std::vector<std::string> plan_all = {"plan", "-j", "1"};
  plan_all.insert(plan_all.end(), devices_.begin(), devices_.end());
  std::vector<std::string> reconfigure_all = {"reconfigure", "-j", "1"};
  reconfigure_all.insert(reconfigure_all.end(), devices_.begin(), devices_.end());

  // Before any configuration: every device would get its initial one, with the scripts uploaded.
  const CommandResult first_plan = reconfigctl(plan_all);
  EXPECT_EQ(first_plan.exit_code, 0) << first_plan.err;
  EXPECT_THAT(first_plan.err, HasSubstr("plan 5: would change 0, initial 5, unchanged 0, failed 0"));
  EXPECT_THAT(first_plan.out, HasSubstr("dev-edge-01  initial\n    would upload heartbeat.lambda.lua ("));
  std::vector<std::string> with_wait = reconfigure_all;
  with_wait.insert(with_wait.begin() + 1, {"--wait-applied", "20"});
  const CommandResult first = reconfigctl(with_wait);
  ASSERT_EQ(first.exit_code, 0) << first.err;

  const CommandResult settled = reconfigctl(plan_all);
  EXPECT_EQ(settled.exit_code, 0) << settled.err;
  EXPECT_THAT(settled.err, HasSubstr("plan 5: would change 0, initial 0, unchanged 5, failed 0"));

  // One device's fan profile and another's lambda script change.
  edit_fleet(R"({"speedPct": 100, "tempC": 75})", R"({"speedPct": 100, "tempC": 72})");
  edit_fleet("return diag.report()", "return diag.report(1)");

  const size_t before_plan = store_log().size();
  const CommandResult planned = reconfigctl(plan_all);
  const std::string plan_log = store_log().substr(before_plan);
  EXPECT_EQ(planned.exit_code, 0) << planned.err;
  EXPECT_THAT(planned.err, HasSubstr("plan 5: would change 2, initial 0, unchanged 3, failed 0"));
  EXPECT_THAT(planned.out, HasSubstr("dev-edge-03  would change\n    fan.thresholds[1].temp_c: 75 -> 72\n"));
  EXPECT_THAT(planned.out,
              HasSubstr("dev-edge-01  would change\n    would upload edge01-diagnostics.lambda.lua (86 bytes)\n"));
  EXPECT_TRUE(
      std::regex_search(planned.out, std::regex(R"(\n    lambdas\[lmb-edge01-diag\]\.script_file_id: "[^"]+" -> )"
                                                R"("<new file: edge01-diagnostics\.lambda\.lua>"\n)")))
      << planned.out;
  const CommandResult as_json = reconfigctl({"plan", "--json", "dev-edge-03"});
  EXPECT_EQ(as_json.out, R"({"deviceId":"dev-edge-03","decision":"wouldChange","uploads":[],)"
                         R"("changes":["fan.thresholds[1].temp_c: 75 -> 72"]})"
                         "\n");
  EXPECT_THAT(plan_log, Not(HasSubstr("CreateOrFindDeviceConfig")));
  EXPECT_THAT(plan_log, Not(HasSubstr("StreamUploadedFile")));

  const size_t before_reconfigure = store_log().size();
  const CommandResult reconfigured = reconfigctl(reconfigure_all);
  const std::string reconfigure_log = store_log().substr(before_reconfigure);
  EXPECT_EQ(reconfigured.exit_code, 0) << reconfigured.err;
  EXPECT_EQ(devices_with(planned.out, "would change"), devices_with(reconfigured.out, "reconfigured"));
  EXPECT_EQ(devices_with(planned.out, "would change"), (std::set<std::string>{"dev-edge-01", "dev-edge-03"}));
  EXPECT_THAT(reconfigure_log, HasSubstr("StreamUploadedFile edge01-diagnostics.lambda.lua"));

  // The same reads in the same order: the reconfiguration's calls without its writes.
  std::vector<std::string> reads = store_calls(reconfigure_log);
  std::erase_if(reads,
                [](const std::string& m) { return m == "CreateOrFindDeviceConfig" || m == "StreamUploadedFile"; });
  EXPECT_EQ(store_calls(plan_log), reads);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "FindDevice"), 5);
}

TEST_F(ExampleFleetTest, DiffNamesTheChangedFieldsOfTwoStoredConfigurations) {
  const CommandResult before = reconfigctl({"reconfigure", "dev-edge-03"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  edit_fleet(R"({"speedPct": 100, "tempC": 75})", R"({"speedPct": 90, "tempC": 72})");
  const CommandResult after = reconfigctl({"reconfigure", "dev-edge-03"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  std::smatch a;
  std::smatch b;
  ASSERT_TRUE(std::regex_search(before.out, a, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(std::regex_search(after.out, b, std::regex("[0-9a-f]{32}")));

  const CommandResult diff = reconfigctl({"diff", a.str(), b.str()});
  EXPECT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_EQ(diff.out, "fan.thresholds[1].temp_c: 75 -> 72\nfan.thresholds[1].speed_pct: 100 -> 90\n");
  const CommandResult same = reconfigctl({"diff", a.str(), a.str()});
  EXPECT_EQ(same.out, "no differences (apart from id)\n");
  const CommandResult unknown = reconfigctl({"diff", a.str(), "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("NOT_FOUND: device config \"nope\" not found"));
}

TEST(ReconfigctlWithoutServer, UnreachableServerIsAFailureWithItsStatus) {
  ScratchDir dir;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  CommandResult result =
      run_command({RECONFIGCTL_BINARY, "--server", nobody, "--timeout", "5", "reconfigure", "dev-a"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.out, HasSubstr("dev-a  failed        UNAVAILABLE: "));
  EXPECT_THAT(result.err, HasSubstr("failed 1 (UNAVAILABLE 1)"));
}

namespace reconfigpb = ::veldra::reconfig::v1;

// Stands in for a replica that is going away: refuses the first calls for each device as planned
// (UNAVAILABLE; UNKNOWN "Stream removed", as an answer cut off behind a balancer, for ids
// starting with "cut-"), then reconfigures it; "ghost" is not found.
class RefusingFirstService final : public reconfigpb::Reconfig::Service {
 public:
  explicit RefusingFirstService(std::map<std::string, int> refusals) : refusals_(std::move(refusals)) {}

  grpc::Status ReconfigureDevice(grpc::ServerContext*, const reconfigpb::ReconfigureDeviceRequest* request,
                                 reconfigpb::ReconfigureDeviceResponse* response) override {
    const std::string& id = request->device_id();
    std::lock_guard lock(mutex_);
    const int call = ++calls_[id];
    if (id == "ghost") return {grpc::StatusCode::NOT_FOUND, "device \"ghost\" not found"};
    if (call <= refusals_[id] && id.rfind("cut-", 0) == 0) return {grpc::StatusCode::UNKNOWN, "Stream removed"};
    if (call <= refusals_[id]) return {grpc::StatusCode::UNAVAILABLE, "replica going away"};
    response->set_device_was_reconfigured(true);
    response->set_device_config_id("cfg-" + id);
    return grpc::Status::OK;
  }

  int calls(const std::string& id) {
    std::lock_guard lock(mutex_);
    return calls_[id];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> refusals_;
  std::map<std::string, int> calls_;
};

// Serves `service` on 127.0.0.1:`port` (0: a free one, written back).
std::unique_ptr<grpc::Server> serve(grpc::Service& service, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}

TEST(ReconfigctlRetries, OnlyRefusedOrCutOffCallsAreRetriedAndOnlyAsOftenAsAsked) {
  RefusingFirstService service({{"flaky-1", 1}, {"flaky-2", 2}, {"flaky-3", 3}, {"cut-1", 1}, {"once", 1}});
  int port = 0;
  auto server = serve(service, port);
  ASSERT_NE(server, nullptr);
  ScratchDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  CommandResult retried = run_command({RECONFIGCTL_BINARY, "--server", url, "reconfigure", "--retries", "2", "-j", "2",
                                       "steady", "flaky-1", "flaky-2", "flaky-3", "cut-1", "ghost"},
                                      dir.path());
  EXPECT_EQ(retried.exit_code, 1) << retried.err;
  for (const auto& [id, calls] : std::map<std::string, int>{
           {"steady", 1}, {"flaky-1", 2}, {"flaky-2", 3}, {"flaky-3", 3}, {"cut-1", 2}, {"ghost", 1}}) {
    EXPECT_EQ(service.calls(id), calls) << id;
  }
  EXPECT_THAT(retried.out, HasSubstr("flaky-2  reconfigured  cfg-flaky-2\n"));
  EXPECT_THAT(retried.out, HasSubstr("flaky-3  failed        UNAVAILABLE: replica going away\n"));
  EXPECT_THAT(retried.out, HasSubstr("ghost    failed        NOT_FOUND: "));
  EXPECT_THAT(retried.out, HasSubstr("cut-1    reconfigured  cfg-cut-1\n"));
  EXPECT_THAT(retried.err, HasSubstr("done 6: reconfigured 4, unchanged 0, failed 2 (NOT_FOUND 1, UNAVAILABLE 1)"));
  EXPECT_THAT(retried.err, HasSubstr("reconfigctl: flaky-2: UNAVAILABLE: replica going away; retry 2 of 2 in "));
  EXPECT_THAT(retried.err, HasSubstr("reconfigctl: cut-1: UNKNOWN: Stream removed; retry 1 of 2 in "));
  EXPECT_THAT(retried.err, HasSubstr("retried 4 calls (6 retries)"));

  // No retries unless asked for.
  CommandResult plain = run_command({RECONFIGCTL_BINARY, "--server", url, "reconfigure", "once"}, dir.path());
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(service.calls("once"), 1);
  EXPECT_THAT(plain.out, HasSubstr("once  failed        UNAVAILABLE: replica going away"));
  EXPECT_THAT(plain.err, Not(HasSubstr("retr")));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

TEST(ReconfigctlRetries, ServiceThatStartsAfterTheFirstRefusedConnectionIsReached) {
  ScratchDir dir;
  int port = free_loopback_port();
  ChildProcess reconfigctl({RECONFIGCTL_BINARY, "--server", "http://127.0.0.1:" + std::to_string(port), "--timeout",
                            "5", "reconfigure", "--retries", "12", "dev-late"},
                           {}, dir.path() + "/out", dir.path() + "/err");
  // Nothing listens yet: the first attempt is refused and a retry is announced.
  ASSERT_TRUE(wait_until([&] { return read_file(dir.path() + "/err").find("retry 1 of 12") != std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(dir.path() + "/err");

  RefusingFirstService service({});
  auto server = serve(service, port);
  ASSERT_NE(server, nullptr) << "port " << port << " was taken meanwhile";
  EXPECT_EQ(reconfigctl.wait(std::chrono::seconds(60)), 0) << read_file(dir.path() + "/err");
  EXPECT_THAT(read_file(dir.path() + "/out"), HasSubstr("dev-late  reconfigured  cfg-dev-late"));
  EXPECT_THAT(read_file(dir.path() + "/err"), HasSubstr("UNAVAILABLE"));
  EXPECT_EQ(service.calls("dev-late"), 1);
}

TEST(ReconfigctlWithoutServer, UrlsNeverShowTheirPassword) {
  ScratchDir dir;
  const std::string port = std::to_string(free_loopback_port());
  for (const std::string& url :
       {"https://admin:s3cr3t pass@127.0.0.1:" + port, "http://admin:p@ss#word@127.0.0.1:" + port,
        "http://admin:hunter2@127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    CommandResult result = run_command({RECONFIGCTL_BINARY, "--server", url, "--timeout", "5", "noop"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(result.err, Not(HasSubstr("ss#word")));
    EXPECT_THAT(result.err, Not(HasSubstr("hunter2")));
    EXPECT_THAT(result.err, HasSubstr("****@127.0.0.1:" + port));
  }
}

// An https server is verified against the same trust anchors as the service uses: the system
// trust store, or the file SSL_CERT_FILE names.
TEST(ReconfigctlOverTls, VerifiesTheServerAgainstTheTrustStore) {
  class NoopOnly final : public reconfig::v1::Reconfig::Service {
    grpc::Status Noop(grpc::ServerContext*, const reconfig::v1::NoopRequest*, reconfig::v1::NoopResponse*) override {
      return grpc::Status::OK;
    }
  } service;
  const CertifiedKey ca = make_certificate_authority("reconfigctl test CA");
  const CertifiedKey identity = make_server_certificate(ca, "IP:127.0.0.1");
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({identity.private_key_pem, identity.certificate_pem});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  TempDir files;
  const std::string trusted = files.write("trusted.pem", ca.certificate_pem);
  const std::string other = files.write("other.pem", make_certificate_authority("another CA").certificate_pem);
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  ScratchDir dir;
  const auto noop_trusting = [&](const std::string& roots) {
    return run_command(
        {"/usr/bin/env", "SSL_CERT_FILE=" + roots, RECONFIGCTL_BINARY, "--server", url, "--timeout", "10", "noop"},
        dir.path());
  };
  const CommandResult with_its_ca = noop_trusting(trusted);
  EXPECT_EQ(with_its_ca.exit_code, 0) << with_its_ca.err;
  EXPECT_THAT(with_its_ca.out, HasSubstr(url + " answered Noop"));
  const CommandResult with_another_ca = noop_trusting(other);
  EXPECT_EQ(with_another_ca.exit_code, 1);
  EXPECT_THAT(with_another_ca.err, HasSubstr("UNAVAILABLE"));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

// The service with mutual TLS on: reconfigctl reaches it with --ca, --cert and --key.
class ReconfigctlMutualTlsTest : public ReconfigctlTest {
 protected:
  void SetUp() override {
    const CertifiedKey identity = make_server_certificate(ca_, "IP:127.0.0.1");
    grpc::SslCredentialsOptions trusted;
    trusted.pem_root_certs = ca_.certificate_pem;
    trusted.pem_private_key = caller_.private_key_pem;
    trusted.pem_cert_chain = caller_.certificate_pem;
    start(SMALL_FLEET, {},
          {"TLS_CERT_FILE=" + files_.write("server.pem", identity.certificate_pem),
           "TLS_KEY_FILE=" + files_.write("server.key", identity.private_key_pem),
           "TLS_CLIENT_CA_FILE=" + files_.write("callers.pem", callers_ca_.certificate_pem)},
          grpc::SslCredentials(trusted));
  }

  const CertifiedKey ca_ = make_certificate_authority("reconfigctl listener CA");
  const CertifiedKey callers_ca_ = make_certificate_authority("reconfigctl callers CA");
  const CertifiedKey caller_ = make_client_certificate(callers_ca_, "reconfigctl");
  TempDir files_;
};

TEST_F(ReconfigctlMutualTlsTest, CallsWithItsCertificateAndIsRefusedWithout) {
  const std::string ca = files_.write("ca.pem", ca_.certificate_pem);
  const std::string cert = files_.write("caller.pem", caller_.certificate_pem);
  const std::string key = files_.write("caller.key", caller_.private_key_pem);
  const std::string other_ca = files_.write("other.pem", make_certificate_authority("other CA").certificate_pem);
  const CertifiedKey stranger = make_client_certificate(make_certificate_authority("stranger CA"), "stranger");
  const std::string stranger_cert = files_.write("stranger.pem", stranger.certificate_pem);
  const std::string stranger_key = files_.write("stranger.key", stranger.private_key_pem);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string shown;  // in standard output when it succeeds, in standard error otherwise
  };
  const std::vector<Case> cases = {
      {"its CA and certificate", {"--ca", ca, "--cert", cert, "--key", key, "noop"}, 0, "answered Noop"},
      {"reconfigure", {"--ca", ca, "--cert", cert, "--key", key, "reconfigure", "dev-b"}, 0, "dev-b  reconfigured"},
      {"no certificate", {"--ca", ca, "noop"}, 1, "UNAVAILABLE"},
      {"certificate of another CA",
       {"--ca", ca, "--cert", stranger_cert, "--key", stranger_key, "noop"},
       1,
       "UNAVAILABLE"},
      {"server not trusted", {"--ca", other_ca, "--cert", cert, "--key", key, "noop"}, 1, "UNAVAILABLE"},
      {"certificate without key", {"--ca", ca, "--cert", cert, "noop"}, 1, "--cert and --key go together"},
      {"unreadable CA file", {"--ca", files_.write("x", "") + "-missing", "noop"}, 1, "--ca "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--timeout", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandResult result = reconfigctl(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_THAT(c.exit_code == 0 ? result.out : result.err, HasSubstr(c.shown));
  }
  // The TLS flags are for an https server only.
  const CommandResult plain = run_command(
      {RECONFIGCTL_BINARY, "--server", "http://127.0.0.1:1", "--ca", ca, "--timeout", "5", "noop"}, dir_.path());
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_THAT(plain.err, HasSubstr("--ca, --cert and --key apply to an https URL"));
}

}  // namespace
}  // namespace veldra::test_support
