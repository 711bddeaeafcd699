#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/read/VertexMap.h"

using namespace ruruziv;

namespace {

// Every key on one probe chain: the map must still tell them apart by the keys themselves.
struct OneHash {
  uint64_t operator()(std::string_view) const { return 0x1234567800000000u; }
};

// Each key gets the next index when first seen, and that index every time after. The map keeps
// views of the keys: they must live as long as it holds them, as a file's text does.
template <class Map>
void expectNumbersByFirstSight(Map& map, const std::vector<std::string_view>& keys, const char* what) {
  std::unordered_map<std::string_view, int64_t> reference;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int64_t expected = reference.emplace(keys[i], static_cast<int64_t>(reference.size())).first->second;
    ASSERT_EQ(map.findOrInsert(keys[i], static_cast<int64_t>(map.size())), expected) << what << " " << i;
  }
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

std::vector<std::string> manyKeys(size_t distinct) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < distinct; ++i) keys.push_back(std::to_string(i * 7919) + " 0 1");
  for (size_t i = 0; i < distinct; i += 3) keys.push_back(keys[i]);  // seen again
  return keys;
}

TEST(VertexMap, NumbersKeysByFirstSightWhileItGrows) {
  const auto keys = manyKeys(20000);
  TextVertexMap map;
  EXPECT_EQ(map.bytes(), 0u);  // no slots yet
  expectNumbersByFirstSight(map, viewsOf(keys), "growing");
  EXPECT_EQ(map.size(), 20000u);

  // Cleared after many keys, it starts again from index 0, and none of the old keys is known.
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  const std::vector<std::string_view> again = {"9 9 9", keys[5], "9 9 9", keys[5]};
  expectNumbersByFirstSight(map, again, "after clear");
  EXPECT_EQ(map.findOrInsert(keys[5], 2), 1);
}

// Many solids of a few vertices each: every clear must free the slots its keys took, or the
// table fills up with stale slots (and a probe never ends).
TEST(VertexMap, ClearsOfAFewKeysFreeTheirSlots) {
  const auto keys = manyKeys(6000);
  TextVertexMap map;
  uint64_t firstSize = 0;
  for (size_t round = 0; round + 2 < 6000; round += 2) {
    map.clear();
    const std::vector<std::string_view> few = {keys[round], keys[round + 1], keys[round], keys[round + 2]};
    expectNumbersByFirstSight(map, few, "small rounds");
    if (round == 0) firstSize = map.bytes();
  }
  EXPECT_EQ(map.bytes(), firstSize);  // never grown by keys that are gone
}

TEST(VertexMap, CollidingKeysStayApart) {
  VertexMap<std::string_view, OneHash> map;
  const auto keys = manyKeys(3000);
  expectNumbersByFirstSight(map, viewsOf(keys), "one chain");
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  map.clear();
  EXPECT_EQ(map.findOrInsert(views[7], 0), 0);
  EXPECT_EQ(map.findOrInsert(views[8], 1), 1);
  EXPECT_EQ(map.findOrInsert(views[7], 2), 0);

  // A clear of a few keys in a large map (the cheap clear), on one chain: it leaves no stale
  // slot behind, so the keys come back as new, and a third key after them too.
  map.clear();
  expectNumbersByFirstSight(map, {views[7], views[8], views[9], views[8]}, "after the cheap clear");
}

TEST(VertexMap, FloatBitsKeysCompareEveryWord) {
  BitsVertexMap map;
  EXPECT_EQ(map.findOrInsert({1, 2, 3}, 0), 0);
  EXPECT_EQ(map.findOrInsert({1, 2, 4}, 1), 1);
  EXPECT_EQ(map.findOrInsert({2, 2, 3}, 2), 2);
  EXPECT_EQ(map.findOrInsert({1, 3, 3}, 3), 3);
  EXPECT_EQ(map.findOrInsert({1, 2, 3}, 4), 0);
}

// What the sizing serves: a map reserved for n keys takes them without growing, takes what its
// charge says, and grows (by what growthBytes says) only past them; a smaller reserve never
// shrinks it.
TEST(VertexMap, AReservedMapTakesItsKeysWithoutGrowing) {
  for (const size_t expected : {size_t{1}, size_t{716}, size_t{717}, size_t{5000}, size_t{30000}}) {
    SCOPED_TRACE(expected);
    const auto keys = manyKeys(expected + 1);
    TextVertexMap map;
    const uint64_t charged = map.reserveBytes(expected);
    map.reserve(expected);
    EXPECT_EQ(map.bytes(), charged);
    for (size_t i = 0; i < expected; ++i) map.findOrInsert(keys[i], static_cast<int64_t>(i));
    EXPECT_EQ(map.bytes(), charged);
    EXPECT_EQ(map.growthBytes(0), 0u);
    // Filled to the brim, the next key grows it by what growthBytes(1) says.
    std::deque<std::string> extra;  // the map keeps views of its keys
    for (size_t i = expected; map.growthBytes(1) == 0; ++i)
      map.findOrInsert(extra.emplace_back(std::to_string(i) + " extra"), static_cast<int64_t>(i));
    const uint64_t before = map.bytes(), growth = map.growthBytes(1);
    map.findOrInsert("one more", static_cast<int64_t>(map.size()));
    EXPECT_GT(map.bytes(), before);
    EXPECT_EQ(map.bytes(), growth) << "charged " << growth << " for a map of " << before;
    map.reserve(1);
    EXPECT_EQ(map.bytes(), growth);
  }
}

TEST(VertexMap, TheHashDependsOnEveryByte) {
  const KeyedTextHash hash;
  const std::string base(40, 'a');
  for (size_t i = 0; i < base.size(); ++i) {
    std::string changed = base;
    changed[i] = 'b';
    EXPECT_NE(hash(changed), hash(base)) << i;
    EXPECT_NE(hash(std::string_view(base).substr(0, i)), hash(base)) << i;
  }
}

}  // namespace
