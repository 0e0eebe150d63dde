// Dispatch to a list of clients that may change while they are told
// (internal to the data components).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace datanotify {

// Calls fn(item) for every item of `list` as it stands when the call
// starts, in order. fn may add or remove items (also through nested
// dispatches): an item that left the list meanwhile is skipped, one added
// meanwhile is not called. `version` must change with every change of the
// list; while it stays the same, no item is looked up. Allocates nothing for
// lists of up to kInline items.
template <class T, class Fn>
void ForEachListed(const std::vector<T*>& list, const unsigned& version, Fn&& fn) {
  const size_t n = list.size();
  if (n == 0) return;
  if (n == 1) {
    fn(list[0]);  // nothing after it to skip
    return;
  }
  constexpr size_t kInline = 8;
  T* inlineCopy[kInline];
  std::vector<T*> heapCopy;
  T* const* items;
  if (n <= kInline) {
    std::copy(list.begin(), list.end(), inlineCopy);
    items = inlineCopy;
  } else {
    heapCopy = list;
    items = heapCopy.data();
  }
  const unsigned start = version;
  for (size_t i = 0; i < n; ++i) {
    T* item = items[i];
    if (version != start && std::find(list.begin(), list.end(), item) == list.end()) continue;
    fn(item);
  }
}

}  // namespace datanotify
