#include "app/Companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/Threads.h"
#include "mesh/Crossings.h"
#include "mesh/ModelReport.h"
#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/io/FileSave.h"
#include "files/NumberText.h"
#include "model/Transforms.h"
#include "toolkit/Coverage.h"
#include "toolkit/Image.h"
#include "view/Render.h"

namespace ruruziv {

namespace {

std::string coordinates(const Point& p, const char* separator) {
  return numberText(p.x) + separator + numberText(p.y) + separator + numberText(p.z);
}

// The whole of standard input: a regular file's size is known, so that it is charged once.
FileBytes standardInput(MemoryBudget& budget) {
  struct stat s {};
  const bool regular = ::fstat(STDIN_FILENO, &s) == 0 && S_ISREG(s.st_mode);
  try {
    return readAll(STDIN_FILENO, regular ? static_cast<size_t>(s.st_size) : 0, budget);
  } catch (const FileError& e) {
    throw FileError(std::string("cannot read standard input: ") + e.what());
  } catch (const ModelTooLarge&) {
    throw FileError(kStandardInputTooLarge);
  }
}

// A number of the report in JSON: null when it is not finite, as JSON has no such number.
std::string jsonNumber(double v) { return std::isfinite(v) ? numberText(v) : "null"; }

std::string reportText(const ModelReport& r) {
  std::string text = r.size ? "size " + coordinates(Point((*r.size)[0], (*r.size)[1], (*r.size)[2]), " ") : "size none";
  text += "\narea " + numberText(r.area);
  text += "\nvolume " + (r.volume         ? numberText(*r.volume)
                         : r.closed() ? std::string("none (faces wound both ways)")
                                      : std::string("none (not closed)"));
  text += "\nopen_edges " + std::to_string(r.openEdges);
  text += "\nnon_manifold_edges " + std::to_string(r.nonManifoldEdges);
  text += "\nreversed_edges " + std::to_string(r.reversedEdges);
  text += "\ndegenerate_faces " + std::to_string(r.degenerateFaces);
  return text + "\nparts " + std::to_string(r.parts) + "\n";
}

std::string reportJson(const ModelReport& r) {
  const auto& s = r.size;
  std::string json = "\"size\": " +
                     (s && std::isfinite((*s)[0]) && std::isfinite((*s)[1]) && std::isfinite((*s)[2])
                          ? "[" + coordinates(Point((*s)[0], (*s)[1], (*s)[2]), ", ") + "]"
                          : std::string("null"));
  json += ", \"area\": " + jsonNumber(r.area);
  json += ", \"volume\": " + (r.volume ? jsonNumber(*r.volume) : std::string("null"));
  json += ", \"open_edges\": " + std::to_string(r.openEdges);
  json += ", \"non_manifold_edges\": " + std::to_string(r.nonManifoldEdges);
  json += ", \"reversed_edges\": " + std::to_string(r.reversedEdges);
  json += ", \"degenerate_faces\": " + std::to_string(r.degenerateFaces);
  return json + ", \"parts\": " + std::to_string(r.parts);
}

// Each name as a JSON string, with ", " between them.
std::string quotedNames(const std::vector<std::string>& names) {
  std::string quoted;
  for (const std::string& name : names) quoted += (quoted.empty() ? "" : ", ") + jsonString(name);
  return quoted;
}

// The file's format and names, after the report: "format F", and "names" with each name as a
// JSON string ("names none" where the file gives none).
std::string sourceText(const std::optional<ModelSource>& source) {
  if (!source) return "";
  const std::string names = quotedNames(source->names);
  return std::string("format ") + formatName(source->format) + "\nnames " + (names.empty() ? "none" : names) + "\n";
}

std::string sourceJson(const std::optional<ModelSource>& source) {
  if (!source) return "";
  return std::string(", \"format\": \"") + formatName(source->format) + "\", \"names\": [" + quotedNames(source->names) + "]";
}

// The crossing faces, after the names: "self_intersections N", then a line
// "crossing_faces M A B" for each pair named (mesh and faces counting from 1, as in the file).
std::string crossingsText(const Crossings& c) {
  std::string text = "self_intersections " + std::to_string(c.pairs) + "\n";
  for (const FacePair& p : c.named)
    text += "crossing_faces " + std::to_string(p.mesh + 1) + " " + std::to_string(p.first + 1) + " " +
            std::to_string(p.second + 1) + "\n";
  return text;
}

std::string crossingsJson(const Crossings& c) {
  std::string json = ", \"self_intersections\": " + std::to_string(c.pairs) + ", \"crossing_faces\": [";
  for (size_t i = 0; i < c.named.size(); ++i)
    json += std::string(i ? ", " : "") + "[" + std::to_string(c.named[i].mesh + 1) + ", " + std::to_string(c.named[i].first + 1) +
            ", " + std::to_string(c.named[i].second + 1) + "]";
  return json + "]";
}

// The pairs a report names.
constexpr size_t kNamedCrossings = 5;

}  // namespace

std::string modelName(const std::string& model) { return model == kStandardStream ? "standard input" : model; }

void loadCompanionModel(AppState& state, const std::string& model, ReaderChoice choice, const MemoryBudget& within) {
  if (model != kStandardStream) return loadModel(state, model, choice, within);
  MemoryBudget budget = within;
  const FileBytes bytes = standardInput(budget);
  ModelSource source;
  std::vector<MeshPtr> meshes = readModelBytes(bytes, choice, budget, &source);
  showModel(state, std::move(meshes), std::move(source));
}

std::string_view defaultUp(const AppState& state) {
  return state.source && state.source->format == FileFormat::Obj ? "+y" : "+z";
}

std::string jsonString(std::string_view text) {
  const std::string valid = validUtf8(text);
  std::string json = "\"";
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      json += "\\u00";
      json += kHex[byte >> 4];
      json += kHex[byte & 15];
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string infoText(const AppState& state, bool crossings) {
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
  text += reportText(reportOf(scene)) + sourceText(state.source);
  return crossings ? text + crossingsText(crossingsOf(scene, kNamedCrossings)) : text;
}

namespace {

// infoJson's keys but the path, without the braces.
std::string infoFields(const AppState& state, bool crossings) {
  const Shape& scene = *state.scene;
  std::string json = "\"vertices\": " + std::to_string(scene.vertexCount()) +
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
  json += "\"min\": " + bound(scene.minCorner()) + ", \"max\": " + bound(scene.maxCorner()) + ", ";
  json += reportJson(reportOf(scene)) + sourceJson(state.source);
  if (crossings) json += crossingsJson(crossingsOf(scene, kNamedCrossings));
  return json;
}

}  // namespace

std::string infoJson(const AppState& state, const std::string& path, bool crossings) {
  return "{" + infoFields(state, crossings) + ", \"path\": " + jsonString(path) + "}\n";
}

std::string repairReport(AppState& state, const std::string& model, const std::string& out, const RepairChoices& choices,
                         bool json) {
  const auto figures = [&] { return json ? "{" + infoFields(state, false) + "}" : infoText(state); };
  const std::string before = figures();
  const RepairDone done = repairScene(*state.scene, choices);
  // Where nothing changed, the figures are those before.
  const std::string after = done.changedNothing() ? before : figures();
  const std::pair<const char*, uint64_t> counts[] = {
      {"merged_vertices", done.verticesMerged},     {"removed_degenerate_faces", done.degenerateFaces},
      {"removed_duplicate_faces", done.duplicateFaces}, {"removed_unconnected_faces", done.unconnectedFaces},
      {"turned_faces", done.facesTurned},           {"filled_holes", done.holesFilled},
      {"added_faces", done.facesAdded},             {"added_vertices", done.verticesAdded},
  };
  if (json) {
    std::string text = "{\"before\": " + before + ", \"after\": " + after;
    for (const auto& [name, count] : counts) text += std::string(", \"") + name + "\": " + std::to_string(count);
    text += ", \"left_as_it_was\": [" + quotedNames(done.leftAsItWas) + "]";
    return text + ", \"path\": " + jsonString(model) + ", \"out\": " + jsonString(out) + "}\n";
  }
  std::string text = "before:\n" + before + "after:\n" + after;
  for (const auto& [name, count] : counts) text += std::string(name) + " " + std::to_string(count) + "\n";
  for (const std::string& left : done.leftAsItWas) text += "left_as_it_was " + validUtf8(left) + "\n";
  return text;
}

namespace {

// u turns about z and v tilts about x, with the eye in front of the model looking along +y: at
// (0, 0) it sees the side that faces -y, x to the right and z up. A side turned to face -y is
// seen square on; iso turns the corner (+x, -y, +z) to face the eye, tilting by atan(1/√2).
constexpr struct {
  const char* name;
  double u, v;
} kViews[] = {
    {"iso", -45, 35.264389682754654}, {"front", 0, 0},  {"back", 180, 0},    {"left", 90, 0},
    {"right", -90, 0},                {"top", 0, 90},   {"bottom", 0, -90},
};

}  // namespace

std::optional<std::pair<double, double>> namedView(std::string_view name) {
  for (const auto& view : kViews)
    if (name == view.name) return std::pair{view.u, view.v};
  return std::nullopt;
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
// That view sees a plane across z from 20° only (a gear lying on it becomes a comb of its
// teeth's upright edges), and one across x from 28°. A flat model is seen from these instead.
constexpr double kFlatThumbnailTilt = -45, kFlatThumbnailTurn = 60;
// A model is flat when its least extent is under this share of the next.
constexpr double kFlatShare = 0.25;
constexpr double kThumbnailFill = 0.9;
// Readable on the light and the dark backgrounds of file managers alike.
constexpr Color kThumbnailLineColor{40, 120, 200, 255};

}  // namespace

std::string renderedPicture(AppState& state, int width, int height, ImageFormat format, const PictureLook& look) {
  Image image(width, height);
  renderView(image, state.scene, state.view, state.drawPath, look);
  return image.encoded(format, format == ImageFormat::Png && look.background.a < 255 ? Alpha::Kept : Alpha::Dropped);
}

std::string framedPicture(const Shape& scene, double u, double v, int zoom, int width, int height, ImageFormat format,
                          const PictureLook& look) {
  // Without a finite vertex there is nothing to frame or draw: the background and the overlay.
  Framing framing = frameScene(scene, u, v, width, height, kThumbnailFill).value_or(Framing{});
  // The fitted eye is a fifth of its distance from the centre a press away, as in the viewer.
  framing.view.zoomStep = std::fabs(framing.view.eye.y) / 5;
  turnAndZoom(framing.view, u, v, zoom);
  Image image(width, height);
  renderFramed(image, scene, framing, look);
  return image.encoded(format, format == ImageFormat::Png && look.background.a < 255 ? Alpha::Kept : Alpha::Dropped);
}

std::pair<double, double> thumbnailView(const Shape& scene) {
  const auto box = finiteBounds(scene);
  if (!box) return {kThumbnailTurn, kThumbnailTilt};
  const auto& b = *box;
  // Halves, so that no extent overflows.
  const double x = b[1] / 2 - b[0] / 2, y = b[3] / 2 - b[2] / 2, z = b[5] / 2 - b[4] / 2;
  const auto flatAcross = [&](double thin, double other, double another) {
    return thin < kFlatShare * std::min(other, another);
  };
  if (flatAcross(z, x, y)) return {kThumbnailTurn, kFlatThumbnailTilt};
  if (flatAcross(x, y, z)) return {kFlatThumbnailTurn, kThumbnailTilt};
  return {kThumbnailTurn, kThumbnailTilt};
}

std::string thumbnailPicture(const Shape& scene, int size, const std::string& model, ImageFormat format) {
  if (scene.faceCount() == 0) throw FormatError("no faces to show: " + model);
  LineCoverage coverage(size, size);
  const auto [u, v] = thumbnailView(scene);
  if (const auto framing = frameScene(scene, u, v, size, size, kThumbnailFill)) drawFramed(coverage, scene, *framing);
  Image image(size, size);
  if (!coverage.paint(image, kThumbnailLineColor))
    throw FormatError("no faces that can be drawn: " + model);
  return image.encoded(format, format == ImageFormat::Png ? Alpha::Kept : Alpha::Dropped);
}

MemoryBudget thumbnailBudget(int size, const Deadline& deadline, const AvailableMemory& available) {
  MemoryBudget budget(std::min(kThumbnailMemory, modelBudget(available).left()));
  // The counts of the lines at each pixel (a table a thread when the threads draw), their sum,
  // the pixels reached, the image and its encoding: 4 bytes a pixel each.
  const uint64_t pixels = uint64_t(size) * uint64_t(size);
  const uint64_t tables = int64_t(pixels) <= LineCoverage::kThreadedPixels ? uint64_t(threadsAvailable()) : 1;
  budget.charge(pixels * 4 * (tables + 4));
  budget.keepTo(deadline);
  return budget;
}

void writeThumbnail(const std::string& model, const std::string& out, int size) {
  const Deadline deadline(kThumbnailTime);
  AppState state;
  loadModel(state, model, ReaderChoice::ByNameOrContent, thumbnailBudget(size, deadline));
  applyTransforms(*state.scene, *uprightSteps(defaultUp(state)));
  writeFileInPlace(out, thumbnailPicture(*state.scene, size, model));
}

}  // namespace ruruziv
