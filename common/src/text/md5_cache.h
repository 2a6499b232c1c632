#pragma once
// MD5 digests remembered by the whole content they were made of, so that the scripts every call
// carries (the same few across the fleet) are digested once per thread rather than once per
// call. The key is the content itself, never a hash of it: two different contents can never
// share an entry. Only the 16 bytes of each digest are kept beside it.
//
// Each thread that digests gets a cache of its own (no lock on the way to a digest), with an
// equal share of a total byte bound; threads beyond the number the bound is shared among digest
// every time, so the total holds however many threads there are.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/byte_bounded_lru.h"

namespace veldra {

using Md5Digest = std::array<char, 16>;

struct Md5CacheLimits {
  // What the threads' caches hold together at most, entries' overhead counted.
  size_t total_bytes = 16 * 1024 * 1024;
  // An entry costing more than this (a large content) is digested every time instead.
  size_t largest_entry_bytes = 256 * 1024;
  // How many threads share `total_bytes`; 0: as many as the machine has CPUs.
  size_t threads = 0;
};

// One owner's cache of digests; not thread-safe.
class Md5Cache {
 public:
  using Entries = ByteBoundedLru<Md5Digest>;

  Md5Cache(size_t max_bytes, size_t largest_entry_bytes) : entries_(max_bytes, largest_entry_bytes) {}

  // md5_digest(contents): the one remembered for exactly these bytes, else made now and
  // remembered if it fits.
  std::string digest(std::string_view contents);

  void set_limits(size_t max_bytes, size_t largest_entry_bytes) { entries_.set_limits(max_bytes, largest_entry_bytes); }
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

// The bound every thread's cache follows from its next digest on. Set once at start-up, before
// the threads that digest start; later changes are for tests and benchmarks.
void set_md5_cache_limits(const Md5CacheLimits& limits);
Md5CacheLimits md5_cache_limits();

// md5_digest(contents), through the calling thread's cache.
std::string md5_digest_cached(std::string_view contents);

// The calling thread's cache: the bytes its entries cost (0 when the thread has no share).
size_t md5_cache_bytes_of_this_thread();

}  // namespace veldra
