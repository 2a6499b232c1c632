// Micro-benchmarks of the scripts' MD5 digests (Google Benchmark):
// - ScriptFilesOfOneCall: the 13 script files of one typical ReconfigureDevice (10 lambdas and 3
//   trigger types, 2 KiB each, as bench-store's fleet) through generate_file_from_contents, on a
//   store that answers every lookup at once with a match; cache:0 digests every time.
// - Md5Uncached, Md5Hit, Md5Miss: one 2 KiB script digested without the cache, found in it, and
//   new every time (so every digest also inserts and, once the share is full, evicts).
// - HitThreadLocal against HitSharded: the same hits on 1-8 threads at once, through each
//   thread's own cache or through one cache of 16 shards under a mutex each.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "generate_config/script_files.h"
#include "runtime/task.h"
#include "store/store_client.h"
#include "text/md5.h"
#include "text/md5_cache.h"

namespace veldra {
namespace {

constexpr size_t SCRIPT_BYTES = 2048;
constexpr int SCRIPTS_PER_CALL = 13;
constexpr size_t TOTAL_BYTES = 16 * 1024 * 1024;
constexpr size_t LARGEST_ENTRY_BYTES = 256 * 1024;
constexpr size_t BENCH_THREADS = 16;

// Deterministic Lua-like text of exactly `bytes` bytes, different for every name.
std::string script_text(const std::string& name, size_t bytes) {
  std::string s = "-- " + name + "\nlocal M = {}\n";
  for (int line = 0; s.size() < bytes; ++line) {
    s += "function M.step_" + std::to_string(line) + "(event, state)\n  local v = event.value or " +
         std::to_string(line * 7 % 113) + "\n  return v\nend\n";
  }
  s.resize(bytes);
  return s;
}

struct Script {
  std::string filename;
  std::string contents;
};

std::vector<Script> scripts_of_one_call() {
  std::vector<Script> scripts;
  for (int i = 0; i < SCRIPTS_PER_CALL; ++i) {
    const std::string name = i < 10 ? "lambda-" + std::to_string(i) : "trigger-type-" + std::to_string(i - 10);
    scripts.push_back({name + ".lua", script_text(name, SCRIPT_BYTES)});
  }
  return scripts;
}

// Every FindFileInfos answers one stored file, at once, on the calling thread.
class MatchingStore final : public store::StoreTransport {
 public:
  MatchingStore() {
    storepb::FindFileInfosResponse found;
    auto* info = found.add_file_infos();
    info->set_id("file-0123456789abcdef");
    info->set_filename("lambda-0.lua");
    info->set_size(SCRIPT_BYTES);
    answer_ = found.SerializeAsString();
  }
  void start(store::OutgoingCall& call) override {
    call.status = grpc::Status::OK;
    call.answer = answer_;
    call.complete();
  }

 private:
  std::string answer_;
};

Task<void> generate_all(StoreClient& store, generate_config::ScriptFiles& policy, const std::vector<Script>& scripts,
                        int& failures) {
  for (const auto& script : scripts) {
    auto file = co_await generate_config::generate_file_from_contents(store, policy, script.filename, script.contents);
    if (!file.ok()) ++failures;
    benchmark::DoNotOptimize(file);
  }
}

Md5CacheLimits bench_limits(size_t total_bytes = TOTAL_BYTES) {
  return {.total_bytes = total_bytes, .largest_entry_bytes = LARGEST_ENTRY_BYTES, .threads = BENCH_THREADS};
}

// Empties the calling thread's cache: its next digest follows a bound of 0, which evicts all.
void empty_this_thread_cache() {
  set_md5_cache_limits(bench_limits(0));
  md5_digest_cached("");
  set_md5_cache_limits(bench_limits());
}

// Other scripts that fill most of the thread's share, as a service that has seen many of the
// fleet's scripts holds: the lookups then hash the content rather than scan a handful of entries.
void fill_this_thread_cache() {
  const size_t share = TOTAL_BYTES / BENCH_THREADS;
  for (int i = 0; md5_cache_bytes_of_this_thread() + 2 * Md5Cache::Entries::cost(SCRIPT_BYTES) < share; ++i) {
    md5_digest_cached(script_text("other-" + std::to_string(i), SCRIPT_BYTES));
  }
}

// Each run starts from an empty cache on the thread that runs thread 0 (the others are new).
void with_empty_cache(const benchmark::State&) { empty_this_thread_cache(); }

// cache: 0 off (every digest made), 1 on and holding only these scripts, 2 on and nearly full.
void cache_as_asked(const benchmark::State& state) {
  empty_this_thread_cache();
  if (state.range(0) == 0) set_md5_cache_limits(bench_limits(0));
  if (state.range(0) == 2) fill_this_thread_cache();
}

void ScriptFilesOfOneCall(benchmark::State& state) {
  const auto scripts = scripts_of_one_call();
  MatchingStore transport;
  StoreClient store(transport);
  generate_config::UploadScriptFiles policy;
  int failures = 0;
  for (auto _ : state) {
    // The store answers at once, so the whole chain has ended when spawn returns.
    spawn(generate_all(store, policy, scripts, failures));
  }
  if (failures > 0) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SCRIPTS_PER_CALL);
  set_md5_cache_limits(bench_limits());
}
BENCHMARK(ScriptFilesOfOneCall)->ArgName("cache")->Arg(0)->Arg(1)->Arg(2)->Setup(cache_as_asked);

void Md5Uncached(benchmark::State& state) {
  const std::string script = script_text("one", SCRIPT_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(md5_digest(script));
}
BENCHMARK(Md5Uncached);

void Md5Hit(benchmark::State& state) {
  const std::string script = script_text("one", SCRIPT_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(md5_digest_cached(script));
}
BENCHMARK(Md5Hit)->ArgName("cache")->Arg(1)->Arg(2)->Setup(cache_as_asked);

void Md5Miss(benchmark::State& state) {
  std::string script = script_text("one", SCRIPT_BYTES);
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(script.data(), &n, sizeof n);  // never seen before
    benchmark::DoNotOptimize(md5_digest_cached(script));
  }
}
BENCHMARK(Md5Miss)->Setup(with_empty_cache);

// The locked alternative: one cache of the same total, in shards chosen by the content's hash.
class ShardedMd5Cache {
 public:
  ShardedMd5Cache() {
    for (auto& shard : shards_) shard.cache.set_limits(TOTAL_BYTES / SHARDS, LARGEST_ENTRY_BYTES);
  }
  std::string digest(std::string_view contents) {
    Shard& shard = shards_[std::hash<std::string_view>{}(contents) % SHARDS];
    std::lock_guard lock(shard.mutex);
    return shard.cache.digest(contents);
  }

 private:
  static constexpr size_t SHARDS = 16;
  struct Shard {
    std::mutex mutex;
    Md5Cache cache{0, 0};
  };
  std::array<Shard, SHARDS> shards_;
};

ShardedMd5Cache& sharded() {
  static ShardedMd5Cache cache;
  return cache;
}

std::vector<std::string> distinct_scripts(int64_t count) {
  std::vector<std::string> scripts;
  for (int64_t i = 0; i < count; ++i) scripts.push_back(script_text("script-" + std::to_string(i), SCRIPT_BYTES));
  return scripts;
}

// scripts: how many distinct 2 KiB scripts each thread digests in turn (13: one call's; 400: a
// cache that hashes every lookup).
void HitThreadLocal(benchmark::State& state) {
  const auto scripts = distinct_scripts(state.range(0));
  for (auto _ : state) {
    for (const auto& script : scripts) benchmark::DoNotOptimize(md5_digest_cached(script));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * scripts.size()));
}
BENCHMARK(HitThreadLocal)
    ->ArgName("scripts")
    ->Arg(13)
    ->Arg(400)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(with_empty_cache);

void HitSharded(benchmark::State& state) {
  const auto scripts = distinct_scripts(state.range(0));
  for (auto _ : state) {
    for (const auto& script : scripts) benchmark::DoNotOptimize(sharded().digest(script));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * scripts.size()));
}
BENCHMARK(HitSharded)->ArgName("scripts")->Arg(13)->Arg(400)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace veldra

int main(int argc, char** argv) {
  veldra::set_md5_cache_limits(veldra::bench_limits());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
