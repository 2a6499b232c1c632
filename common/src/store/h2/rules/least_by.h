#pragma once
// Where a call goes: the element of `range` with the least `key` (the first of equals), or
// nullptr when the range is empty. The link picks its loop with it, by (has no connection,
// calls on it), so a loop that is connected wins over one that is not and the least busy of
// those wins.
#include <iterator>

namespace veldra::store::h2 {

template <class Range, class Key>
auto least_by(Range& range, Key key) -> decltype(&*std::begin(range)) {
  decltype(&*std::begin(range)) best = nullptr;
  for (auto& element : range) {
    if (best == nullptr || key(element) < key(*best)) best = &element;
  }
  return best;
}

}  // namespace veldra::store::h2
