// An off-screen picture: a cairo image surface that the view draws on, saved through
// gdk-pixbuf. 1-pixel lines and fills go straight into the pixels, text through pango.
// Needs no display.
#pragma once

#include <cairo.h>

#include <string>

#include "view/Canvas.h"

namespace ruruziv {

enum class ImageFormat { Bmp, Png, Jpeg };
// Whether an encoded picture keeps the alpha channel (PNG only) or is opaque, as exports are.
enum class Alpha { Dropped, Kept };

class Image final : public Canvas {
 public:
  Image(int width, int height);
  ~Image() override;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  void resize(int width, int height);

  int width() const override { return width_; }
  int height() const override { return height_; }
  void setTextColor(Color c) override { textColor_ = c; }
  void setLineColor(Color c) override { lineColor_ = c; }
  void setAreaColor(Color c) override { areaColor_ = c; }
  void setFontSize(double size) override { fontSize_ = size; }
  double fontSize() const override { return fontSize_; }
  void fill(int x, int y, int w, int h) override;
  void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2) override;
  void lines(const LineSegment* segments, size_t count) override;
  // Opaque lines: every pixel they reach takes the one colour, in whatever order they come.
  bool takesLinesFromThreads() const override { return lineColor_.a == 255; }
  bool opaqueLinePixels(PixelRows& rows) override;
  void text(int x, int y, std::string_view text) override;

  // The pixel at (x, y), premultiplied ARGB.
  uint32_t pixel(int x, int y);

  // The surface with every pixel written so far, for painting it elsewhere.
  cairo_surface_t* surface();

  // One pixel, straight (not premultiplied) colour.
  void setPixel(int x, int y, Color c);

  // The encoded picture (JPEG with quality 80; BMP opaque, 24 bits a pixel); FileError with
  // the image library's message.
  std::string encoded(ImageFormat format, Alpha alpha = Alpha::Dropped);
  // The encoded picture, written safely over `path`; FileError with the image library's or
  // the system's message on failure.
  void save(const std::string& path, ImageFormat format);

 private:
  void beginPixelWrites();
  std::string bmp();
  void drawLine(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t color);

  int width_ = 0, height_ = 0;
  cairo_surface_t* surface_ = nullptr;
  uint32_t* pixels_ = nullptr;
  int stride_ = 0;  // in pixels
  bool cairoPending_ = false;  // cairo has drawn since the last direct pixel write
  Color textColor_{0, 0, 0, 255}, lineColor_{0, 0, 0, 255}, areaColor_{255, 255, 255, 255};
  double fontSize_ = 12;
};

}  // namespace ruruziv
