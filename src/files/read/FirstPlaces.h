// The map that the threads of a parallel reader share their vertices through, without a lock:
// from each key to the least place put in with it, whichever thread put which place in first,
// and, once the reader has numbered that first place, to its number. The STL text chunks put
// in a vertex line's place in the file (StlTextKeys.h), the binary batches a corner's place in
// its batch (StlBinary.cpp); each gives how a slot keeps its key and how wide its tag is.
//
// Open addressing with linear probing, sized by the vertex maps' rule (VertexMap.h). A slot's
// tag: kEmpty; kBusy while its key is written; below Keys::kNumbered, the least place of its
// key so far; from there, kNumbered + its key's number. A key new to the map takes an empty
// slot by compare-and-swap, which others spin on while it is busy; a lesser place of a key
// takes the tag from a greater one by compare-and-swap again (an atomic minimum), and a number
// stays.
//
// Keys, the reader's policy, gives:
//   Tag                               the tag, an unsigned integer type
//   kNumbered                         the least tag of a number, above every place
//   Stored                            what a slot keeps of its key
//   uint64_t hashOf(const Stored&)    the hash a key was put in with, for a rebuild
// and put() takes a key of the reader's that gives:
//   bool matches(const Stored&)       whether a slot's key is this one
//   void makeRoom()                   what storeIn needs, made before a slot is taken for it
//   void storeIn(Stored&)             the key, written into the slot taken for it
//   void claim(size_t slot)           what the reader writes before its place may be seen in
//                                     the slot, which another place may still take from it
#pragma once

#include <tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/LargeBlocks.h"
#include "base/Threads.h"
#include "files/read/VertexMap.h"

namespace ruruziv {

template <class Keys>
class FirstPlaces {
 public:
  using Tag = typename Keys::Tag;
  using Stored = typename Keys::Stored;
  static constexpr Tag kEmpty = std::numeric_limits<Tag>::max(), kBusy = kEmpty - 1, kNumbered = Keys::kNumbered;

  // What put() found: an empty slot it took (New); its key at a greater place, which it took
  // the tag from (Lowered; `tag` that place's); its key at a lesser place or numbered, which
  // it kept (Kept; `tag` the slot's).
  enum class Found : uint8_t { New, Lowered, Kept };
  struct Put {
    size_t slot;
    Found found;
    Tag tag;
  };

  explicit FirstPlaces(Keys keys = Keys()) : keys_(std::move(keys)) {}

  const Keys& keys() const { return keys_; }

  // `key`, of hash `h`, put in at `place` (below kNumbered), on any thread.
  template <class Key>
  Put put(const Key& key, uint64_t h, Tag place) {
    for (size_t s = h & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      Tag tag = slot.tag.load(std::memory_order_acquire);
      while (tag == kEmpty) {
        key.makeRoom();  // before the slot is taken: a failure leaves no slot busy
        if (slot.tag.compare_exchange_weak(tag, kBusy, std::memory_order_acquire)) {
          key.storeIn(slot.key);
          key.claim(s);
          slot.tag.store(place, std::memory_order_release);
          return {s, Found::New, kEmpty};
        }
      }
      while (tag == kBusy) tag = slot.tag.load(std::memory_order_acquire);
      if (!key.matches(slot.key)) continue;
      if (tag < kNumbered && place < tag) {
        key.claim(s);
        do {
          if (slot.tag.compare_exchange_weak(tag, place, std::memory_order_acq_rel, std::memory_order_acquire))
            return {s, Found::Lowered, tag};
        } while (tag < kNumbered && place < tag);
      }
      return {s, Found::Kept, tag};
    }
  }

  // The slot of a key put in before, of hash `h`, whose stored key `matches`: while other keys
  // may be put in.
  template <class Matches>
  size_t find(uint64_t h, const Matches& matches) const {
    for (size_t s = h & mask_;; s = (s + 1) & mask_)
      if (slots_[s].tag.load(std::memory_order_acquire) < kBusy && matches(slots_[s].key)) return s;
  }

  Tag tag(size_t slot) const { return slots_[slot].tag.load(std::memory_order_relaxed); }
  // For the key whose first place the reader has numbered: the places put in after it keep
  // kNumbered + `number`.
  void setNumber(size_t slot, Tag number) { slots_[slot].tag.store(kNumbered + number, std::memory_order_release); }

  // Start loading the slot a key of hash `h` begins its probe at, or slot `slot`, for a lookup a
  // few keys later: a large map is mostly out of the cache, and the loads then overlap.
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  void prefetchSlot(size_t slot) const { __builtin_prefetch(&slots_[slot]); }

  size_t slotCount() const { return slots_.size(); }
  uint64_t bytes() const { return slots_.size() * sizeof(Slot); }
  static constexpr uint64_t bytesFor(size_t slots) { return slots * sizeof(Slot); }

  // `count` slots (a power of two), every key moved over, while nothing else touches the map:
  // charged to `budget` before they are made, and the old ones given back once moved (large
  // blocks, back to the system). The new slots are first touched on every thread, as the
  // threads then fill them.
  template <class Budget>
  void rebuild(size_t count, Budget& budget) {
    budget.charge(bytesFor(count));
    Slots slots(count);
    // Every slot, even while the reading is being stopped (a fault in a stage beside this one
    // cancels its threads' tasks): the moves below look for empty slots.
    tbb::task_group_context whole(tbb::task_group_context::isolated);
    forEachPiece(count, size_t{1} << 16, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) slots[i].tag.store(kEmpty, std::memory_order_relaxed);
    }, &whole);
    const size_t mask = count - 1;
    for (const Slot& from : slots_) {
      const Tag tag = from.tag.load(std::memory_order_relaxed);
      if (tag == kEmpty) continue;
      size_t s = keys_.hashOf(from.key) & mask;
      while (slots[s].tag.load(std::memory_order_relaxed) != kEmpty) s = (s + 1) & mask;
      slots[s].key = from.key;
      slots[s].tag.store(tag, std::memory_order_relaxed);
    }
    const uint64_t oldBytes = bytes();
    slots_.swap(slots);
    mask_ = mask;
    budget.refund(oldBytes);
  }

 private:
  struct Slot {
    std::atomic<Tag> tag;
    Stored key;
  };

  const Keys keys_;
  // Slots take huge pages where the system has them: the lookups land anywhere.
  using Slots = std::vector<Slot, FillInPlaceAllocator<Slot>>;
  Slots slots_;
  size_t mask_ = 0;
};

}  // namespace ruruziv
