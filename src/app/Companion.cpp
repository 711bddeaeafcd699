#include "app/Companion.h"

#include <cmath>

#include "files/NumberText.h"
#include "toolkit/Image.h"
#include "view/Render.h"

namespace ruruziv {

namespace {

// The meshes of the scene in order, as the readers leave them: members, or members of groups.
std::vector<const Mesh*> meshesOf(const Shape& shape) {
  std::vector<const Mesh*> meshes;
  if (auto mesh = dynamic_cast<const Mesh*>(&shape)) meshes.push_back(mesh);
  if (auto group = dynamic_cast<const Group*>(&shape))
    for (const ShapePtr& m : group->members) {
      const auto inner = meshesOf(*m);
      meshes.insert(meshes.end(), inner.begin(), inner.end());
    }
  return meshes;
}

std::string coordinates(const Point& p, const char* separator) {
  return numberText(p.x) + separator + numberText(p.y) + separator + numberText(p.z);
}

// Draws everything but text: a thumbnail has no overlay.
class WithoutText final : public Canvas {
 public:
  explicit WithoutText(Canvas& inner) : inner_(inner) {}
  int width() const override { return inner_.width(); }
  int height() const override { return inner_.height(); }
  void setTextColor(Color c) override { inner_.setTextColor(c); }
  void setLineColor(Color c) override { inner_.setLineColor(c); }
  void setAreaColor(Color c) override { inner_.setAreaColor(c); }
  void setFontSize(double size) override { inner_.setFontSize(size); }
  double fontSize() const override { return inner_.fontSize(); }
  void fill(int x, int y, int w, int h) override { inner_.fill(x, y, w, h); }
  void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2) override { inner_.line(x1, y1, x2, y2); }
  void lines(const LineSegment* segments, size_t count) override { inner_.lines(segments, count); }
  bool takesLinesFromThreads() const override { return inner_.takesLinesFromThreads(); }
  void text(int, int, std::string_view) override {}

 private:
  Canvas& inner_;
};

}  // namespace

std::string infoText(const AppState& state) {
  const Shape& scene = *state.scene;
  std::string text = loadSummary(scene) + "\n";
  const auto meshes = meshesOf(scene);
  for (size_t k = 0; k < meshes.size(); ++k)
    text += "mesh " + std::to_string(k + 1) + ": " + std::to_string(meshes[k]->vertexCount()) + " vertices, " +
            std::to_string(meshes[k]->faceCount()) + " faces\n";
  if (scene.vertexCount() > 0) {
    text += "min " + coordinates(*scene.minCorner(), " ") + "\n";
    text += "max " + coordinates(*scene.maxCorner(), " ") + "\n";
  }
  return text;
}

std::string infoJson(const AppState& state) {
  const Shape& scene = *state.scene;
  std::string json = "{\"vertices\": " + std::to_string(scene.vertexCount()) +
                     ", \"faces\": " + std::to_string(scene.faceCount()) + ", \"meshes\": [";
  const auto meshes = meshesOf(scene);
  for (size_t k = 0; k < meshes.size(); ++k)
    json += std::string(k ? ", " : "") + "{\"vertices\": " + std::to_string(meshes[k]->vertexCount()) +
            ", \"faces\": " + std::to_string(meshes[k]->faceCount()) + "}";
  json += "], ";
  // A NaN or infinite bound has no JSON number: null, as for no vertex at all.
  const auto bound = [&](const PointPtr& p) {
    if (scene.vertexCount() == 0 || !std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z))
      return std::string("null");
    return "[" + coordinates(*p, ", ") + "]";
  };
  json += "\"min\": " + bound(scene.minCorner()) + ", \"max\": " + bound(scene.maxCorner()) + "}\n";
  return json;
}

void turnAndZoom(ViewState& view, double u, double v, int zoom) {
  view.u = u;
  view.v = v;
  for (int i = 0; i < zoom; ++i) view.zoomIn();
  for (int i = 0; i > zoom; --i) view.zoomOut();
}

void writeThumbnail(const std::string& model, const std::string& out, int size) {
  AppState state;
  loadModel(state, model);
  turnAndZoom(state.view, 30, -20, 0);
  Image image(size, size);
  WithoutText canvas(image);
  paintScene(canvas, state);
  image.save(out, ImageFormat::Png);
}

}  // namespace ruruziv
