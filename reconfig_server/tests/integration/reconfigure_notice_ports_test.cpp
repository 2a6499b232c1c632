// Notices at a rate that would use up the service's local ports if each one left its connection in
// TIME_WAIT on the service's side. Loopback hides that on an ordinary host (TIME_WAIT ports are
// reused towards loopback addresses), so the test runs itself again in a network namespace of
// its own with that reuse off and a narrow range of local ports, where each port held for a
// minute is one notice fewer.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "integration/reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::HasSubstr;

constexpr const char* INSIDE = "VELDRA_TEST_IN_PORT_NAMESPACE";
constexpr int LOCAL_PORTS = 100;          // 40000-40099: listeners and every connection take theirs
constexpr int NOTICES = 4 * LOCAL_PORTS;  // each needing a local port, all within the minute

std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs `command` through the shell: its exit status and what it wrote (both streams).
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buffer{};
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(ReconfigureTest, NoticesNeverRunOutOfLocalPorts) {
  if (std::getenv(INSIDE) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a network namespace and set its sysctls";
    // The namespace's loopback up, TIME_WAIT reuse off, the narrow port range; then this test alone.
    const std::string inner = "ip link set lo up && sysctl -q -w net.ipv4.tcp_tw_reuse=0 && sysctl -q -w "
                              "net.ipv4.ip_local_port_range='40000 " +
                              std::to_string(40000 + LOCAL_PORTS - 1) + "' && " + INSIDE + "=1 exec /proc/" +
                              std::to_string(::getpid()) + "/exe --gtest_filter=" + test_name();
    const auto [status, output] = run("unshare --net sh -c \"" + inner + "\"");
    if (status != 0 && output.find("[ RUN      ]") == std::string::npos) {
      GTEST_SKIP() << "cannot make a network namespace here:\n" << output;
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
    return;
  }

  store().put_device(make_device("dev-1"));  // no configuration yet: every call is an initial one
  ServiceProcess* service = start({.env = {{"EVENT_LOOPS", "1"}}});
  ASSERT_NE(service, nullptr);
  auto subscriber = subscribe();

  for (int i = 0; i < NOTICES; ++i) {
    const Outcome outcome = reconfigure(*service, "dev-1");
    ASSERT_TRUE(outcome.status.ok()) << "call " << i << ": " << outcome.status.error_message();
    ASSERT_TRUE(outcome.response.device_was_reconfigured());
  }
  int heard = 0;
  while (heard < NOTICES && subscriber->next(2s).has_value()) ++heard;
  EXPECT_EQ(heard, NOTICES) << "notices lost\n" << service->diagnostics();
  EXPECT_THAT(service->stderr_text(), ::testing::Not(HasSubstr("Failed connecting to Redis")));
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
