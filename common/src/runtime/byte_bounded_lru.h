#pragma once
// A least-recently-used map from byte strings to small values, bounded by the bytes it holds:
// each entry costs its key's bytes, its value's size and a fixed overhead for the list and hash
// nodes that hold it. An entry costing more than the largest allowed is not kept at all, so one
// large key cannot push out everything else. Not thread-safe: one owner at a time.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace veldra {

template <class Value>
class ByteBoundedLru {
  struct Entry {
    std::string key;
    Value value;
  };
  using Entries = std::list<Entry>;

 public:
  // What an entry's nodes take besides its key and value: the list node's two links and the
  // string object; the hash node's link, view, iterator and cached hash; its bucket; and an
  // allocator header for each of the (up to) three allocations.
  static constexpr size_t ENTRY_OVERHEAD = 2 * sizeof(void*) + sizeof(std::string) + sizeof(void*) +
                                           sizeof(std::string_view) + sizeof(typename Entries::iterator) +
                                           sizeof(size_t) + sizeof(void*) + 3 * 16;

  static constexpr size_t cost(size_t key_bytes) { return key_bytes + sizeof(Value) + ENTRY_OVERHEAD; }

  ByteBoundedLru(size_t max_bytes, size_t max_entry_bytes) : max_bytes_(max_bytes), max_entry_bytes_(max_entry_bytes) {}
  // The index points into the list's nodes: neither may be copied or moved apart.
  ByteBoundedLru(const ByteBoundedLru&) = delete;
  ByteBoundedLru& operator=(const ByteBoundedLru&) = delete;

  // The value kept for `key`, which becomes the most recently used; null when none is kept.
  const Value* find(std::string_view key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->value;
  }

  // Keeps `value` for `key` (in place of any value it had) as the most recently used, evicting
  // the least recently used entries until it fits; an entry that could never fit is not kept.
  // Returns whether it is kept.
  bool insert(std::string_view key, Value value) {
    if (const auto found = index_.find(key); found != index_.end()) {
      found->second->value = std::move(value);
      entries_.splice(entries_.begin(), entries_, found->second);
      return true;
    }
    const size_t entry_cost = cost(key.size());
    if (entry_cost > max_entry_bytes_ || entry_cost > max_bytes_) return false;
    evict_until(max_bytes_ - entry_cost);
    entries_.push_front(Entry{std::string(key), std::move(value)});
    // The view is of the node's own string, which stays where it is until the entry goes.
    index_.emplace(std::string_view(entries_.front().key), entries_.begin());
    bytes_ += entry_cost;
    return true;
  }

  // New bounds, applied at once: entries that no longer fit go, least recently used first.
  void set_limits(size_t max_bytes, size_t max_entry_bytes) {
    max_bytes_ = max_bytes;
    max_entry_bytes_ = max_entry_bytes;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto next = std::next(it);
      if (cost(it->key.size()) > max_entry_bytes_) remove(it);
      it = next;
    }
    evict_until(max_bytes_);
  }

  void clear() {
    index_.clear();
    entries_.clear();
    bytes_ = 0;
  }

  // Whether `key` is kept, without making it the most recently used.
  bool contains(std::string_view key) const { return index_.contains(key); }
  // The keys, most recently used first.
  template <class Visit>
  void for_each_key(Visit&& visit) const {
    for (const auto& entry : entries_) visit(std::string_view(entry.key));
  }
  size_t bytes() const { return bytes_; }
  size_t size() const { return entries_.size(); }
  size_t max_bytes() const { return max_bytes_; }
  size_t max_entry_bytes() const { return max_entry_bytes_; }

 private:
  void remove(typename Entries::iterator entry) {
    bytes_ -= cost(entry->key.size());
    index_.erase(std::string_view(entry->key));
    entries_.erase(entry);
  }
  void evict_until(size_t bytes) {
    while (bytes_ > bytes) remove(std::prev(entries_.end()));
  }

  size_t max_bytes_;
  size_t max_entry_bytes_;
  size_t bytes_ = 0;
  Entries entries_;
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace veldra
