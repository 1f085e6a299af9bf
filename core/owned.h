// Owning handles for what the engine allocates on its tagged heap, so that
// every way out of a scope frees what the scope holds and no cleanup is
// written by hand.
//
//   Owned<T>           a block from DBNew/DBMalloc, freed with DBFree
//   Owned<T[]>         an array from DBAllocArray (operator[]), freed with DBFree
//   Owned<T, destroy>  an object freed by its destroy function:
//                      Owned<nn_descript3, Descript3_destroy>
//   OwnedList<T, destroy = DBFree>  a HeapArray of pointers to such objects, each
//                      freed with the list unless it was taken out
//
// Owned is std::unique_ptr with the release as its deleter: no larger than a
// pointer, never freeing NULL. ownedSlot(p) lends the held pointer to a call
// that reads and replaces it through a T** or T*& (as the engine's
// out-parameters and growing lists do); the handle takes over what the call
// leaves there when the full expression ends, so test it in the next statement.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/heap.h"
#include "core/heaparray.h"

namespace kvr {

// Calls Release on a non-NULL pointer (unique_ptr skips NULL).
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(const_cast<std::remove_const_t<T>*>(p));
  }
};

template <class T, auto Release = DBFree>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

// A zeroed heap array of n elements (DBAllocArray), owned.
template <class T>
Owned<T[]> ownArray(std::uint64_t n) {
  return Owned<T[]>(DBAllocArray<T>(n));
}

// Resizes an owned block to `bytes` (DBRealloc: contents kept, never NULL).
template <class T>
void ownRealloc(Owned<T[]>& p, std::uint64_t bytes) {
  p.reset(static_cast<T*>(DBRealloc(p.release(), bytes)));
}

// The held pointer as a T** or T*& for the length of one full expression:
// the call sees what the handle held (and may free or replace it), and the
// handle owns what the call leaves.
template <class P>
class OwnedSlot {
 public:
  using Pointer = typename P::pointer;
  explicit OwnedSlot(P& owner) : owner_(owner), raw_(owner.release()) {}
  ~OwnedSlot() { owner_.reset(raw_); }
  OwnedSlot(const OwnedSlot&) = delete;
  OwnedSlot& operator=(const OwnedSlot&) = delete;
  operator Pointer*() { return &raw_; }
  operator Pointer&() { return raw_; }

 private:
  P& owner_;
  Pointer raw_;
};

template <class P>
OwnedSlot<P> ownedSlot(P& owner) {
  return OwnedSlot<P>(owner);
}

template <class T, auto Release = DBFree>
class OwnedList {
 public:
  OwnedList() = default;
  ~OwnedList() { clear(); }
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;

  // Takes the object over (NULL is kept as an empty entry).
  void push(T* item) { items_.push(item); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(items_.size()); }
  T* operator[](std::uint32_t i) const { return items_[i]; }
  // The entries as an array of size() pointers (NULL while empty), still owned.
  T** data() { return items_.data(); }
  // Hands entry i over; the list no longer frees it.
  T* take(std::uint32_t i) { return std::exchange(items_[i], nullptr); }
  // Hands every entry over as a new heap array of exactly size() pointers
  // (a block of none for an empty list), leaving the list empty.
  T** release() {
    T** out = DBAllocArray<T*>(size());
    for (std::uint32_t i = 0; i < size(); ++i) out[i] = take(i);
    clear();
    return out;
  }
  // Frees every entry still held, in order, and the block with them.
  void clear() {
    for (T* item : items_)
      if (item) Release(item);
    items_ = HeapArray<T*>();
  }

 private:
  HeapArray<T*> items_;
};

}  // namespace kvr
