// Digests through the cache are md5_digest's, hit or miss; the cache keeps what fits, by whole
// content; and the threads' caches together stay within the bound they share.
#include "text/md5_cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "text/md5.h"

namespace veldra {
namespace {

size_t cost_of(const std::string& contents) { return Md5Cache::Entries::cost(contents.size()); }

TEST(Md5Cache, DigestIsMd5sOwnOnHitsAndMissesAndKeptOnlyWhenItFits) {
  const std::string lua = "return function(event) return event.value end\n";
  std::string lua_one_byte_off = lua;
  lua_one_byte_off[lua.size() / 2] ^= 0x01;
  const std::string large(8 * 1024, 's');
  const std::string large_one_byte_off = std::string(8 * 1024 - 1, 's') + "t";
  const std::string too_large(16 * 1024, 'o');
  const struct {
    std::string name;
    std::string contents;
    bool kept_after;
  } cases[] = {
      {"a script, first seen", lua, true},
      {"the same script again", lua, true},
      {"one byte off", lua_one_byte_off, true},
      {"the first once more", lua, true},
      {"empty", "", true},
      {"a NUL and a byte", std::string("\0a", 2), true},
      {"a NUL and another byte", std::string("\0b", 2), true},
      {"a prefix of a kept one", lua.substr(0, lua.size() - 1), true},
      {"large", large, true},
      {"large, its last byte off", large_one_byte_off, true},
      {"over the cap", too_large, false},
      {"over the cap again", too_large, false},
      {"large, again", large, true},
  };
  // The cap lets the 8 KiB contents in and keeps the 16 KiB one out.
  Md5Cache cache(1 << 20, cost_of(large));
  for (const auto& c : cases) {
    EXPECT_EQ(cache.digest(c.contents), md5_digest(c.contents)) << c.name;
    EXPECT_EQ(cache.entries().contains(c.contents), c.kept_after) << c.name;
    EXPECT_LE(cache.entries().bytes(), cache.entries().max_bytes()) << c.name;
  }
  EXPECT_NE(cache.digest(lua), cache.digest(lua_one_byte_off));
  EXPECT_NE(cache.digest(large), cache.digest(large_one_byte_off));
  EXPECT_NE(cache.digest(std::string("\0a", 2)), cache.digest(std::string("\0b", 2)));
}

TEST(Md5Cache, ABoundOfTwoEntriesEvictsTheLeastRecentlyUsed) {
  const std::string a(100, 'a');
  const std::string b(100, 'b');
  const std::string c(100, 'c');
  Md5Cache cache(2 * cost_of(a), cost_of(a));
  for (const std::string* contents : {&a, &b, &a, &c}) {
    ASSERT_EQ(cache.digest(*contents), md5_digest(*contents));
  }
  EXPECT_TRUE(cache.entries().contains(a));  // used after b
  EXPECT_FALSE(cache.entries().contains(b));
  EXPECT_TRUE(cache.entries().contains(c));
  EXPECT_EQ(cache.entries().bytes(), 2 * cost_of(a));
  // What was evicted is digested anew, and right.
  EXPECT_EQ(cache.digest(b), md5_digest(b));
  EXPECT_FALSE(cache.entries().contains(a));
}

// Four threads at once under a bound shared by two: two hold entries, each within its half, all
// four get md5_digest's digests; once they have ended, a new thread gets a share. (The test's own
// thread digests nothing through the thread caches, so it holds no share.)
TEST(Md5DigestCached, ThreadsBeyondTheSharedBoundDigestUncachedAndSharesComeBack) {
  const std::vector<std::string> scripts = {std::string(2048, 'x'), std::string(2048, 'y'), "return 1", "return 2"};
  Md5CacheLimits limits{.total_bytes = 64 * 1024, .largest_entry_bytes = 8 * 1024, .threads = 2};
  set_md5_cache_limits(limits);

  constexpr int THREADS = 4;
  std::barrier all_digested(THREADS);
  std::vector<size_t> held(THREADS, 0);
  std::vector<int> wrong(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& script : scripts) wrong[t] += md5_digest_cached(script) != md5_digest(script);
      }
      held[t] = md5_cache_bytes_of_this_thread();
      all_digested.arrive_and_wait();  // every thread still alive, so no share is given back yet
    });
  }
  for (auto& thread : threads) thread.join();

  size_t size_of_all = 0;
  for (const auto& script : scripts) size_of_all += cost_of(script);
  int with_entries = 0;
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(held[t], limits.total_bytes / 2) << "thread " << t;
    if (held[t] > 0) {
      ++with_entries;
      EXPECT_EQ(held[t], size_of_all) << "thread " << t;
    }
  }
  EXPECT_EQ(with_entries, 2);

  size_t held_later = 0;
  std::thread([&] {
    EXPECT_EQ(md5_digest_cached(scripts[0]), md5_digest(scripts[0]));
    held_later = md5_cache_bytes_of_this_thread();
  }).join();
  EXPECT_EQ(held_later, cost_of(scripts[0]));

  set_md5_cache_limits({});
}

}  // namespace
}  // namespace veldra
