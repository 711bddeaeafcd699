// A mesh's faces in two flat arrays: every index of every face in order, and where each face
// starts. A face costs no allocation of its own, and drawing walks memory in order.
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

  size_t size() const { return starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  FaceView operator[](size_t i) const { return {indices_.data() + starts_[i], indices_.data() + starts_[i + 1]}; }
  FaceView back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  template <class It>
  void emplace_back(It first, It last) {
    indices_.insert(indices_.end(), first, last);
    starts_.push_back(indices_.size());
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
    starts_.resize(starts_.size() + count);
    return starts_.data() + starts_.size() - count;
  }
  size_t cornerCount() const { return indices_.size(); }
  size_t openFaceStart() const { return starts_.back(); }
  // Ends the open face at `cornerEnd` (at most cornerCount()); a face of no corners is none.
  // True when it made a face.
  bool closeFaceAt(size_t cornerEnd) {
    if (cornerEnd == starts_.back()) return false;
    starts_.push_back(cornerEnd);
    return true;
  }

  void push_back(const Face& face) { emplace_back(face.begin(), face.end()); }
  void push_back(std::initializer_list<int64_t> face) { emplace_back(face.begin(), face.end()); }
  void reserve(size_t faces, size_t indices) {
    starts_.reserve(faces + 1);
    indices_.reserve(indices);
  }
  void clear() {
    indices_.clear();
    starts_.assign(1, 0);
  }

  bool operator==(const std::vector<Face>& faces) const {
    if (faces.size() != size()) return false;
    for (size_t i = 0; i < size(); ++i)
      if ((*this)[i] != faces[i]) return false;
    return true;
  }
  bool operator==(const FaceList& other) const { return indices_ == other.indices_ && starts_ == other.starts_; }

 private:
  // A large model's lists take huge pages where the system has them: far fewer faults to touch.
  std::vector<int64_t, LargeBlockAllocator<int64_t>> indices_;
  std::vector<size_t, LargeBlockAllocator<size_t>> starts_{0};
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
