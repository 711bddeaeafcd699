// The jobs of the command-line companion, on the viewer's own core and off-screen image: the
// model's counts, bounds and report, its conversion, its picture and its thumbnail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/Workflows.h"
#include "files/io/SystemMemory.h"
#include "mesh/Repair.h"

namespace ruruziv {

// MODEL and OUT name standard input and output so.
inline constexpr std::string_view kStandardStream = "-";

// The model as messages name it: "standard input" for "-".
std::string modelName(const std::string& model);

// Reads the model into the state and fits the view, as loadModel does with `choice` and
// `budget`; "-" is standard input, read whole and then by the reader `choice` names, else by
// its content. The state's source says how it was read. FormatError notAModelMessage when the
// content names no reader, FileError "cannot read standard input: ..." when it cannot be read,
// and kStandardInputTooLarge when its bytes go past the budget (a pipe that never ends).
void loadCompanionModel(AppState& state, const std::string& model, ReaderChoice choice,
                        const MemoryBudget& budget = modelBudget(systemAvailableMemory));
inline constexpr const char* kStandardInputTooLarge = "standard input is too large";

// The up axis (uprightSteps) the state's model is taken to have where none is named: y for
// OBJ, as Wavefront's own convention has it, and z for STL, as CAD and printing have it.
std::string_view defaultUp(const AppState& state);

// The first line is the viewer's status after opening the model, then one line per mesh and
// the bounds: "mesh K: V vertices, F faces", "min X Y Z", "max X Y Z" (no bounds without a
// vertex); then the report (ModelReport.h): "size X Y Z" ("size none" without a vertex),
// "area A", "volume V" ("volume none (not closed)", or "(faces wound both ways)"),
// "open_edges N", "non_manifold_edges N", "reversed_edges N", "degenerate_faces N", "parts N";
// then what the file said of itself (state.source): "format F" (stl-text, stl-binary, obj) and
// "names" with each name as a JSON string ("names none" for none). With `crossings`, then
// "self_intersections N" (Crossings.h) and a line "crossing_faces M A B" for each of the first
// five pairs, mesh and faces counting from 1.
std::string infoText(const AppState& state, bool crossings = false);
// {"vertices": V, "faces": F, "meshes": [{"vertices": V1, "faces": F1}, ...], "min": [X, Y, Z],
// "max": [X, Y, Z], "size": [X, Y, Z], "area": A, "volume": V, "open_edges": N,
// "non_manifold_edges": N, "reversed_edges": N, "degenerate_faces": N, "parts": N,
// "format": F, "names": [NAME, ...], with `crossings` "self_intersections": N,
// "crossing_faces": [[M, A, B], ...], and "path": PATH} and a line feed;
// min, max and size are null without a vertex, and a number that is not finite is null, as is
// the volume where the report has none.
std::string infoJson(const AppState& state, const std::string& path, bool crossings = false);

// The scene of `state` mended as `choices` say (Repair.h), and what repair tells of it: in text,
// "before:", infoText's lines of the model as read, "after:", those of the model mended, then
// "merged_vertices N", "removed_degenerate_faces N", "removed_duplicate_faces N",
// "removed_unconnected_faces N", "turned_faces N", "filled_holes N", "added_faces N",
// "added_vertices N" and a line "left_as_it_was TEXT" for each thing it could not mend. In
// JSON, one object: {"before": {...}, "after": {...}, each figure as a key, "left_as_it_was":
// [TEXT, ...], "path": MODEL, "out": OUT}, before and after with infoJson's keys but the path.
std::string repairReport(AppState& state, const std::string& model, const std::string& out, const RepairChoices& choices,
                         bool json);

// `text` as a JSON string, quotes included: valid UTF-8 (validUtf8), with quotes, backslashes
// and control characters escaped.
std::string jsonString(std::string_view text);

// The (u, v) of a named view ("iso", "front", "back", "left", "right", "top", "bottom"), each
// showing that side of the model square on, or for "iso" the front, right and top equally.
std::optional<std::pair<double, double>> namedView(std::string_view name);
// The names, for messages.
inline constexpr const char* kViewNames = "iso, front, back, left, right, top, bottom";

// The state's view turned to u and v (degrees), then `zoom` presses of Zoom In (Zoom Out
// when negative), as the keys would leave it.
void turnAndZoom(ViewState& view, double u, double v, int zoom);

// The picture of a named view: the scene's bounds turned to u and v (degrees) about their
// centre and framed as a thumbnail is, filling 90 % of the width or the height; then `zoom`
// presses of Zoom In (Zoom Out when negative), each moving the eye a fifth of its distance
// towards the centre. In the look of the viewer's pictures, the overlay naming the eye's place
// in the model's coordinates. Without a finite vertex, the background and the overlay alone.
std::string framedPicture(const Shape& scene, double u, double v, int zoom, int width, int height, ImageFormat format,
                          const PictureLook& look);

// The picture of the state at width × height in `format`, looking as `look` says; a
// background that is not opaque is kept for PNG only.
std::string renderedPicture(AppState& state, int width, int height, ImageFormat format, const PictureLook& look);

// The (u, v) a thumbnail sees the scene from, z up: turned 30° and tilted −20°, a
// three-quarter view from a little above. A flat model (its least extent under a quarter of
// the next) is seen well off its plane instead, at least 45°, so that its outline reads: lying
// across z, from higher above (v = −45); standing across x, turned further (u = 60).
std::pair<double, double> thumbnailView(const Shape& scene);

// The thumbnail of the scene, z up: a size × size picture, the model's lines on transparency
// (PNG; black in the opaque formats), its bounds seen from thumbnailView and filling 90 % of
// the picture, a pixel clear of its edges; each pixel as opaque as the lines that reach it are
// many, so that dense meshes stay readable. No overlay text. FormatError naming `model` when
// the scene has no face, or none that can be drawn (every vertex of it not finite).
std::string thumbnailPicture(const Shape& scene, int size, const std::string& model,
                             ImageFormat format = ImageFormat::Png);

// What a thumbnail takes at most, whatever the model: file managers run the thumbnailer on
// every model of a folder they show, Downloads included, and some wait for it without end.
inline constexpr uint64_t kThumbnailMemory = uint64_t{512} << 20;
inline constexpr std::chrono::seconds kThumbnailTime{5};

// The budget of a thumbnail's model: kThumbnailMemory, or the memory `available` leaves beside
// kMemoryHeadroom where that is less, less the picture of `size` × `size`, which is charged
// first (ModelTooLarge where it does not fit); the reading stops at `deadline`.
MemoryBudget thumbnailBudget(int size, const Deadline& deadline, const AvailableMemory& available = systemAvailableMemory);

// The PNG thumbnail of the model file (read by its name, else by its content, within the
// thumbnail's bounds, and stood on its defaultUp), written into `out` in place: a file manager
// may hold `out` open and read it back. Nothing is opened when the model gives no thumbnail,
// so that an existing `out` stays as it was.
void writeThumbnail(const std::string& model, const std::string& out, int size);

}  // namespace ruruziv
