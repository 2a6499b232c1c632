#pragma once
// How many CPUs the process may use: the CPUs its affinity mask allows, fewer when its cgroup's
// CPU quota allows less time than that (a replica limited to one CPU on a 64-core node may run
// on any of the 64, but only for one CPU's worth of time). What is sized by it, such as the store
// link's loops, then matches what the process gets rather than the machine it runs on.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veldra {

// A file's text, or none when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs a cgroup v2 cpu.max allows ("max 100000": no limit; "150000 100000": 2), rounded up.
// None when it sets no limit or cannot be read.
std::optional<size_t> cpus_from_cpu_max(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us ("-1": no limit) and cpu.cfs_period_us.
std::optional<size_t> cpus_from_cfs(std::string_view quota_us, std::string_view period_us);

// From `affinity` (the CPUs of the affinity mask; 0 when unknown, then `online`) and the quotas of
// the process's cgroup and its ancestors, found through /proc/self/cgroup and read with `read`
// (cgroup v2 cpu.max; v1 cpu.cfs_quota_us and cpu.cfs_period_us): the smallest, at least 1.
size_t usable_cpus(size_t affinity, size_t online, const ReadFile& read);

// The calling process's.
size_t usable_cpus();

}  // namespace veldra
