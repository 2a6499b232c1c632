/*
 * Works out how many CPUs the process may use: its affinity count, lowered to the tightest cgroup
 * CPU quota found. usable_cpus() gathers the affinity count, the hardware count and a file reader
 * for the three-argument overload, which decides and reaches files only through that reader. That
 * overload finds the process's cgroup paths, tries the quota files of each directory up to the
 * root, for v2 and v1 alike, and narrows the count with each quota that parses. A missing or
 * malformed file counts as no limit, and the result is at least 1.
 */
#include "startup/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace veldra {
namespace {

constexpr std::string_view PROC_SELF_CGROUP = "/proc/self/cgroup";
constexpr std::string_view UNIFIED_ROOT = "/sys/fs/cgroup";
// Where cgroup v1's cpu controller is mounted, by the names distributions give it.
constexpr std::string_view V1_CPU_ROOTS[] = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};
// Deeper hierarchies than this are not looked up past it.
constexpr int MAX_CGROUP_DEPTH = 64;

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The number must fill the whole trimmed text: "100000\n" gives 100000, while "max", "12x", an
// empty text or a value out of range gives nothing.
std::optional<long long> whole_number(std::string_view text) {
  text = trimmed(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up, so part of a CPU counts as a whole one: 150000 over 100000 gives 249999 / 100000 = 2.
// The -1 that cgroup v1 uses for "no limit" is turned away by the first test.
std::optional<size_t> cpus_from_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<size_t>((quota + period - 1) / period);
}

struct CgroupPaths {
  std::optional<std::string> unified;  // the "0::" line's
  std::optional<std::string> v1_cpu;   // the line whose controllers include cpu
};

// /proc/self/cgroup: one "hierarchy:controllers:path" line per hierarchy.
CgroupPaths cgroup_paths(std::string_view text) {
  CgroupPaths paths;
  std::istringstream lines{std::string(text)};
  std::string line;
  for (int count = 0; count < 1000 && std::getline(lines, line); ++count) {
    // Only the first two colons split the line, so a path may contain more. "4:cpu,cpuacct:/a"
    // gives the controllers "cpu,cpuacct" and the path "/a"; a line with fewer than two colons is
    // skipped.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      paths.unified = std::move(path);
      continue;
    }
    // Compares whole names, so "cpuset" or "cpuacct" is not taken for "cpu". The last name has no
    // comma after it: `comma` becomes the size, and the next start lies past it and ends the loop.
    for (size_t start = 0; start <= controllers.size();) {
      const size_t comma = std::min(controllers.find(',', start), controllers.size());
      if (controllers.substr(start, comma - start) == "cpu") paths.v1_cpu = path;
      start = comma + 1;
    }
  }
  return paths;
}

// `path` and each of its ancestors, the root last: a parent's quota bounds its children too.
std::vector<std::string> with_ancestors(std::string path) {
  // "/a/b" gives "/a/b", "/a" and "". The root is the empty string, so a caller can append
  // "/cpu.max" without doubling the slash.
  std::vector<std::string> dirs;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (int depth = 0; depth < MAX_CGROUP_DEPTH; ++depth) {
    dirs.push_back(path);
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return dirs;
}

size_t affinity_count() {
  // Machines with more CPUs than a cpu_set_t holds refuse the small mask: ask with a larger one.
  for (size_t cpus = CPU_SETSIZE; cpus <= 64 * 1024; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const size_t count = read ? static_cast<size_t>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (read) return count;
    // EINVAL is the sign of a mask that is too small, and the size doubles from 1024 up to 65536.
    // Any other error gives 0, which usable_cpus reads as "not known".
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<size_t> cpus_from_cpu_max(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(cpu_max.substr(0, space));  // "max" is no number: no limit
  const auto period = whole_number(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return cpus_from_quota(*quota, *period);
}

std::optional<size_t> cpus_from_cfs(std::string_view quota_us, std::string_view period_us) {
  const auto quota = whole_number(quota_us);
  const auto period = whole_number(period_us);
  if (!quota || !period) return std::nullopt;
  return cpus_from_quota(*quota, *period);
}

size_t usable_cpus(size_t affinity, size_t online, const ReadFile& read) {
  // Zero means unknown for both counts. With an affinity of 8, an own cpu.max of "max 100000" and
  // a parent's of "200000 100000", the count starts at 8, is left alone by the first and drops to
  // 2 by the second.
  size_t cpus = affinity > 0 ? affinity : online;
  const auto limit_to = [&](std::optional<size_t> quota) {
    if (quota) cpus = cpus == 0 ? *quota : std::min(cpus, *quota);
  };
  const CgroupPaths paths = cgroup_paths(read(std::string(PROC_SELF_CGROUP)).value_or(""));
  if (paths.unified) {
    for (const std::string& dir : with_ancestors(*paths.unified)) {
      if (auto cpu_max = read(std::string(UNIFIED_ROOT) + dir + "/cpu.max")) limit_to(cpus_from_cpu_max(*cpu_max));
    }
  }
  if (paths.v1_cpu) {
    // Both mount names are tried. One that does not exist just yields failed reads, and reading
    // the same quota twice changes nothing, as the minimum is kept.
    for (const std::string_view root : V1_CPU_ROOTS) {
      for (const std::string& dir : with_ancestors(*paths.v1_cpu)) {
        const std::string prefix = std::string(root) + dir + "/cpu.cfs_";
        const auto quota = read(prefix + "quota_us");
        const auto period = read(prefix + "period_us");
        if (quota && period) limit_to(cpus_from_cfs(*quota, *period));
      }
    }
  }
  // With no affinity, hardware count or quota known the count is still 0 here; callers create that
  // many event loops, so it must be at least one.
  return std::max<size_t>(cpus, 1);
}

size_t usable_cpus() { return usable_cpus(affinity_count(), std::thread::hardware_concurrency(), read_whole_file); }

}  // namespace veldra
