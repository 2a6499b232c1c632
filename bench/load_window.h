#pragma once
// The measuring part shared by bench-load and bench-floor.
//
// N slots each run one unit of work after the other (a unit is "a call": one RPC for bench-load,
// one device's store calls for bench-floor); the completion of a unit starts the slot's next one.
// Slots start spread over --ramp-s. The measured window opens once every slot has completed a
// unit and at least --warmup-s have passed (a steady state), and closes after --duration-s once
// every slot has completed two units in it (at most --window-max-s); then no unit is started and
// the ones in flight are awaited, at most --deadline-ms + 5 s.
//
// Figures of the window: latency percentiles of the units completed in it; calls/s as the sum over
// slots of each slot's own rate between its first and last completion in the window (with many
// calls in flight, completions come in waves, and a plain count over a window that is a few
// latencies long depends on where the waves fall); the CPU of the --watch-pid processes (from
// /proc/PID/stat) and of this process (getrusage) over the window.
// Output: a human summary on stderr and one "result key=value ..." line on stdout.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_cli.h"
#include "grpc_status/status_text.h"

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr int64_t NEVER = INT64_MAX;

struct WindowOptions {
  int concurrency = 1;
  double duration_s = 5;      // measured window
  double warmup_s = 1;        // at least this long before the window
  double warmup_max_s = 120;  // the window opens by then even if some slot has not completed a unit
  double window_max_s = 60;   // the window closes by then even if some slot has not completed two units
  double ramp_s = 0;          // slots start spread over this long
  int64_t max_calls = 0;      // 0: no count bound (the time bound still holds)
  int deadline_ms = 30000;    // bounds the wait for the units in flight at the end
  std::vector<int> watch_pids;
};

// The window options, for a program's command line.
inline void add_window_options(CLI::App& app, WindowOptions& o) {
  app.add_option("--concurrency", o.concurrency, "slots, each one unit of work after the other")->capture_default_str();
  app.add_option("--duration-s", o.duration_s, "measured window")->capture_default_str();
  app.add_option("--warmup-s", o.warmup_s, "at least this long before the window")->capture_default_str();
  app.add_option("--warmup-max-s", o.warmup_max_s, "the window opens by then")->capture_default_str();
  app.add_option("--window-max-s", o.window_max_s, "the window closes by then")->capture_default_str();
  app.add_option("--ramp-s", o.ramp_s, "slots start spread over this long")->capture_default_str();
  app.add_option("--max-calls", o.max_calls, "units in all; 0: no count bound")->capture_default_str();
  app.add_option("--deadline-ms", o.deadline_ms, "bounds the wait for the units in flight at the end")
      ->capture_default_str();
  app.add_option("--watch-pid", o.watch_pids, "a process whose CPU is measured over the window (repeatable)");
}

// What is wrong with the window options; nullptr when nothing.
inline const char* window_options_error(const WindowOptions& o) {
  if (o.concurrency < 1 || o.concurrency > 100000) return "--concurrency is 1..100000";
  if (!(o.duration_s > 0 && o.duration_s <= 3600)) return "--duration-s is in (0, 3600]";
  if (!(o.warmup_s >= 0 && o.warmup_s <= 600)) return "--warmup-s is in [0, 600]";
  if (!(o.warmup_max_s >= o.warmup_s && o.warmup_max_s <= 600)) return "--warmup-max-s is in [warmup, 600]";
  if (!(o.window_max_s >= o.duration_s && o.window_max_s <= 3600)) return "--window-max-s is in [duration, 3600]";
  if (!(o.ramp_s >= 0 && o.ramp_s <= 60)) return "--ramp-s is in [0, 60]";
  if (o.max_calls < 0) return "--max-calls is >= 0";
  if (o.deadline_ms < 1 || o.deadline_ms > 600000) return "--deadline-ms is 1..600000";
  if (o.watch_pids.size() > 8) return "--watch-pid: at most 8";
  for (int pid : o.watch_pids) {
    if (pid <= 0) return "--watch-pid: positive pids";
  }
  return nullptr;
}

inline bool is_loopback_target(const std::string& target) {
  return target.rfind("127.", 0) == 0 || target.rfind("localhost:", 0) == 0 || target.rfind("[::1]", 0) == 0;
}

inline int64_t ns_since(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count();
}

// State of one run, shared by its slots.
struct Run {
  Run(const WindowOptions& o, const char* name) : options(o), program(name) {}

  const WindowOptions& options;
  const char* const program;
  Clock::time_point began;
  // Nanoseconds after `began`; NEVER until known.
  std::atomic<int64_t> stop_issuing_ns{NEVER};
  std::atomic<int64_t> cap_hit_ns{NEVER};
  std::atomic<int> slots_warm{0};
  std::atomic<int64_t> all_warm_ns{NEVER};
  std::atomic<int64_t> window_start_ns{NEVER};
  std::atomic<int> slots_ready{0};  // slots with two completions in the window
  std::atomic<int64_t> issued{0};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};

  std::mutex mu;
  std::condition_variable all_done;
  int slots_running = 0;
  std::map<std::string, uint64_t> failures;  // by kind, guarded by mu

  void record_ok() { ok.fetch_add(1, std::memory_order_relaxed); }

  void record_failure(const std::string& kind, const std::string& detail) {
    failed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mu);
    if (failures[kind]++ == 0) {
      std::fprintf(stderr, "%s: first failure of kind %s: %s\n", program, kind.c_str(), detail.c_str());
    }
  }
};

struct Completion {
  int64_t end_ns;
  uint32_t latency_us;
};

// The timing of one slot's units. Only the thread of the slot's current completion touches it.
class SlotTally {
 public:
  explicit SlotTally(Run& run) : run_(run) { completions_.reserve(256); }

  // Whether the slot may start its next unit now; when not, the slot has ended.
  bool begin() {
    const auto now = Clock::now();
    const int64_t now_ns = ns_since(run_.began, now);
    bool stop = now_ns >= run_.stop_issuing_ns.load(std::memory_order_acquire);
    if (!stop && run_.options.max_calls > 0 &&
        run_.issued.fetch_add(1, std::memory_order_relaxed) >= run_.options.max_calls) {
      int64_t never = NEVER;
      run_.cap_hit_ns.compare_exchange_strong(never, now_ns);
      stop = true;
    }
    if (stop) {
      std::lock_guard<std::mutex> lock(run_.mu);
      if (--run_.slots_running == 0) run_.all_done.notify_all();
      return false;
    }
    started_ = now;
    return true;
  }

  // Records the end of the unit begun last (whatever its outcome).
  void end() {
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
    const int64_t now_ns = ns_since(run_.began, now);
    completions_.push_back({now_ns, static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX))});
    const int64_t window_start = run_.window_start_ns.load(std::memory_order_acquire);
    if (window_start != NEVER && now_ns >= window_start && ++in_window_ == 2) {
      run_.slots_ready.fetch_add(1, std::memory_order_acq_rel);
    }
    if (units_++ == 0 && run_.slots_warm.fetch_add(1, std::memory_order_acq_rel) + 1 == run_.options.concurrency) {
      run_.all_warm_ns.store(now_ns, std::memory_order_release);
    }
  }

  // Units this slot has completed so far.
  int64_t units() const { return units_; }
  const std::vector<Completion>& completions() const { return completions_; }

 private:
  Run& run_;
  Clock::time_point started_;
  int64_t units_ = 0;
  int in_window_ = 0;
  std::vector<Completion> completions_;
};

inline double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process in clock ticks; -1 when it cannot be read.
inline long long proc_cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// {busy, total} ticks of the whole machine.
inline std::pair<long long, long long> machine_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long v[8] = {0};
  in >> cpu;
  for (auto& x : v) in >> x;
  const long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  return {busy, busy + v[3] + v[4]};
}

struct Snapshot {
  std::vector<long long> pid_ticks;
  std::pair<long long, long long> machine;
  double self_cpu;
};

inline Snapshot snapshot(const WindowOptions& o) {
  Snapshot s;
  for (int pid : o.watch_pids) s.pid_ticks.push_back(proc_cpu_ticks(pid));
  s.machine = machine_ticks();
  s.self_cpu = self_cpu_seconds();
  return s;
}

// Runs the whole measurement and ends the process: starts every slot with `start_slot(i)`
// (spread over --ramp-s), opens and closes the window, awaits the units in flight, prints the
// summary and the result line ("result rpc=LABEL ..."), and exits: 0 when no unit failed, 1 when
// some did, 4 when some were still unanswered at the bound. `tallies[i]` is slot i's tally;
// `extra` ("key=value ...") ends the result line.
[[noreturn]] inline void measure_and_exit(Run& run, const std::string& label,
                                          const std::vector<const SlotTally*>& tallies,
                                          const std::function<void(int)>& start_slot, const std::string& extra = {}) {
  const WindowOptions& o = run.options;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));

  run.began = Clock::now();
  run.slots_running = o.concurrency;
  for (int i = 0; i < o.concurrency; ++i) {
    if (o.ramp_s > 0) {
      std::this_thread::sleep_until(run.began +
                                    std::chrono::nanoseconds(static_cast<int64_t>(o.ramp_s * 1e9 * i / o.concurrency)));
    }
    start_slot(i);
  }

  // The window opens when every slot has completed a unit (bounded by --warmup-max-s).
  const int64_t warmup_ns = static_cast<int64_t>(o.warmup_s * 1e9);
  const int64_t warmup_max_ns = static_cast<int64_t>(o.warmup_max_s * 1e9);
  for (;;) {
    const int64_t now_ns = ns_since(run.began, Clock::now());
    const int64_t warm = run.all_warm_ns.load(std::memory_order_acquire);
    if ((warm != NEVER && now_ns >= warmup_ns) || now_ns >= warmup_max_ns || run.cap_hit_ns.load() != NEVER) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Snapshot before = snapshot(o);
  const int64_t window_start_ns = ns_since(run.began, Clock::now());
  run.window_start_ns.store(window_start_ns, std::memory_order_release);
  const int64_t window_min_end = window_start_ns + static_cast<int64_t>(o.duration_s * 1e9);
  const int64_t window_max_end = window_start_ns + static_cast<int64_t>(o.window_max_s * 1e9);
  // Wait to the end of the window, or until the count bound stopped the run.
  for (;;) {
    const int64_t now_ns = ns_since(run.began, Clock::now());
    if (now_ns >= window_max_end || run.cap_hit_ns.load() != NEVER) break;
    if (now_ns >= window_min_end && run.slots_ready.load(std::memory_order_acquire) >= o.concurrency) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Snapshot after = snapshot(o);
  const int64_t window_end_ns =
      std::max(window_start_ns, std::min(ns_since(run.began, Clock::now()), run.cap_hit_ns.load()));
  run.stop_issuing_ns.store(window_end_ns, std::memory_order_release);
  const double window_s = static_cast<double>(window_end_ns - window_start_ns) / 1e9;

  // A unit in flight ends by its deadline; allow that much after the last one could have started.
  const auto wait_bound = run.began + std::chrono::nanoseconds(window_end_ns) +
                          std::chrono::milliseconds(o.deadline_ms) + std::chrono::seconds(5);
  bool finished;
  {
    std::unique_lock<std::mutex> lock(run.mu);
    finished = run.all_done.wait_until(lock, wait_bound, [&] { return run.slots_running == 0; });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - run.began).count();

  if (!finished) {
    int stuck;
    {
      std::lock_guard<std::mutex> lock(run.mu);
      stuck = run.slots_running;
    }
    std::fprintf(stderr, "%s: %d calls still unanswered 5 s after their deadline; giving up\n", run.program, stuck);
    std::printf("result rpc=%s concurrency=%d calls_total=%llu ok=%llu failures=%llu hung=%d elapsed_s=%.3f\n",
                label.c_str(), o.concurrency, static_cast<unsigned long long>(run.ok + run.failed),
                static_cast<unsigned long long>(run.ok.load()), static_cast<unsigned long long>(run.failed.load()),
                stuck, elapsed);
    std::fflush(stdout);
    std::_Exit(4);
  }

  uint64_t calls_total = 0;
  std::vector<uint32_t> window;
  double rate = 0;                                      // calls/s: the sum of every slot's own rate in the window
  int rated_slots = 0;                                  // slots with two completions in the window
  int64_t first_answer_ns = NEVER, last_answer_ns = 0;  // over the whole run, from its start
  for (const SlotTally* tally : tallies) {
    calls_total += tally->completions().size();
    for (const auto& c : tally->completions()) {
      first_answer_ns = std::min(first_answer_ns, c.end_ns);
      last_answer_ns = std::max(last_answer_ns, c.end_ns);
    }
    int64_t first = NEVER, last = 0;
    int in_window = 0;
    for (const auto& c : tally->completions()) {
      if (c.end_ns >= window_start_ns && c.end_ns < window_end_ns) {
        window.push_back(c.latency_us);
        first = std::min(first, c.end_ns);
        last = std::max(last, c.end_ns);
        ++in_window;
      }
    }
    if (in_window >= 2 && last > first) {
      rate += (in_window - 1) / (static_cast<double>(last - first) / 1e9);
      ++rated_slots;
    }
  }
  std::sort(window.begin(), window.end());
  auto pct = [&](double p) -> double {
    if (window.empty()) return 0;
    const size_t i = static_cast<size_t>(p * static_cast<double>(window.size() - 1) + 0.5);
    return window[std::min(i, window.size() - 1)] / 1000.0;
  };
  const uint64_t failures = run.failed.load();
  std::string kinds;
  for (const auto& [kind, n] : run.failures) kinds += (kinds.empty() ? "" : ",") + kind + ":" + std::to_string(n);

  // CPU in the window: each watched process, this process, and everything else on the machine.
  std::string cpu;
  double watched_s = 0;
  for (size_t i = 0; i < o.watch_pids.size(); ++i) {
    const long long d =
        (before.pid_ticks[i] < 0 || after.pid_ticks[i] < 0) ? -1 : after.pid_ticks[i] - before.pid_ticks[i];
    cpu += (cpu.empty() ? "" : ",") + std::to_string(o.watch_pids[i]) + ":" + std::to_string(d);
    if (d > 0) watched_s += static_cast<double>(d) / tick;
  }
  const double driver_s = after.self_cpu - before.self_cpu;
  const double machine_total = static_cast<double>(after.machine.second - before.machine.second);
  const double machine_busy = static_cast<double>(after.machine.first - before.machine.first);
  const double busy_pct = machine_total > 0 ? 100.0 * machine_busy / machine_total : 0;
  // Busy time not accounted to the watched processes or this one, in % of one core.
  const double others_core_pct =
      window_s > 0 ? std::max(0.0, 100.0 * (machine_busy / tick - watched_s - driver_s) / window_s) : 0;
  // This process's CPU per unit, counted like the watched processes' (rate x window units).
  const double rated_units = rate * window_s;
  const double driver_us_per_call = rated_units > 0 ? 1e6 * driver_s / rated_units : 0;

  std::fprintf(stderr,
               "%s: %s x%d: window %.2f s: %zu calls = %.0f calls/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, "
               "own CPU %.0f us/call; run: %llu calls, %llu failures%s%s\n",
               run.program, label.c_str(), o.concurrency, window_s, window.size(), rate, pct(0.50), pct(0.99), pct(1.0),
               driver_us_per_call, static_cast<unsigned long long>(calls_total),
               static_cast<unsigned long long>(failures), kinds.empty() ? "" : " ", kinds.c_str());
  std::printf(
      "result rpc=%s concurrency=%d calls_total=%llu ok=%llu failures=%llu hung=0 elapsed_s=%.3f window_s=%.3f "
      "window_calls=%zu rated_slots=%d calls_per_s=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f driver_core_pct=%.1f "
      "machine_busy_pct=%.1f others_core_pct=%.1f cpu_ticks=%s capped=%d failure_kinds=%s driver_cpu_s=%.4f "
      "driver_us_per_call=%.1f window_start_s=%.3f window_end_s=%.3f first_answer_s=%.3f last_answer_s=%.3f%s%s\n",
      label.c_str(), o.concurrency, static_cast<unsigned long long>(calls_total),
      static_cast<unsigned long long>(run.ok.load()), static_cast<unsigned long long>(failures), elapsed, window_s,
      window.size(), rated_slots, rate, pct(0.50), pct(0.99), pct(1.0), window_s > 0 ? 100.0 * driver_s / window_s : 0,
      busy_pct, others_core_pct, cpu.empty() ? "-" : cpu.c_str(), run.cap_hit_ns.load() != NEVER ? 1 : 0,
      kinds.empty() ? "-" : kinds.c_str(), driver_s, driver_us_per_call, static_cast<double>(window_start_ns) / 1e9,
      static_cast<double>(window_end_ns) / 1e9,
      first_answer_ns == NEVER ? -1.0 : static_cast<double>(first_answer_ns) / 1e9,
      static_cast<double>(last_answer_ns) / 1e9, extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
  // Skip tearing gRPC down: nothing is in flight, and exit is the quickest bounded stop.
  std::_Exit(failures == 0 ? 0 : 1);
}

}  // namespace bench
