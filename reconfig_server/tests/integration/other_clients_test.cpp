// The service through client stacks other than gRPC C++'s: the scripts of test_support/clients/
// on gRPC's Python library and on @grpc/grpc-js list the services by reflection, call Noop and
// ReconfigureDevice, and print what they got.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/service_fixture.h"
#include "integration/reconfigure_helpers.h"

namespace veldra::test_support {
namespace {

using ::testing::ElementsAre;

constexpr const char* DEVICE = "dev-1";
const std::string CLIENTS = VELDRA_CLIENTS_DIR;

struct Client {
  std::string name;
  // The interpreter and the script; empty with `missing` set when this machine cannot run it.
  std::vector<std::string> command;
  std::string missing;
};

std::string found_program(const std::string& name) {
  for (const char* folder : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
    if (std::filesystem::exists(folder + name)) return folder + name;
  }
  return "";
}

// Debian's python3-grpcio is for the system's interpreter, whatever else is first on PATH.
Client python_client() {
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) return {"Python", {}, python + " is not installed"};
  ChildProcess probe({python, "-c", "import grpc"}, ServiceProcess::base_env());
  if (probe.wait_exit(30s) != 0) return {"Python", {}, "the grpc module is missing (Debian's python3-grpcio)"};
  return {"Python", {python, CLIENTS + "/python/reconfig_client.py"}, ""};
}

Client node_client() {
  const std::string node = found_program("node");
  if (node.empty()) return {"Node", {}, "node is not installed"};
  if (!std::filesystem::exists(CLIENTS + "/node/node_modules/@grpc/grpc-js/package.json")) {
    return {"Node", {}, "@grpc/grpc-js is not installed in " + CLIENTS + "/node (scripts/bootstrap runs npm ci)"};
  }
  return {"Node", {node, CLIENTS + "/node/reconfig_client.js"}, ""};
}

// Which client a case runs; the machine is looked at when the case runs, not when it is listed.
struct ClientCase {
  std::string name;
  Client (*find)();
};

class OtherClientsTest : public ServiceTest, public ::testing::WithParamInterface<ClientCase> {
 protected:
  // The script's output lines, once it has ended with status 0.
  std::vector<std::string> run(const Client& client, ServiceProcess& service) {
    std::vector<std::string> argv = client.command;
    argv.push_back(service.address());
    argv.push_back(DEVICE);
    ChildProcess script(argv, ServiceProcess::base_env());
    const auto status = script.wait_exit(60s);
    script.wait_for_streams_closed(5s);
    EXPECT_EQ(status, 0) << client.name << " client\n--- stdout ---\n"
                         << script.text(ChildProcess::Stream::Out) << "--- stderr ---\n"
                         << script.text(ChildProcess::Stream::Err) << service.diagnostics();
    return script.lines(ChildProcess::Stream::Out);
  }
};

TEST_P(OtherClientsTest, ListsTheServicesAndCallsBothMethods) {
  const Client client = GetParam().find();
  if (!client.missing.empty()) {
    // CI installs both (scripts/bootstrap): there a missing one is a failure, not a skip.
    if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') FAIL() << client.missing;
    GTEST_SKIP() << client.missing;
  }
  storepb::Device device = reconfigure::make_device(DEVICE);
  store().put_device(device);
  store().put_subscription(reconfigure::metrics_subscription());
  ServiceProcess* service = start_service({.with_redis = false});
  ASSERT_NE(service, nullptr);

  const auto first = run(client, *service);
  ASSERT_EQ(store().device_configs().size(), 1u) << "the call reached the store";
  const std::string config_id = store().device_configs()[0].id();
  EXPECT_THAT(first, ElementsAre("service veldra.reconfig.v1.Reconfig", "service grpc.reflection.v1.ServerReflection",
                                 "noop OK", "reconfigure dev-1 OK reconfigured=true config_id=" + config_id));

  // The device now runs that configuration, and the next call makes the same one: the answer's
  // false comes through as well.
  device.set_config_id(config_id);
  store().put_device(device);
  const auto second = run(client, *service);
  EXPECT_THAT(second, ElementsAre("service veldra.reconfig.v1.Reconfig", "service grpc.reflection.v1.ServerReflection",
                                  "noop OK", "reconfigure dev-1 OK reconfigured=false config_id=" + config_id));
}

INSTANTIATE_TEST_SUITE_P(Clients, OtherClientsTest,
                         ::testing::Values(ClientCase{"Python", &python_client}, ClientCase{"Node", &node_client}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldra::test_support
