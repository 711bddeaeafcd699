#include "toolkit/Image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "files/Errors.h"
#include "files/io/FileSave.h"
#include "view/LinePixels.h"

namespace ruruziv {

namespace {

uint32_t premultiplied(Color c) {
  auto scale = [&](uint8_t v) { return static_cast<uint32_t>((v * c.a + 127) / 255); };
  return (static_cast<uint32_t>(c.a) << 24) | (scale(c.r) << 16) | (scale(c.g) << 8) | scale(c.b);
}

}  // namespace

Image::Image(int width, int height) { resize(width, height); }

Image::~Image() {
  if (surface_) cairo_surface_destroy(surface_);
}

void Image::resize(int width, int height) {
  if (surface_ && width == width_ && height == height_) return;
  if (surface_) cairo_surface_destroy(surface_);
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS)
    throw std::bad_alloc();  // cairo's only failure here is running out of memory
  pixels_ = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface_));
  stride_ = cairo_image_surface_get_stride(surface_) / 4;
  cairoPending_ = false;
}

void Image::beginPixelWrites() {
  // Only read when nothing is pending, so that lines drawn from several threads may call it.
  if (!cairoPending_) return;
  cairo_surface_flush(surface_);
  cairoPending_ = false;
}

cairo_surface_t* Image::surface() {
  if (!cairoPending_) cairo_surface_mark_dirty(surface_);
  return surface_;
}

uint32_t Image::pixel(int x, int y) {
  beginPixelWrites();
  return pixels_[static_cast<size_t>(y) * stride_ + x];
}

void Image::fill(int x, int y, int w, int h) {
  beginPixelWrites();
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min<int64_t>(int64_t{x} + w, width_), y1 = std::min<int64_t>(int64_t{y} + h, height_);
  const uint32_t color = premultiplied(areaColor_);
  for (int j = y0; j < y1; ++j) std::fill(pixels_ + static_cast<size_t>(j) * stride_ + x0, pixels_ + static_cast<size_t>(j) * stride_ + x1, color);
}

namespace {

// Source over destination, both premultiplied.
void blend(uint32_t& target, uint32_t color) {
  const uint32_t alpha = color >> 24;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t s = (color >> shift) & 255, d = (target >> shift) & 255;
    out |= (s + (d * (255 - alpha) + 127) / 255) << shift;
  }
  target = out;
}

}  // namespace

void Image::line(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const LineSegment segment{x1, y1, x2, y2};
  lines(&segment, 1);
}

void Image::lines(const LineSegment* segments, size_t count) {
  if (width_ == 0 || height_ == 0) return;
  beginPixelWrites();
  const uint32_t color = premultiplied(lineColor_);
  for (size_t i = 0; i < count; ++i) drawLine(segments[i].x1, segments[i].y1, segments[i].x2, segments[i].y2, color);
}

inline void Image::drawLine(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t color) {
  if ((color >> 24) == 255)
    putOpaqueLine({pixels_, width_, height_, stride_, color}, x1, y1, x2, y2);
  else
    forEachLinePixel(x1, y1, x2, y2, width_, height_, stride_, [&](size_t i) { blend(pixels_[i], color); });
}

bool Image::opaqueLinePixels(PixelRows& rows) {
  if (lineColor_.a != 255) return false;
  beginPixelWrites();
  rows = {pixels_, width_, height_, stride_, premultiplied(lineColor_)};
  return true;
}

void Image::text(int x, int y, std::string_view text) {
  if (!cairoPending_) cairo_surface_mark_dirty(surface_);
  cairoPending_ = true;
  cairo_t* cr = cairo_create(surface_);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  // The size reaches pango as trunc(size × 700) pango units.
  pango_font_description_set_size(font, static_cast<int>(fontSize_ * 700));
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  cairo_set_source_rgba(cr, textColor_.r / 255.0, textColor_.g / 255.0, textColor_.b / 255.0, textColor_.a / 255.0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
}

void Image::setPixel(int x, int y, Color c) {
  beginPixelWrites();
  pixels_[static_cast<size_t>(y) * stride_ + x] = premultiplied(c);
}

namespace {

// A channel of a premultiplied ARGB pixel as a straight colour: `shift` 16 is red, 8 green,
// 0 blue.
inline guchar straight(uint32_t pixel, int shift) {
  const uint32_t a = pixel >> 24, c = (pixel >> shift) & 255;
  return static_cast<guchar>(a == 0 ? 0 : (c * 255 + a / 2) / a);
}

void putLittleEndian(std::string& bytes, size_t at, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

std::string Image::bmp() {
  // gdk-pixbuf's BMP writer leaves each row's padding as the heap had it: written here, one
  // picture always gives the same bytes. Opaque 24-bit rows, bottom-up, each padded to 4 bytes.
  constexpr size_t kHeaders = 14 + 40;
  const int width = std::max(width_, 1), height = std::max(height_, 1);  // as gdk-pixbuf's smallest
  const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  const size_t pixelBytes = rowBytes * static_cast<size_t>(height);
  std::string bytes(kHeaders + pixelBytes, '\0');
  bytes[0] = 'B';
  bytes[1] = 'M';
  putLittleEndian(bytes, 2, static_cast<uint32_t>(bytes.size()), 4);
  putLittleEndian(bytes, 10, kHeaders, 4);  // where the pixels begin
  putLittleEndian(bytes, 14, 40, 4);        // the info header's size
  putLittleEndian(bytes, 18, static_cast<uint32_t>(width), 4);
  putLittleEndian(bytes, 22, static_cast<uint32_t>(height), 4);
  putLittleEndian(bytes, 26, 1, 2);   // one plane
  putLittleEndian(bytes, 28, 24, 2);  // bits a pixel; no compression, no palette
  putLittleEndian(bytes, 34, static_cast<uint32_t>(pixelBytes), 4);
  for (int j = 0; j < height_; ++j) {
    char* out = bytes.data() + kHeaders + static_cast<size_t>(height_ - 1 - j) * rowBytes;
    const uint32_t* row = pixels_ + static_cast<size_t>(j) * stride_;
    for (int i = 0; i < width_; ++i)
      for (int shift : {0, 8, 16}) *out++ = static_cast<char>(straight(row[i], shift));
  }
  return bytes;
}

std::string Image::encoded(ImageFormat format, Alpha alpha) {
  beginPixelWrites();
  if (format == ImageFormat::Bmp) return bmp();
  const bool withAlpha = alpha == Alpha::Kept;
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, withAlpha, 8, std::max(width_, 1), std::max(height_, 1)), g_object_unref);
  if (!pixbuf) throw std::bad_alloc();
  gdk_pixbuf_fill(pixbuf.get(), 0);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf.get());
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int j = 0; j < height_; ++j) {
    guchar* out = rows + static_cast<size_t>(j) * rowstride;
    for (int i = 0; i < width_; ++i) {
      const uint32_t p = pixels_[static_cast<size_t>(j) * stride_ + i];
      for (int shift : {16, 8, 0}) *out++ = straight(p, shift);
      if (withAlpha) *out++ = static_cast<guchar>(p >> 24);
    }
  }
  const char* type = format == ImageFormat::Png ? "png" : "jpeg";
  char quality[] = "quality", eighty[] = "80";
  char* keys[] = {quality, nullptr};
  char* values[] = {eighty, nullptr};
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_bufferv(pixbuf.get(), &buffer, &size, type, format == ImageFormat::Jpeg ? keys : nullptr,
                                  format == ImageFormat::Jpeg ? values : nullptr, &error)) {
    const std::string message = error ? error->message : "cannot encode the image";
    if (error) g_error_free(error);
    throw FileError(message);
  }
  std::unique_ptr<gchar, decltype(&g_free)> bytes(buffer, g_free);
  return std::string(buffer, size);
}

void Image::save(const std::string& path, ImageFormat format) { saveFile(path, encoded(format)); }

}  // namespace ruruziv
