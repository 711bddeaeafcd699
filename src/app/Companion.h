// The jobs of the command-line companion, on the viewer's own core and off-screen image: the
// model's counts and bounds, its conversion, its picture and its thumbnail.
#pragma once

#include <string>

#include "app/Workflows.h"

namespace ruruziv {

// The first line is the viewer's status after opening the model, then one line per mesh and
// the bounds: "mesh K: V vertices, F faces", "min X Y Z", "max X Y Z" (no bounds without a
// vertex).
std::string infoText(const AppState& state);
// {"vertices": V, "faces": F, "meshes": [{"vertices": V1, "faces": F1}, ...], "min": [X, Y, Z],
// "max": [X, Y, Z]}; min and max are null without a vertex.
std::string infoJson(const AppState& state);

// The state's view turned to u and v (degrees), then `zoom` presses of Zoom In (Zoom Out
// when negative), as the keys would leave it.
void turnAndZoom(ViewState& view, double u, double v, int zoom);

// The thumbnail of the scene: a size × size PNG with an alpha channel, the model's lines on
// transparency, its bounds turned to u = 30 and tilted to v = -20 and filling 90 % of the
// picture, a pixel clear of its edges; each pixel as opaque as the lines that reach it are
// many, so that dense meshes stay readable. No overlay text. FormatError naming `model` when
// the scene has no face, or none that can be drawn (every vertex of it not finite).
std::string thumbnailPng(const Shape& scene, int size, const std::string& model);

// The thumbnail of the model file (read by its name, else by its content), written into `out`
// in place: a file manager may hold `out` open and read it back. Nothing is opened when the
// model gives no thumbnail, so that an existing `out` stays as it was.
void writeThumbnail(const std::string& model, const std::string& out, int size);

}  // namespace ruruziv
