#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "model/FaceList.h"

using namespace ruruziv;

namespace {

// Faces added one by one read back as they came, whether all have one size or sizes change
// on the way.
TEST(FaceList, FacesReadBackAsAdded) {
  const std::vector<std::vector<Face>> cases = {
      {},
      {{0, 1, 2}, {2, 1, 3}, {4, 5, 6}},
      {{0, 1, 2}, {2, 1, 3}, {0, 1, 2, 3}, {4, 5, 6}},
      {{0, 1, 2, 3}, {0, 1, 2}},
      {{}, {}, {0, 1, 2}, {}},
      {{7}, {1, 2}, {}, {3, 4, 5, 6, 7}},
      // Indices past 32 bits, after faces that fit and before more
      {{0, 1, 2}, {-1, 5, 4294967296}, {3, 4, 5}},
      {{0, 1, 2}, {-1, 3, 4}},
      {{4294967295, 0, 1}, {INT64_MIN, INT64_MAX, 2}},
  };
  for (const std::vector<Face>& faces : cases) {
    FaceList list;
    for (const Face& f : faces) list.push_back(f);
    EXPECT_EQ(list.size(), faces.size());
    EXPECT_TRUE(list == faces) << list;
    std::vector<Face> walked(list.begin(), list.end());
    EXPECT_EQ(walked, faces);
  }
}

// Each face is wound the other way from its first corner, however the list keeps its corners
// (32 or 64 bits, one size or mixed), and faces of fewer than three corners stay as they were.
TEST(FaceList, FacesWoundTheOtherWay) {
  const struct {
    std::vector<Face> faces, reversed;
  } cases[] = {
      {{{0, 1, 2}, {2, 1, 3}}, {{0, 2, 1}, {2, 3, 1}}},
      {{{0, 1, 2, 3}, {}, {7}, {4, 5}, {6, 7, 8}}, {{0, 3, 2, 1}, {}, {7}, {4, 5}, {6, 8, 7}}},
      {{{0, 1, 2}, {4294967296, 5, 6, 7, 8}}, {{0, 2, 1}, {4294967296, 8, 7, 6, 5}}},
  };
  for (const auto& c : cases) {
    FaceList list(c.faces);
    list.reverseEachFace();
    EXPECT_TRUE(list == c.reversed) << list;
    list.reverseEachFace();
    EXPECT_TRUE(list == c.faces) << list;
  }
}

// A reader's way: corners first, then faces closed where they end.
TEST(FaceList, CornersClosedIntoFaces) {
  FaceList list;
  const int64_t corners[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  list.appendCorners(corners, corners + 6);
  EXPECT_FALSE(list.closeFaceAt(0));  // no corners: no face
  list.closeFacesOfSize(2, 3);
  EXPECT_EQ(list.openFaceStart(), 6u);
  list.appendCorners(corners + 6, corners + 10);
  EXPECT_TRUE(list.closeFaceAt(10));
  EXPECT_FALSE(list.closeFaceAt(10));
  list.appendCorners(corners, corners + 6);
  list.closeFacesOfSize(3, 2);
  EXPECT_TRUE(list == (std::vector<Face>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}, {0, 1}, {2, 3}, {4, 5}})) << list;
}

// Faces visited from the middle of a list, whether all have one size or not.
TEST(FaceList, VisitsARangeOfFaces) {
  const std::vector<std::vector<Face>> cases = {
      {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}},
      {{0, 1, 2}, {3, 4}, {5, 6, 7, 8}, {9, 10, 11}},
      {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, -11}},
      {{0, 1, 2}, {3, 4}, {5, 6, 7, 8}, {9, 10, -11}},
  };
  for (const std::vector<Face>& faces : cases) {
    const FaceList list(faces);
    std::vector<Face> visited;
    list.forEachFace(1, 3, [&](const FaceView face) { visited.push_back(face); });
    EXPECT_EQ(visited, std::vector<Face>(faces.begin() + 1, faces.begin() + 3));
  }
}

// Lists of the same faces are equal however they were filled; the same corners cut into faces
// elsewhere are not, whether the faces have one size or several.
TEST(FaceList, EqualListsAreTheSameFaces) {
  const FaceList sameSize{{0, 1, 2}, {3, 4, 5}};
  FaceList closed;
  const int64_t corners[] = {0, 1, 2, 3, 4, 5};
  closed.appendCorners(std::begin(corners), std::end(corners));
  closed.closeFacesOfSize(2, 3);
  EXPECT_TRUE(sameSize == closed);
  EXPECT_TRUE(closed == sameSize);
  const FaceList otherCut{{0, 1}, {2, 3, 4, 5}};  // the same corners, cut elsewhere
  EXPECT_FALSE(closed == otherCut);
  EXPECT_FALSE(otherCut == sameSize);
  EXPECT_FALSE(otherCut == (FaceList{{0, 1, 2, 3}, {4, 5}}));
  EXPECT_TRUE(otherCut == (FaceList{{0, 1}, {2, 3, 4, 5}}));
  const FaceList pairs{{0, 1}, {2, 3}, {4, 5}};
  EXPECT_FALSE(sameSize == pairs);
}

// A corner kept in 64 bits is compared whole: -1 is not the 4294967295 of a list kept in 32.
TEST(FaceList, CornersOfEitherWidthAreComparedWhole) {
  const FaceList narrow{{0, 1, 2}, {4294967295, 3, 4}};
  const FaceList wide{{0, 1, 2}, {-1, 3, 4}};
  EXPECT_FALSE(narrow == wide);
  EXPECT_FALSE(wide == narrow);
  FaceList wideAgain;
  wideAgain.push_back({0, 1, 2});
  wideAgain.push_back({-1, 3, 4});
  EXPECT_TRUE(wide == wideAgain);
  wideAgain.push_back({5});
  EXPECT_FALSE(wide == wideAgain);
}

TEST(FaceList, ThirtyTwoBitRoomOnlyWhileAllCornersFit) {
  FaceList list{{0, 1, 2}};
  uint32_t* room = list.growNarrowCorners(3);
  room[0] = 3;
  room[1] = 4;
  room[2] = 4294967295u;
  list.closeFacesOfSize(1, 3);
  list.push_back({1, 2, 4294967296});
  EXPECT_TRUE(list == (std::vector<Face>{{0, 1, 2}, {3, 4, 4294967295}, {1, 2, 4294967296}})) << list;
  EXPECT_THROW(list.growNarrowCorners(3), std::logic_error);
  list.clear();
  EXPECT_NE(list.growNarrowCorners(3), nullptr);
}

TEST(FaceList, ClearedListTakesFacesOfAnotherSize) {
  FaceList list{{0, 1, 2}, {0, 1, 2, 3}};
  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back({5, 6});
  list.push_back({7, 8});
  EXPECT_TRUE(list == (std::vector<Face>{{5, 6}, {7, 8}})) << list;
}

}  // namespace
