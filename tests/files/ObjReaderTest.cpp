#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "files/Errors.h"
#include "files/ObjReader.h"

using namespace ruruziv;

namespace {

const char* const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

std::string messageOf(const std::string& text) {
  try {
    readObjText(text);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ObjReader, ReadsFacesAndVertices) {
  const std::pair<std::string, std::vector<Face>> cases[] = {
      {"f 1 2 3", {{0, 1, 2}}},
      {"f 1/1/1 2/2/2 3/3/3", {{0, 1, 2}}},
      {"f 1//4 2//5 3//6", {{0, 1, 2}}},
      {"f +1 2 3", {{0, 1, 2}}},
      {"f 0000000000000000001 0_0_0_0_0_0_0_0_0_0_2 000000000000000000000000003", {{0, 1, 2}}},
      {"f -0000000000000000003 -0_000_000_000_000_000_001 1", {{0, 2, 0}}},
      {"f -1 -2 -3", {{2, 1, 0}}},
      {"f 1 2", {{0, 1}}},
      {"f 000000000000000001/7 2/ 3//", {{0, 1, 2}}},  // 18 digits, then what follows a "/"
      {"f 3\t2\v1\f", {{2, 1, 0}}},
      {"f", {{}}},
      {"  f\t1 2 3\r\n", {{0, 1, 2}}},
      {"# comment\nvt 0 0\nvn 0 0 1\ng a\nF 1 2 3\nV 1 2 3\nl 1 2\nf 1 2 3 1", {{0, 1, 2, 0}}},
  };
  for (const auto& [faces, expected] : cases) {
    SCOPED_TRACE(faces);
    const auto mesh = readObjText(kTriangle + faces);
    EXPECT_EQ(mesh->vertices.size(), 3u);
    EXPECT_EQ(mesh->faces, expected);
  }
  auto mesh = readObjText("v 1 2 3 0.5\nv 1_0 2 3\nv 4 5 6\rv 7 8 9\n");
  ASSERT_EQ(mesh->vertices.size(), 3u);  // a lone CR is no line end
  EXPECT_EQ(mesh->vertices[0]->z, 3);
  EXPECT_EQ(mesh->vertices[1]->x, 10);
  EXPECT_EQ(mesh->vertices[2]->z, 6);
  EXPECT_EQ(readObjText("")->vertices.size(), 0u);
  EXPECT_EQ(readObjText("f 3 2 1\nv 1 1 1\nv 2 2 2\nv 3 3 3")->faces, (std::vector<Face>{{2, 1, 0}}));
}

TEST(ObjReader, MessagesForBrokenText) {
  const std::pair<std::string, const char*> cases[] = {
      {"v 1 2\n", "OBJ vertex coordinates expected"},
      {"v 1 2 x\n", "invalid float: x"},
      {"v 1 2 3x\n", "invalid float: 3x"},
      {"v 1 2e 3\n", "invalid float: 2e"},
      {"v 1 -2- 3\n", "invalid float: -2-"},
      {"f 1.5 2 3\n", "invalid integer: 1.5"},
      {"f /1 2 3\n", "invalid integer: "},
      {"f 1 _2 3\n", "invalid integer: _2"},
      {"f 1 2 3x\n", "invalid integer: 3x"},
      {"f 1 2a/3 3\n", "invalid integer: 2a"},
      {"f 99999999999999999999 1 2\n", "Parsed integer outside of valid range"},
      {"f -9223372036854775809 1 2\n", "Parsed integer outside of valid range"},
      {"f 0 1 2\n", "OBJ face index out of range: 0"},
      {"f -4 1 2\n", "OBJ face index out of range: -4"},
      {"f -9223372036854775808 1 2\n", "OBJ face index out of range: -9223372036854775808"},
      {"f 1 2 4\n", "OBJ face index out of range: 4"},
      {"f 1 2 0_5\nv 1 1 1\n", "OBJ face index out of range: 0_5"},
      // At the bounds of 64 bits, and past the 18 digits that cannot overflow.
      {"f 9223372036854775807 1 2\n", "OBJ face index out of range: 9223372036854775807"},
      {"f 9223372036854775808 1 2\n", "Parsed integer outside of valid range"},
      {"f 9999999999999999999 1 2\n", "Parsed integer outside of valid range"},
      {"f 1000000000000000000 1 2\n", "OBJ face index out of range: 1000000000000000000"},
      {"f 1_000_000_000_000_000_000 1 2\n", "OBJ face index out of range: 1_000_000_000_000_000_000"},
      {"f 9_223_372_036_854_775_808 1 2\n", "Parsed integer outside of valid range"},
      {"f 1 2 -9223372036854775807\n", "OBJ face index out of range: -9223372036854775807"},
  };
  for (const auto& [faces, message] : cases) EXPECT_EQ(messageOf(kTriangle + faces), message) << faces;
  // A sign alone as the very last byte of a buffer of its exact size, as a file's bytes are:
  // nothing past it may be read (the sanitizer build sees it).
  const std::string text = std::string(kTriangle) + "f 1 2 -";
  const std::unique_ptr<char[]> exact(new char[text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  try {
    readObjText(std::string_view(exact.get(), text.size()));
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "invalid integer: -");
  }
}

TEST(ObjReader, MissingFileIsAFileError) {
  try {
    readObj("/nonexistent/folder/x.obj");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "cannot open: /nonexistent/folder/x.obj");
  }
  EXPECT_THROW(readObj("/tmp"), FileError);
}

}  // namespace
