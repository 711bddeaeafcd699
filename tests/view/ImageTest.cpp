#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "files/Errors.h"
#include "model/Primitives.h"
#include "toolkit/Image.h"
#include "view/Render.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

struct Rgb {
  int r, g, b;
};

Rgb pixelOf(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2]};
}

TEST(Image, LinesCoverWholePixelsAndClip) {
  Image image(20, 10);
  image.setAreaColor({0, 0, 0, 255});
  image.fill(0, 0, 20, 10);
  image.setLineColor({255, 255, 255, 255});
  image.line(2, 3, 12, 3);
  image.line(-1000000000000, 5, 1000000000000, 5);  // far outside: clipped, not skipped
  image.line(4611686018427387904, -4611686018427387904, 4611686018427387904, 4611686018427387904);
  image.line(-4611686018427387904, -4611686018427387903, 4611686018427387904, 4611686018427387902);
  EXPECT_EQ(image.pixel(2, 3), 0xFFFFFFFFu);
  EXPECT_EQ(image.pixel(12, 3), 0xFFFFFFFFu);
  EXPECT_EQ(image.pixel(13, 3), 0xFF000000u);
  EXPECT_EQ(image.pixel(7, 2), 0xFF000000u);
  EXPECT_EQ(image.pixel(0, 5), 0xFFFFFFFFu);
  EXPECT_EQ(image.pixel(19, 5), 0xFFFFFFFFu);
}

// The pixels a line from (x1, y1) to (x2, y2) covers: one for each step along the longer
// axis, nearest the exact line, a tie going toward the line's end.
std::set<std::pair<int64_t, int64_t>> referenceLine(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const int64_t n = std::max(std::llabs(x2 - x1), std::llabs(y2 - y1));
  std::set<std::pair<int64_t, int64_t>> pixels{{x1, y1}};
  for (int64_t t = 1; t <= n; ++t)
    pixels.insert({x1 + std::llround(static_cast<double>(t * (x2 - x1)) / n),
                   y1 + std::llround(static_cast<double>(t * (y2 - y1)) / n)});
  return pixels;
}

std::set<std::pair<int64_t, int64_t>> litPixels(Image& image) {
  std::set<std::pair<int64_t, int64_t>> lit;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == 0xFFFFFFFFu) lit.insert({x, y});
  return lit;
}

// Black, with white lines to come.
void paintBlack(Image& image) {
  image.setAreaColor({0, 0, 0, 255});
  image.fill(0, 0, image.width(), image.height());
  image.setLineColor({255, 255, 255, 255});
}

TEST(Image, ShortLinesInEveryDirection) {
  for (int64_t dx = -3; dx <= 3; ++dx)
    for (int64_t dy = -3; dy <= 3; ++dy) {
      Image image(12, 12);
      paintBlack(image);
      image.line(5, 6, 5 + dx, 6 + dy);
      EXPECT_EQ(litPixels(image), referenceLine(5, 6, 5 + dx, 6 + dy)) << dx << " " << dy;
    }
}

// Lines that leave the image keep the pixels of theirs that are inside, up to the last row and
// column, and nothing beyond.
TEST(Image, ClipsAtEachEdge) {
  struct Case {
    int64_t x1, y1, x2, y2;
  };
  const int64_t far = int64_t{1} << 40;
  const Case cases[] = {
      {-5, 3, 25, 3},   {25, 4, -5, 4},   {7, -5, 7, 15},  {0, 0, 19, 0},   {0, 9, 19, 9},  {19, -3, 19, 12},
      {-2, -2, 30, 30}, {30, -10, 10, 10}, {-far, 5, far, 5}, {8, -far, 8, far}, {20, 0, 20, 9}, {0, 10, 19, 10},
      {-1, 0, -1, 9},   {0, -1, 19, -1},  {-3, 12, 12, -3},
  };
  for (const Case& c : cases) {
    Image image(20, 10);
    paintBlack(image);
    image.line(c.x1, c.y1, c.x2, c.y2);
    std::set<std::pair<int64_t, int64_t>> inside;
    if (std::llabs(c.x1) < 100 && std::llabs(c.y1) < 100)
      for (auto p : referenceLine(c.x1, c.y1, c.x2, c.y2))
        if (p.first >= 0 && p.first < 20 && p.second >= 0 && p.second < 10) inside.insert(p);
    if (c.x1 == -far) inside = {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5},
                                {10, 5}, {11, 5}, {12, 5}, {13, 5}, {14, 5}, {15, 5}, {16, 5}, {17, 5}, {18, 5}, {19, 5}};
    if (c.y1 == -far) inside = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7}, {8, 8}, {8, 9}};
    EXPECT_EQ(litPixels(image), inside) << c.x1 << " " << c.y1 << " " << c.x2 << " " << c.y2;
  }
}

// The start view painted into 640 × 400 and saved in each format reads back at that size,
// with the background where nothing is drawn and the line colour on the ground plate's edge.
TEST(Image, SavesTheStartViewAsBmpPngAndJpeg) {
  auto scene = defaultScene();
  ViewState view;
  view.fitView(*scene);
  const test::TempFolder temp;
  const std::string& folder = temp.path();
  // The plate's front corner (0, -5, 0) from the eye (0, -15, 2.5): scale 400, depth 10.
  const int plateX = 320, plateY = 200 + 100;
  for (auto [name, format, tolerance] : {std::tuple{"a.png", ImageFormat::Png, 0}, std::tuple{"a.bmp", ImageFormat::Bmp, 0},
                                         std::tuple{"a.jpg", ImageFormat::Jpeg, 40}}) {
    SCOPED_TRACE(name);
    Image image(640, 400);
    renderView(image, scene, view, drawPathFor(*scene));
    const std::string path = folder + "/" + name;
    image.save(path, format);
    GError* error = nullptr;
    GdkPixbuf* back = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(back, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(back), 640);
    EXPECT_EQ(gdk_pixbuf_get_height(back), 400);
    const Rgb background = pixelOf(back, 600, 380), edge = pixelOf(back, plateX, plateY);
    EXPECT_NEAR(background.r, 47, tolerance);
    EXPECT_NEAR(background.g, 79, tolerance);
    EXPECT_NEAR(background.b, 79, tolerance);
    EXPECT_NEAR(edge.r, 248, tolerance * 2);
    EXPECT_NEAR(edge.b, 255, tolerance * 2);
    g_object_unref(back);
  }
}

// Fills freed heap blocks of about `bytes` with a pattern, as earlier work leaves them.
void dirtyTheHeap(size_t bytes) {
  for (size_t size = bytes - 64; size <= bytes + 64; size += 16) {
    std::unique_ptr<char[]> block(new char[size]);
    std::memset(block.get(), 0xA5, size);
  }
}

// The RGB rows of an encoded picture as gdk-pixbuf reads them.
std::vector<std::string> decodedRows(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  std::vector<std::string> rows;
  if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
      rows.emplace_back(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(pixbuf)) + y * gdk_pixbuf_get_rowstride(pixbuf),
                        3 * gdk_pixbuf_get_width(pixbuf));
  g_object_unref(loader);
  return rows;
}

// The same view exported twice is the same bytes, whatever memory the encoder is given; the
// BMP holds the PNG's pixels. The widths leave each BMP row 0 to 3 bytes short of a multiple of
// 4, padded.
TEST(Image, ExportsOfOneViewAreTheSameBytes) {
  auto scene = defaultScene();
  ViewState view;
  view.fitView(*scene);
  for (const auto& [width, height] : {std::pair{61, 41}, std::pair{640, 400}, std::pair{642, 401}, std::pair{643, 400}}) {
    std::map<ImageFormat, std::string> first;
    for (const ImageFormat format : {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Jpeg}) {
      SCOPED_TRACE(std::to_string(width) + " " + std::to_string(static_cast<int>(format)));
      std::string encoded[2];
      for (std::string& bytes : encoded) {
        Image image(width, height);
        renderView(image, scene, view, drawPathFor(*scene));
        bytes = image.encoded(format);
        dirtyTheHeap(static_cast<size_t>(width) * height * 3);
      }
      EXPECT_TRUE(encoded[0] == encoded[1]);
      first[format] = encoded[0];
    }
    const std::vector<std::string> png = decodedRows(first[ImageFormat::Png]);
    EXPECT_EQ(png.size(), static_cast<size_t>(height));
    EXPECT_TRUE(decodedRows(first[ImageFormat::Bmp]) == png) << width;
  }
}

TEST(Image, FailedSaveCarriesAMessage) {
  Image image(4, 4);
  try {
    image.save("/nonexistent/folder/a.png", ImageFormat::Png);
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "cannot open: /nonexistent/folder/a.png");
  }
}

}  // namespace
