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

// The thumbnail convention's picture: at most size × size pixels, PNG, no overlay text, the
// fitted view turned to u = 30 and tilted to v = -20. Written only when it is all there.
void writeThumbnail(const std::string& model, const std::string& out, int size);

}  // namespace ruruziv
