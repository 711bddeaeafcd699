#include "app/Companion.h"

#include <cmath>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/NumberText.h"
#include "toolkit/Coverage.h"
#include "toolkit/Image.h"
#include "view/Render.h"

namespace ruruziv {

namespace {

std::string coordinates(const Point& p, const char* separator) {
  return numberText(p.x) + separator + numberText(p.y) + separator + numberText(p.z);
}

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

namespace {

// A three-quarter view from a little above: three faces of a box show, and no two of its edges
// fall on one line, as a turn of 45° would put its nearest and farthest upright edges.
constexpr double kThumbnailTurn = 30, kThumbnailTilt = -20;
constexpr double kThumbnailFill = 0.9;
// Readable on the light and the dark backgrounds of file managers alike.
constexpr Color kThumbnailLineColor{40, 120, 200, 255};

}  // namespace

std::string thumbnailPng(const Shape& scene, int size, const std::string& model) {
  if (scene.faceCount() == 0) throw FormatError("no faces to show: " + model);
  LineCoverage coverage(size, size);
  if (const auto framing = frameScene(scene, kThumbnailTurn, kThumbnailTilt, size, size, kThumbnailFill))
    drawFramed(coverage, scene, *framing);
  Image image(size, size);
  if (!coverage.paint(image, kThumbnailLineColor))
    throw FormatError("no faces that can be drawn: " + model);
  return image.encoded(ImageFormat::Png, Alpha::Kept);
}

void writeThumbnail(const std::string& model, const std::string& out, int size) {
  AppState state;
  loadModel(state, model, ReaderChoice::ByNameOrContent);
  writeFileInPlace(out, thumbnailPng(*state.scene, size, model));
}

}  // namespace ruruziv
