#include "text/md5_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "text/md5.h"

namespace veldra {

std::string Md5Cache::digest(std::string_view contents) {
  const size_t cost = Entries::cost(contents.size());
  // Too large to keep: not even looked up, since hashing it for the lookup would be wasted.
  if (cost > entries_.max_entry_bytes() || cost > entries_.max_bytes()) return md5_digest(contents);
  if (const Md5Digest* kept = entries_.find(contents)) return {kept->data(), kept->size()};
  std::string made = md5_digest(contents);
  Md5Digest digest{};
  std::copy_n(made.data(), std::min(made.size(), digest.size()), digest.data());
  entries_.insert(contents, digest);
  return made;
}

namespace {

// The limits and the shares taken, under one lock taken only when a thread's first digest, a
// change of limits or a thread's exit asks a thread to look again.
std::mutex limits_mutex;
Md5CacheLimits limits;
size_t shares_taken = 0;
// Bumped under the lock at every change; each thread compares it with the one it last saw.
std::atomic<uint64_t> generation{1};

size_t sharing_threads(const Md5CacheLimits& l) {
  if (l.threads > 0) return l.threads;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

class ThreadCache {
 public:
  ~ThreadCache() {
    if (!has_share_) return;
    std::lock_guard lock(limits_mutex);
    --shares_taken;
    // A thread that found no share free may take this one.
    generation.fetch_add(1, std::memory_order_release);
  }

  std::string digest(std::string_view contents) {
    if (seen_ != generation.load(std::memory_order_acquire)) follow_limits();
    return has_share_ ? cache_.digest(contents) : md5_digest(contents);
  }

  size_t bytes() const { return cache_.entries().bytes(); }

 private:
  void follow_limits() {
    std::lock_guard lock(limits_mutex);
    seen_ = generation.load(std::memory_order_relaxed);
    const size_t threads = sharing_threads(limits);
    if (!has_share_ && shares_taken < threads) {
      has_share_ = true;
      ++shares_taken;
    } else if (has_share_ && shares_taken > threads) {
      has_share_ = false;
      --shares_taken;
    }
    cache_.set_limits(has_share_ ? limits.total_bytes / threads : 0, limits.largest_entry_bytes);
  }

  uint64_t seen_ = 0;
  bool has_share_ = false;
  Md5Cache cache_{0, 0};
};

ThreadCache& this_thread_cache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

void set_md5_cache_limits(const Md5CacheLimits& new_limits) {
  std::lock_guard lock(limits_mutex);
  limits = new_limits;
  generation.fetch_add(1, std::memory_order_release);
}

Md5CacheLimits md5_cache_limits() {
  std::lock_guard lock(limits_mutex);
  return limits;
}

std::string md5_digest_cached(std::string_view contents) { return this_thread_cache().digest(contents); }

size_t md5_cache_bytes_of_this_thread() { return this_thread_cache().bytes(); }

}  // namespace veldra
