// The built-in solids and the start scene. Coordinates come out bit for bit as the running
// angle sums and products below compute them, so build without fused multiply-add.
#pragma once

#include "model/Shape.h"

namespace ruruziv {

MeshPtr box(double sx, double sy, double sz);
MeshPtr cone(int64_t n, double h, double r);
MeshPtr disc(int64_t n, double r);
MeshPtr frustum(int64_t n, double h, double rTop, double rBottom);
MeshPtr cylinder(int64_t n, double h, double r);
GroupPtr tree();
GroupPtr defaultScene();

}  // namespace ruruziv
