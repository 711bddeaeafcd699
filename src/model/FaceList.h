// A mesh's faces in flat arrays: every index of every face in order, and where each face
// starts unless all have one size. A face costs no allocation of its own, and drawing walks
// memory in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <vector>

#include "files/LargeBlocks.h"

namespace ruruziv {

using Face = std::vector<int64_t>;

// One face: its vertex indices, valid while its list is unchanged.
class FaceView {
 public:
  FaceView(const int64_t* begin, const int64_t* end) : begin_(begin), end_(end) {}
  const int64_t* begin() const { return begin_; }
  const int64_t* end() const { return end_; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }
  int64_t operator[](size_t i) const { return begin_[i]; }
  operator Face() const { return Face(begin_, end_); }
  bool operator==(const Face& other) const { return size() == other.size() && std::equal(begin_, end_, other.begin()); }
  bool operator!=(const Face& other) const { return !(*this == other); }

 private:
  const int64_t* begin_;
  const int64_t* end_;
};

class FaceList {
 public:
  class iterator {
   public:
    // Forward only: faces of different sizes cannot be stepped over without reading the starts.
    using iterator_category = std::forward_iterator_tag;
    using value_type = FaceView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FaceView;
    iterator() = default;
    iterator(const FaceList* list, size_t i) : list_(list), i_(i) {}
    FaceView operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const FaceList* list_ = nullptr;
    size_t i_ = 0;
  };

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
    if (mixed()) return {indices_.data() + starts_[i], indices_.data() + starts_[i + 1]};
    const int64_t* first = indices_.data() + i * faceSize_;
    return {first, first + faceSize_};
  }
  FaceView back() const { return (*this)[size() - 1]; }
  // visit(face) for the faces [first, end), in order: for loops that the per-face choice of
  // how starts are kept would slow down.
  template <class Visit>
  void forEachFace(size_t first, size_t end, Visit visit) const {
    const int64_t* corners = indices_.data();
    if (mixed()) {
      for (size_t f = first; f < end; ++f) visit(FaceView(corners + starts_[f], corners + starts_[f + 1]));
      return;
    }
    const size_t n = faceSize_;
    for (const int64_t* face = corners + first * n; first < end; ++first, face += n) visit(FaceView(face, face + n));
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  template <class It>
  void emplace_back(It first, It last) {
    indices_.insert(indices_.end(), first, last);
    addFaceEndingAt(indices_.size());
  }
  // Corners that a later closeFaceAt() makes into faces, for a reader whose faces come in
  // pieces: a face is closed at the corner count it ends at.
  template <class It>
  void appendCorners(It first, It last) {
    indices_.insert(indices_.end(), first, last);
  }
  // Room for `count` more corners, to be filled in place (from several threads, each its own).
  int64_t* growCorners(size_t count) {
    indices_.resize(indices_.size() + count);
    return indices_.data() + indices_.size() - count;
  }
  // Room for `count` more faces, to be filled in place with where each ends: the corner count
  // from the list's start, at least the one before, at most cornerCount().
  size_t* growFaceEnds(size_t count) {
    keepStarts();
    starts_.resize(starts_.size() + count);
    return starts_.data() + starts_.size() - count;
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
  // Lets go of the starts when every face has one size, as after growFaceEnds() on a
  // triangle mesh.
  void dropStartsIfOneSize() {
    if (!mixed() || starts_.size() < 2) return;
    const size_t corners = starts_[1] - starts_[0];
    for (size_t f = 1; f + 1 < starts_.size(); ++f)
      if (starts_[f + 1] - starts_[f] != corners) return;
    sameSizeFaces_ = starts_.size() - 1;
    faceSize_ = corners;
    decltype(starts_)().swap(starts_);
  }
  size_t cornerCount() const { return indices_.size(); }
  size_t openFaceStart() const { return mixed() ? starts_.back() : sameSizeFaces_ * faceSize_; }
  // Ends the open face at `cornerEnd` (at most cornerCount()); a face of no corners is none.
  // True when it made a face.
  bool closeFaceAt(size_t cornerEnd) {
    if (cornerEnd == openFaceStart()) return false;
    addFaceEndingAt(cornerEnd);
    return true;
  }

  void push_back(const Face& face) { emplace_back(face.begin(), face.end()); }
  void push_back(std::initializer_list<int64_t> face) { emplace_back(face.begin(), face.end()); }
  // The starts are not reserved: faces of one size need none.
  void reserve(size_t indices) { indices_.reserve(indices); }
  void clear() {
    indices_.clear();
    starts_.clear();
    sameSizeFaces_ = faceSize_ = 0;
  }

  bool operator==(const std::vector<Face>& faces) const {
    if (faces.size() != size()) return false;
    for (size_t i = 0; i < size(); ++i)
      if ((*this)[i] != faces[i]) return false;
    return true;
  }
  // The same faces, however each list keeps where they start.
  bool operator==(const FaceList& other) const {
    if (size() != other.size() || indices_ != other.indices_) return false;
    for (size_t i = 0; i < size(); ++i)
      if (faceStart(i) != other.faceStart(i)) return false;
    return true;
  }

 private:
  // Until a face of another size comes, every face has faceSize_ corners and needs no start
  // of its own: 8 bytes a face, a sixth of a triangle mesh's faces. starts_ is then empty.
  bool mixed() const { return !starts_.empty(); }
  size_t faceStart(size_t i) const { return mixed() ? starts_[i] : i * faceSize_; }
  void keepStarts() {
    if (mixed()) return;
    starts_.reserve(sameSizeFaces_ + 2);
    for (size_t f = 0; f <= sameSizeFaces_; ++f) starts_.push_back(f * faceSize_);
  }
  void addFaceEndingAt(size_t cornerEnd) { closeFacesOfSize(1, cornerEnd - openFaceStart()); }

  // A large model's lists take huge pages where the system has them: far fewer faults to touch.
  std::vector<int64_t, LargeBlockAllocator<int64_t>> indices_;
  std::vector<size_t, LargeBlockAllocator<size_t>> starts_;  // size() + 1 of them, once mixed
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
