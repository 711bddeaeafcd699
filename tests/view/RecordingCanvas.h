// A canvas that records what the view asks of it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "view/Canvas.h"

namespace ruruziv {

// Draw calls append to lists in call order, while setters overwrite a single value, so a test
// reads the sequence of shapes but only the last colours and size.
class RecordingCanvas : public Canvas {
 public:
  RecordingCanvas(int w, int h) : w_(w), h_(h) {}
  struct Text {
    int x, y;
    std::string text;
  };
  // Both ends as passed, unclipped, so coordinates as far out as ±2^62 stay exact.
  std::vector<std::array<int64_t, 4>> lines;
  std::vector<Text> texts;
  std::vector<std::array<int, 4>> fills;
  Color textColor{}, lineColor{}, areaColor{};
  double size = 0;

  int width() const override { return w_; }
  int height() const override { return h_; }
  void setTextColor(Color c) override { textColor = c; }
  void setLineColor(Color c) override { lineColor = c; }
  void setAreaColor(Color c) override { areaColor = c; }
  void setFontSize(double s) override { size = s; }
  double fontSize() const override { return size; }
  void fill(int x, int y, int w, int h) override { fills.push_back({x, y, w, h}); }
  void line(int64_t a, int64_t b, int64_t c, int64_t d) override { lines.push_back({a, b, c, d}); }
  // Copies the characters, since a string_view does not keep its buffer alive.
  void text(int x, int y, std::string_view t) override { texts.push_back({x, y, std::string(t)}); }

 private:
  // Only reported, never used to bound a call, so zero works.
  int w_, h_;
};

}  // namespace ruruziv
