// The byte bound of the LRU map: what each step keeps, in recency order, and what it costs.
#include "runtime/byte_bounded_lru.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veldra {
namespace {

using Lru = ByteBoundedLru<int>;

// Copies each view into a string of its own, so the list stays valid when a later step changes the
// map. The order is the one for_each_key visits in, which the test expects to be most recent
// first.
std::vector<std::string> keys_of(const Lru& lru) {
  std::vector<std::string> keys;
  lru.for_each_key([&](std::string_view key) { keys.emplace_back(key); });
  return keys;
}

// Works out the expected byte count from key lengths alone, independently of the running total the
// map keeps, so a total that drifts after an eviction or a replacement shows up.
size_t cost_of(const std::vector<std::string>& keys) {
  size_t bytes = 0;
  for (const auto& key : keys) bytes += Lru::cost(key.size());
  return bytes;
}

TEST(ByteBoundedLru, KeepsWhatFitsAndEvictsTheLeastRecentlyUsedFirst) {
  // Three one-byte keys fill it; no key longer than four bytes is kept.
  const size_t three_small = 3 * Lru::cost(1);
  enum class Op { insert, find, limits };
  const struct {
    std::string name;
    Op op;
    std::string key;
    // Zero stands for absent, so no row can expect a stored 0.
    int value;                       // insert: the value; find: the one expected (0: none)
    bool kept;                       // insert: whether it is kept
    std::vector<std::string> after;  // the keys, most recently used first
    size_t max_bytes = 0;            // limits
    size_t max_entry_bytes = 0;      // limits
  } steps[] = {
      {"first", Op::insert, "a", 1, true, {"a"}},
      {"second", Op::insert, "b", 2, true, {"b", "a"}},
      {"full", Op::insert, "c", 3, true, {"c", "b", "a"}},
      {"a found becomes the most recent", Op::find, "a", 1, false, {"a", "c", "b"}},
      {"d evicts b, the least recent", Op::insert, "d", 4, true, {"d", "a", "c"}},
      {"b is gone", Op::find, "b", 0, false, {"d", "a", "c"}},
      {"a key of a different length is another key", Op::find, "aa", 0, false, {"d", "a", "c"}},
      {"an entry over the cap is not kept and evicts nothing", Op::insert, "eeeee", 5, false, {"d", "a", "c"}},
      {"one byte more than a small entry evicts two", Op::insert, "ff", 6, true, {"ff", "d"}},
      {"a new value for d replaces the old one", Op::insert, "d", 7, true, {"d", "ff"}},
      {"and is the one found", Op::find, "d", 7, false, {"d", "ff"}},
      {"an entry at the cap is kept", Op::insert, "gggg", 8, true, {"gggg", "d"}},
      {"a smaller cap drops what is over it", Op::limits, "", 0, false, {"d"}, three_small, Lru::cost(2)},
      {"h fits beside d", Op::insert, "h", 9, true, {"h", "d"}},
      {"a smaller bound evicts the least recent", Op::limits, "", 0, false, {"h"}, Lru::cost(1), Lru::cost(2)},
      {"an entry larger than the whole bound is not kept", Op::insert, "ii", 10, false, {"h"}},
      {"nothing fits", Op::limits, "", 0, false, {}, Lru::cost(1) - 1, Lru::cost(2)},
      {"nor is kept", Op::insert, "j", 11, false, {}},
  };
  // One map goes through all the steps, so each row starts from the keys the row before it left;
  // moving or dropping a row changes what later rows must expect. For "ff", evicting c alone would
  // leave 2 x cost(1) + cost(2), still over 3 x cost(1), so a goes too and d stays.
  Lru lru(three_small, Lru::cost(4));
  for (const auto& step : steps) {
    switch (step.op) {
      case Op::insert:
        EXPECT_EQ(lru.insert(step.key, step.value), step.kept) << step.name;
        break;
      case Op::find: {
        const int* found = lru.find(step.key);
        // Comparing optionals covers a miss and a wrong value in one check and never dereferences
        // a null result.
        EXPECT_EQ(found ? std::optional<int>(*found) : std::nullopt,
                  step.value != 0 ? std::optional<int>(step.value) : std::nullopt)
            << step.name;
        break;
      }
      case Op::limits:
        lru.set_limits(step.max_bytes, step.max_entry_bytes);
        break;
    }
    EXPECT_EQ(keys_of(lru), step.after) << step.name;
    EXPECT_EQ(lru.bytes(), cost_of(step.after)) << step.name;
    EXPECT_LE(lru.bytes(), lru.max_bytes()) << step.name;
    EXPECT_EQ(lru.size(), step.after.size()) << step.name;
    // The lookup must leave the recency order alone: if contains counted as a use, asking for d,
    // a, c in turn would put c first and fail the next row.
    for (const auto& key : step.after) EXPECT_TRUE(lru.contains(key)) << step.name << ": " << key;
  }
}

// Keys are whole byte strings: embedded NULs, prefixes and one differing byte are all different
// keys, and each finds its own value.
TEST(ByteBoundedLru, KeysAreComparedByEveryByte) {
  // The length 3 is needed: built from a plain literal, both strings would stop at the NUL and
  // become "x", the same as the third key.
  const std::string keys[] = {std::string("x\0y", 3), std::string("x\0z", 3),     "x", "",
                              std::string(1000, 'k'), std::string(999, 'k') + "l"};
  Lru lru(1 << 20, 1 << 20);
  // All keys go in before the first lookup, so two keys taken for one would leave the later value
  // under both. The 1 MiB limits keep eviction out of the picture.
  for (int i = 0; i < static_cast<int>(std::size(keys)); ++i) ASSERT_TRUE(lru.insert(keys[i], i + 1));
  for (int i = 0; i < static_cast<int>(std::size(keys)); ++i) {
    const int* found = lru.find(keys[i]);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, i + 1) << i;
  }
  EXPECT_EQ(lru.find(std::string(1001, 'k')), nullptr);
}

}  // namespace
}  // namespace veldra
