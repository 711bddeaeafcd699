// The memory a reading may still take, and where it is given one, the time. The readers charge
// what they allocate as they go, so that a model that would not fit fails with ModelTooLarge
// before the system, which would rather end the program than refuse it memory, runs out.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/Growth.h"
#include "files/Errors.h"

namespace ruruziv {

class PoolShare;
class Deadline;

class MemoryBudget {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  explicit MemoryBudget(uint64_t bytes = kUnlimited) : left_(bytes) {}
  // A budget that draws on `share` as it is charged, from where the share stands: what it has
  // drawn so far counts as held.
  explicit MemoryBudget(PoolShare& share);

  // The slow paths are out of line and take the fields they need, not the budget: with a
  // member call here, the binary reader's loop on one thread ran a few per cent slower.
  void charge(uint64_t bytes) {
    if (__builtin_expect(bytes > left_, 0)) left_ = roomFrom(share_, used_, bytes);
    left_ -= bytes;
    used_ += bytes;
  }
  // For memory given back to the system: large blocks, which it takes back when they are freed.
  void refund(uint64_t bytes) {
    left_ = bytes > kUnlimited - left_ ? kUnlimited : left_ + bytes;
    used_ -= std::min(used_, bytes);
  }
  uint64_t left() const { return share_ ? shareLeft(*share_, used_) : left_; }

  // The reading stops with ReadingTooLong at the first checkTime() past `deadline`, which
  // outlives it.
  void keepTo(const Deadline& deadline) { deadline_ = &deadline; }
  void checkTime() const {
    if (deadline_) check(*deadline_);
  }

 private:
  // What a budget that has `used` bytes of `share` may still charge, once it has room for
  // `bytes` more: what the budgets copied from it or before it drew meanwhile, then what the
  // pool gives. ModelTooLarge where there is no share, or the pool has too little.
  [[gnu::cold]] static uint64_t roomFrom(PoolShare* share, uint64_t used, uint64_t bytes);
  static uint64_t shareLeft(const PoolShare& share, uint64_t used);
  static void check(const Deadline& deadline);

  uint64_t left_;
  uint64_t used_ = 0;  // charged less refunded, by this budget and the one it was copied from
  PoolShare* share_ = nullptr;
  const Deadline* deadline_ = nullptr;
};

// The budget of a reading whose threads charge it at once: one at a time.
class LockedBudget {
 public:
  explicit LockedBudget(MemoryBudget& budget) : budget_(budget) {}
  void charge(uint64_t bytes) {
    if (bytes == 0) return;
    const std::lock_guard<std::mutex> one(mutex_);
    budget_.charge(bytes);
  }
  void refund(uint64_t bytes) {
    if (bytes == 0) return;
    const std::lock_guard<std::mutex> one(mutex_);
    budget_.refund(bytes);
  }
  uint64_t left() {
    const std::lock_guard<std::mutex> one(mutex_);
    return budget_.left();
  }
  void checkTime() const { budget_.checkTime(); }

 private:
  std::mutex mutex_;
  MemoryBudget& budget_;
};

// The memory that several readings side by side take from, as a job that reads several models
// at once: each draws what it charges from here as it goes (PoolShare), so that together they
// never hold more than there was room for.
class MemoryPool {
 public:
  explicit MemoryPool(uint64_t bytes) : left_(bytes) {}
  // Takes `bytes`; false, and nothing taken, when fewer are left.
  bool take(uint64_t bytes) {
    for (uint64_t left = left_.load(std::memory_order_relaxed);;) {
      if (bytes > left) return false;
      if (left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) return true;
    }
  }
  void giveBack(uint64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  uint64_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> left_;
};

// What one reading has drawn from a pool: the room of its model and whatever else the job
// charges beside it, held while they live, and given back to the pool when the share goes,
// which its model must not outlive. The budgets made from it (MemoryBudget(share)) charge it
// one at a time, as a reading's budget is charged.
class PoolShare {
 public:
  explicit PoolShare(MemoryPool& pool) : pool_(pool) {}
  ~PoolShare() {
    if (drawn_ >= kGivenToTheSystemFrom) giveFreedMemoryToTheSystem();
    pool_.giveBack(drawn_);
  }
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  uint64_t drawn() const { return drawn_; }
  MemoryPool& pool() const { return pool_; }
  // `bytes` more, and a little to spare where the pool has it, so that a reading seldom comes
  // back for more; ModelTooLarge where the pool has not `bytes`.
  void draw(uint64_t bytes) {
    const uint64_t spared = std::max(bytes, kDrawnAtLeast);
    if (pool_.take(spared)) drawn_ += spared;
    else if (pool_.take(bytes)) drawn_ += bytes;
    else throw ModelTooLarge("not enough memory");
  }

 private:
  static constexpr uint64_t kDrawnAtLeast = uint64_t{1} << 20;
  // The memory a model freed is back with the system before its room goes back to the pool:
  // the allocator keeps the blocks freed on the heap, among them the points' slabs, and a job
  // that read large models one after another held those of the models already gone (100 MB
  // for each 5M-facet model). Handing back the heap's free pages costs a few milliseconds, so
  // only for a share that drew this much.
  static constexpr uint64_t kGivenToTheSystemFrom = uint64_t{32} << 20;
  static void giveFreedMemoryToTheSystem();
  MemoryPool& pool_;
  uint64_t drawn_ = 0;
};

// The time a reading may take: a reading checks it as it goes (MemoryBudget::checkTime), on
// the clock `now`, which tests may move.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  explicit Deadline(Clock::duration within, Now now = Clock::now) : now_(std::move(now)), at_(now_() + within) {}
  bool passed() const { return now_() >= at_; }

 private:
  Now now_;
  Clock::time_point at_;
};

// What the readers charge: the bytes they allocate, as they allocate them, so that the charges
// are never less than what a reading holds at its peak. What a reading frees is given back
// only for large blocks, which go back to the system; the allocators keep the rest. Once a
// reading is done, it charges the first picture of its model.
namespace charges {
// A vertex's point with its counts (48 bytes of a slab) and its pointer in the mesh; and its
// place in the first picture: its three coordinates in the mesh's flat array, 24, and its
// pixel, 8.
constexpr uint64_t kPoint = 48;
constexpr uint64_t kPointer = 16;
constexpr uint64_t kVertex = kPoint + kPointer;
constexpr uint64_t kPicturePlace = 32;
// A face corner, kept in 32 bits, and where a face starts, kept when the faces differ in size.
constexpr uint64_t kFaceIndex = 4;
constexpr uint64_t kFace = 8;
// A list that doubles as it is filled holds three times its items for a moment.
constexpr uint64_t kGrowing = 3;
// A mesh with its name, vectors and first face start.
constexpr uint64_t kMesh = 256;
}  // namespace charges

// Runs `grow`, which allocates `grownBytes` (0 when nothing) in place of a block of `oldBytes`,
// with the new block charged before and the old one given back after.
template <class Budget, class Grow>
void growCharged(Budget& budget, uint64_t grownBytes, uint64_t oldBytes, const Grow& grow) {
  budget.charge(grownBytes);
  grow();
  if (grownBytes > 0) budget.refund(oldBytes);
}

// The same for a vector that takes `added` more items.
template <class Budget, class Vector, class Grow>
void growCharged(Budget& budget, const Vector& items, size_t added, const Grow& grow) {
  growCharged(budget, growthBytes(items, added), items.capacity() * sizeof(typename Vector::value_type), grow);
}

// Appends `value` to `list`, charging the block it grows into, if it grows: the blocks it
// outgrows stay with the allocator.
template <class T, class Value, class Budget>
void pushCharged(std::vector<T>& list, Value&& value, Budget& budget) {
  if (list.size() == list.capacity()) budget.charge(growthBytes(list, 1));
  list.push_back(std::forward<Value>(value));
}

// What the first picture of `vertices` vertices takes.
template <class Budget>
void chargePicture(Budget& budget, uint64_t vertices) { budget.charge(vertices * charges::kPicturePlace); }

// The bytes the system can still give this process, or 0 when it does not say:
// systemAvailableMemory (files/io/SystemMemory.h), or a test's own figure.
using AvailableMemory = std::function<uint64_t()>;

// What a model must leave free beside itself: the window, its pictures, the toolkit.
constexpr uint64_t kMemoryHeadroom = uint64_t{96} << 20;

// The budget of a model read now: `available` less kMemoryHeadroom, unlimited when it does not
// say.
MemoryBudget modelBudget(const AvailableMemory& available);

}  // namespace ruruziv
