#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "files/Errors.h"
#include "files/StlBinary.h"
#include "files/StlReader.h"

using namespace ruruziv;

namespace {

std::string binaryStl(const std::vector<std::array<float, 9>>& facets, const std::string& header = "binary") {
  std::string bytes(80, ' ');
  bytes.replace(0, header.size(), header);
  const uint32_t count = static_cast<uint32_t>(facets.size());
  bytes.append(reinterpret_cast<const char*>(&count), 4);  // the test machines are little-endian
  for (const auto& f : facets) {
    bytes.append(12, '\0');
    bytes.append(reinterpret_cast<const char*>(f.data()), 36);
    bytes.append(2, '\0');
  }
  return bytes;
}

const std::vector<std::array<float, 9>> kTwoFacets = {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0, 0.1f, -0.f, 1}};

TEST(StlBinary, SharesVerticesByTheirBits) {
  const auto mesh = readBinaryStl(binaryStl(kTwoFacets));
  ASSERT_EQ(mesh->vertices.size(), 4u);
  EXPECT_EQ(mesh->faces, (std::vector<Face>{{0, 1, 2}, {1, 2, 3}}));
  EXPECT_EQ(mesh->vertices[3]->x, static_cast<double>(0.1f));  // widened exactly
  EXPECT_TRUE(std::signbit(mesh->vertices[3]->y));

  auto zeros = readBinaryStl(binaryStl({{0, 0, 0, -0.f, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(zeros->vertices.size(), 2u);  // -0 and +0 stay apart
}

TEST(StlBinary, SizeMustFitTheFacetCount) {
  const std::string good = binaryStl(kTwoFacets);
  EXPECT_TRUE(fitsBinaryStl(good));
  EXPECT_TRUE(fitsBinaryStl(good + std::string(49, 'x')));  // stray bytes after the last facet
  EXPECT_FALSE(fitsBinaryStl(good + std::string(50, 'x')));
  EXPECT_FALSE(fitsBinaryStl(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(fitsBinaryStl(good.substr(0, 83)));
  EXPECT_EQ(readBinaryStl(binaryStl({}))->faces.size(), 0u);

  std::string huge = binaryStl({});
  const uint32_t count = 0xFFFFFFFF;
  std::memcpy(huge.data() + 80, &count, 4);
  EXPECT_THROW(readBinaryStl(huge), FormatError);  // never reserves for a count the file cannot hold
}

TEST(StlBinary, BinaryAndTextOfOneMeshAgree) {
  const std::string text =
      "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
      "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 0 1 0\nvertex 0.1 -0.0 1\nendloop\nendfacet\nendsolid t\n";
  const auto fromText = readStlText(text)[0];
  const auto fromBinary = readBinaryStl(binaryStl(kTwoFacets, "solid looks like text"));
  ASSERT_EQ(fromText->vertices.size(), fromBinary->vertices.size());
  EXPECT_EQ(fromText->faces, fromBinary->faces);
  for (size_t i = 0; i < fromText->vertices.size(); ++i) {
    EXPECT_FLOAT_EQ(fromText->vertices[i]->x, fromBinary->vertices[i]->x);
    EXPECT_FLOAT_EQ(fromText->vertices[i]->z, fromBinary->vertices[i]->z);
  }
}

}  // namespace
