// A mesh's faces in flat arrays: every index of every face in order, in 32 bits while they
// fit, and where each face starts unless all have one size. A face costs no allocation of its
// own, and drawing walks memory in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/Growth.h"
#include "base/LargeBlocks.h"

namespace ruruziv {

using Face = std::vector<int64_t>;

// The corners of one face as its list keeps them, in 32 or 64 bits: for loops that must not
// choose the width at every corner.
template <class Index>
class CornerSpan {
 public:
  CornerSpan(const Index* begin, const Index* end) : begin_(begin), end_(end) {}
  const Index* begin() const { return begin_; }
  const Index* end() const { return end_; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  int64_t operator[](size_t i) const { return static_cast<int64_t>(begin_[i]); }

 private:
  const Index* begin_;
  const Index* end_;
};

// Steps through what source[i] gives for i = 0, 1, ...: the corners of a face, the faces of
// a list. It holds its source (a face's view, a list's address), so it outlives neither.
template <class Source, class Value>
class IndexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;
  IndexIterator() = default;
  IndexIterator(Source source, size_t i) : source_(source), i_(i) {}
  Value operator*() const { return at(source_, i_); }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++i_;
    return before;
  }
  bool operator==(const IndexIterator& o) const { return i_ == o.i_; }
  bool operator!=(const IndexIterator& o) const { return i_ != o.i_; }

 private:
  static Value at(const Source& source, size_t i) {
    if constexpr (std::is_pointer_v<Source>) return (*source)[i];
    else return source[i];
  }
  Source source_{};
  size_t i_ = 0;
};

// One face: its vertex indices, valid while its list is unchanged.
class FaceView {
 public:
  using iterator = IndexIterator<FaceView, int64_t>;

  FaceView() = default;  // no corners
  FaceView(const int64_t* begin, const int64_t* end) : wide_(begin), size_(static_cast<size_t>(end - begin)) {}
  FaceView(const uint32_t* begin, const uint32_t* end) : narrow_(begin), size_(static_cast<size_t>(end - begin)) {}
  template <class Index>
  FaceView(CornerSpan<Index> corners) : FaceView(corners.begin(), corners.end()) {}
  iterator begin() const { return {*this, 0}; }
  iterator end() const { return {*this, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int64_t operator[](size_t i) const { return narrow_ ? int64_t{narrow_[i]} : wide_[i]; }
  operator Face() const { return Face(begin(), end()); }
  bool operator==(const Face& other) const { return size() == other.size() && std::equal(begin(), end(), other.begin()); }
  bool operator!=(const Face& other) const { return !(*this == other); }

 private:
  const uint32_t* narrow_ = nullptr;
  const int64_t* wide_ = nullptr;
  size_t size_ = 0;
};

class FaceList {
 public:
  // Forward only: faces of different sizes cannot be stepped over without reading the starts.
  using iterator = IndexIterator<const FaceList*, FaceView>;

  FaceList() = default;
  FaceList(std::initializer_list<Face> faces) {
    for (const Face& f : faces) push_back(f);
  }
  FaceList(const std::vector<Face>& faces) {
    for (const Face& f : faces) push_back(f);
  }

  size_t size() const { return mixed() ? starts_.size() - 1 : sameSizeFaces_; }
  bool empty() const { return size() == 0; }
  FaceView operator[](size_t i) const {
    const size_t first = faceStart(i), end = faceStart(i + 1);
    if (wide_) return {wideCorners_.data() + first, wideCorners_.data() + end};
    return {narrowCorners_.data() + first, narrowCorners_.data() + end};
  }
  FaceView back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  // visit(face) for the faces [first, end), in order, each a CornerSpan of the width the list
  // keeps (so visit takes either): for loops that the per-face and per-corner choices of how
  // the faces are kept would slow down.
  template <class Visit>
  void forEachFace(size_t first, size_t end, Visit visit) const {
    if (wide_) visitFaces(wideCorners_.data(), first, end, visit);
    else visitFaces(narrowCorners_.data(), first, end, visit);
  }

  template <class It>
  void emplace_back(It first, It last) {
    appendCorners(first, last);
    addFaceEndingAt(cornerCount());
  }
  // Corners that a later closeFaceAt() makes into faces, for a reader whose faces come in
  // pieces: a face is closed at the corner count it ends at.
  template <class It>
  void appendCorners(It first, It last) {
    if (!wide_ && std::all_of(first, last, [](int64_t i) { return fitsNarrow(i); })) {
      narrowCorners_.insert(narrowCorners_.end(), first, last);
      return;
    }
    widen();
    wideCorners_.insert(wideCorners_.end(), first, last);
  }
  // Room for `count` more corners in 32 bits, to be filled in place (from several threads, each
  // its own), for corners below 2^32, on a list that holds only such corners so far (as a new
  // one does).
  uint32_t* growNarrowCorners(size_t count) {
    if (wide_) throw std::logic_error("32-bit corners asked of a list that keeps 64");
    narrowCorners_.resize(narrowCorners_.size() + count);
    return narrowCorners_.data() + narrowCorners_.size() - count;
  }
  // Closes `count` faces of `corners` corners each, one after another from the open face's
  // start; their corners are in the list already.
  void closeFacesOfSize(size_t count, size_t corners) {
    if (!mixed() && (sameSizeFaces_ == 0 || faceSize_ == corners)) {
      faceSize_ = corners;
      sameSizeFaces_ += count;
      return;
    }
    keepStarts();
    for (size_t f = 0; f < count; ++f) starts_.push_back(starts_.back() + corners);
  }
  size_t cornerCount() const { return wide_ ? wideCorners_.size() : narrowCorners_.size(); }
  // The bytes the list's corners take, and those it allocates to take `added` more corners of
  // the width it keeps.
  size_t cornerBytes() const {
    return wide_ ? wideCorners_.capacity() * sizeof(int64_t) : narrowCorners_.capacity() * sizeof(uint32_t);
  }
  size_t cornerGrowthBytes(size_t added) const {
    return wide_ ? growthBytes(wideCorners_, added) : growthBytes(narrowCorners_, added);
  }
  // The bytes closing one more face of `corners` corners allocates for the starts: none while
  // every face has one size, every start at once when the sizes first differ.
  size_t startGrowthBytes(size_t corners) const {
    if (!mixed()) return sameSizeFaces_ == 0 || faceSize_ == corners ? 0 : (sameSizeFaces_ + 2) * sizeof(size_t);
    return growthBytes(starts_, 1);
  }
  size_t openFaceStart() const { return mixed() ? starts_.back() : sameSizeFaces_ * faceSize_; }
  // Ends the open face at `cornerEnd` (at most cornerCount()); a face of no corners is none.
  // True when it made a face.
  bool closeFaceAt(size_t cornerEnd) {
    if (cornerEnd == openFaceStart()) return false;
    addFaceEndingAt(cornerEnd);
    return true;
  }

  // Winds every face the other way round from the same first corner: (a, b, c, d) becomes
  // (a, d, c, b), so that a polygon keeps the corner its triangulation fans from.
  void reverseEachFace() {
    for (size_t f = 0; f < size(); ++f) {
      const size_t first = faceStart(f) + 1, end = faceStart(f + 1);
      if (first >= end) continue;
      if (wide_) std::reverse(wideCorners_.begin() + first, wideCorners_.begin() + end);
      else std::reverse(narrowCorners_.begin() + first, narrowCorners_.begin() + end);
    }
  }

  void push_back(const Face& face) { emplace_back(face.begin(), face.end()); }
  void push_back(std::initializer_list<int64_t> face) { emplace_back(face.begin(), face.end()); }
  // The starts are not reserved: faces of one size need none.
  void reserve(size_t corners) {
    if (wide_) wideCorners_.reserve(corners);
    else narrowCorners_.reserve(corners);
  }
  void clear() {
    narrowCorners_.clear();
    wideCorners_.clear();
    wide_ = false;
    starts_.clear();
    sameSizeFaces_ = faceSize_ = 0;
  }

  bool operator==(const std::vector<Face>& faces) const {
    if (faces.size() != size()) return false;
    for (size_t i = 0; i < size(); ++i)
      if ((*this)[i] != faces[i]) return false;
    return true;
  }
  // The same faces, however each list keeps its corners and where they start.
  bool operator==(const FaceList& other) const {
    if (size() != other.size() || cornerCount() != other.cornerCount()) return false;
    for (size_t c = 0; c < cornerCount(); ++c)
      if (corner(c) != other.corner(c)) return false;
    for (size_t i = 0; i < size(); ++i)
      if (faceStart(i) != other.faceStart(i)) return false;
    return true;
  }

 private:
  // Until a face of another size comes, every face has faceSize_ corners and needs no start
  // of its own, of 8 bytes. starts_ is then empty.
  bool mixed() const { return !starts_.empty(); }
  size_t faceStart(size_t i) const { return mixed() ? starts_[i] : i * faceSize_; }
  void keepStarts() {
    if (mixed()) return;
    starts_.reserve(sameSizeFaces_ + 2);
    for (size_t f = 0; f <= sameSizeFaces_; ++f) starts_.push_back(f * faceSize_);
  }
  void addFaceEndingAt(size_t cornerEnd) { closeFacesOfSize(1, cornerEnd - openFaceStart()); }

  // Corners are kept in 32 bits, half the memory, until one that does not fit comes: every
  // index a file gives names one of its vertices, but a list can hold any.
  static bool fitsNarrow(int64_t corner) { return static_cast<uint64_t>(corner) <= UINT32_MAX; }
  void widen() {
    if (wide_) return;
    wideCorners_.assign(narrowCorners_.begin(), narrowCorners_.end());
    decltype(narrowCorners_)().swap(narrowCorners_);
    wide_ = true;
  }
  int64_t corner(size_t c) const { return wide_ ? wideCorners_[c] : int64_t{narrowCorners_[c]}; }
  template <class Index, class Visit>
  void visitFaces(const Index* corners, size_t first, size_t end, Visit& visit) const {
    if (mixed()) {
      for (size_t f = first; f < end; ++f) visit(CornerSpan<Index>(corners + starts_[f], corners + starts_[f + 1]));
      return;
    }
    const size_t n = faceSize_;
    for (const Index* face = corners + first * n; first < end; ++first, face += n) visit(CornerSpan<Index>(face, face + n));
  }

  // A large model's lists take huge pages where the system has them: far fewer faults to touch.
  std::vector<uint32_t, FillInPlaceAllocator<uint32_t>> narrowCorners_;
  std::vector<int64_t, FillInPlaceAllocator<int64_t>> wideCorners_;
  bool wide_ = false;
  std::vector<size_t, FillInPlaceAllocator<size_t>> starts_;  // size() + 1 of them, once mixed
  size_t sameSizeFaces_ = 0, faceSize_ = 0;
};

inline std::ostream& operator<<(std::ostream& out, const FaceView& face) {
  out << '(';
  for (size_t i = 0; i < face.size(); ++i) out << (i ? ", " : "") << face[i];
  return out << ')';
}

inline std::ostream& operator<<(std::ostream& out, const FaceList& faces) {
  for (FaceView f : faces) out << f;
  return out;
}

}  // namespace ruruziv
