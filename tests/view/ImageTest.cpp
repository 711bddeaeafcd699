#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unistd.h>

#include "files/Errors.h"
#include "model/Primitives.h"
#include "toolkit/Image.h"
#include "view/Render.h"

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

std::string tempFolder() {
  char folder[] = "/tmp/ruruziv-image-XXXXXX";
  return mkdtemp(folder);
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

// The start view painted into 640 × 400 and saved in each format reads back at that size,
// with the background where nothing is drawn and the line colour on the ground plate's edge.
TEST(Image, SavesTheStartViewAsBmpPngAndJpeg) {
  auto scene = defaultScene();
  ViewState view;
  view.fitView(*scene);
  const std::string folder = tempFolder();
  // The plate's front corner (0, -5, 0) from the eye (0, -15, 2.5): scale 400, depth 10.
  const int plateX = 320, plateY = 200 + 100;
  for (auto [name, format, tolerance] : {std::tuple{"a.png", ImageFormat::Png, 0}, std::tuple{"a.bmp", ImageFormat::Bmp, 0},
                                         std::tuple{"a.jpg", ImageFormat::Jpeg, 40}}) {
    SCOPED_TRACE(name);
    Image image(640, 400);
    renderView(image, scene, view);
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
    unlink(path.c_str());
  }
  rmdir(folder.c_str());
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
