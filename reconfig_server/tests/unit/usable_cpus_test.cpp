// The CPUs the process may use, from its affinity mask and the quota files of its cgroups.
#include "startup/usable_cpus.h"

#include <gtest/gtest.h>

#include <map>

namespace veldra {
namespace {

// Both cgroup versions give a quota as CPU time per period, so the count is quota / period rounded
// up: 150000 / 100000 = 1.5 gives 2, and 50000 / 100000 = 0.5 gives 1. A trailing line feed is
// optional. Texts that yield no limit (max, nothing, a zero on either side, a letter inside the
// number) must give nullopt, not 0.
TEST(UsableCpus, QuotaTextsGiveWholeCpusRoundedUp) {
  const struct {
    const char* cpu_max;
    std::optional<size_t> cpus;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},     {"150000 100000", 2},        {"50000 100000\n", 1},
      {"100000 100000", 1},           {"6400000 100000", 64},     {"", std::nullopt},          {"max", std::nullopt},
      {"0 100000", std::nullopt},     {"100000 0", std::nullopt}, {"1x 100000", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(cpus_from_cpu_max(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';

  // Version 1 keeps quota and period in two files, and a quota of -1 means no limit. 250000 /
  // 100000 = 2.5 gives 3; one empty text of the pair is enough for nullopt.
  const struct {
    const char* quota;
    const char* period;
    std::optional<size_t> cpus;
  } v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"200000\n", "100000\n", 2},  {"250000", "100000", 3}, {"20000", "100000", 1},
      {"", "100000", std::nullopt},       {"100000", "", std::nullopt},
  };
  for (const auto& c : v1) EXPECT_EQ(cpus_from_cfs(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// The smallest of the affinity mask and every quota on the way from the process's cgroup to the
// root, at least one.
TEST(UsableCpus, TheSmallestOfTheMaskAndTheQuotasAbove) {
  using Files = std::map<std::string, std::string>;
  // Levels without a file are skipped, not taken as an error: the pod cases have no cpu.max for
  // /kubepods or the root and still expect 3 and 2. The cpuset case puts a quota of one CPU under
  // the cpu directory and expects 64, so that quota may not be used for a process whose only line
  // names cpuset.
  const struct {
    const char* name;
    // 0 means the mask could not be read; the online count passed below, 16, then takes its place.
    size_t affinity;
    Files files;
    size_t cpus;
  } cases[] = {
      {"no cgroup files: the mask", 64, {}, 64},
      {"v2 without a limit", 64, {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, 64},
      {"v2 in a namespace: the root's file is the container's",
       64,
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"v2, the process's own cgroup",
       64,
       {{"/proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
        {"/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "250000 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "max 100000\n"}},
       3},
      {"v2, a parent's quota is smaller",
       64,
       {{"/proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
        {"/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"}},
       2},
      {"the mask is smaller than the quota",
       2,
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
       2},
      {"v1 cpu controller",
       64,
       {{"/proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 without a limit",
       64,
       {{"/proc/self/cgroup", "4:cpuacct,cpu:/\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       64},
      {"v1 cpuset is not cpu",
       64,
       {{"/proc/self/cgroup", "5:cpuset:/a\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       64},
      {"a quota of a fraction of a CPU",
       8,
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "10000 100000"}},
       1},
      {"mask unknown: the online CPUs",
       0,
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000"}},
       16},
  };
  for (const auto& c : cases) {
    // The reader stands in for the file system: a path the case does not list reads as nullopt,
    // like a file that does not exist. The 16 online CPUs are no upper bound for a known mask,
    // since the cases with a mask of 64 and no quota expect 64.
    const size_t cpus = usable_cpus(c.affinity, 16, [&](const std::string& path) -> std::optional<std::string> {
      const auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(cpus, c.cpus) << c.name;
  }
}

}  // namespace
}  // namespace veldra
