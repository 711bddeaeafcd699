// The pairs of faces that cross or touch in each model, counted by CGAL's Polygon Mesh
// Processing (self_intersections, on its exact predicates), as the reference for the
// companion's own count. Each mesh becomes a surface mesh of its own, by vertex index as the
// readers share them; a model whose faces are not all triangles, or that such a mesh cannot
// hold (an edge of more than two faces, a vertex where faces meet only in a point), is passed
// over and said so.
//
// usage: cgal-crossings MODEL...   prints "PAIRS MODEL" or "skipped MODEL: REASON" a line each
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "files/ModelFile.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

// The pairs of one mesh; a reason in `skipped` where CGAL's mesh cannot hold it.
size_t pairsOf(const ruruziv::Mesh& mesh, std::string& skipped) {
  SurfaceMesh surface;
  std::vector<SurfaceMesh::Vertex_index> vertices;
  for (const auto& p : mesh.vertices) vertices.push_back(surface.add_vertex({p->x, p->y, p->z}));
  for (const ruruziv::FaceView face : mesh.faces) {
    if (face.size() != 3) {
      skipped = "a face of " + std::to_string(face.size()) + " corners";
      return 0;
    }
    if (surface.add_face(vertices[face[0]], vertices[face[1]], vertices[face[2]]) == SurfaceMesh::null_face()) {
      skipped = "not a surface CGAL's mesh holds";
      return 0;
    }
  }
  std::vector<std::pair<SurfaceMesh::Face_index, SurfaceMesh::Face_index>> pairs;
  CGAL::Polygon_mesh_processing::self_intersections(surface, std::back_inserter(pairs));
  return pairs.size();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    try {
      const auto meshes = ruruziv::readModelFile(argv[i], ruruziv::systemAvailableMemory, nullptr,
                                                 ruruziv::ReaderChoice::ByNameOrContent);
      size_t pairs = 0;
      std::string skipped;
      for (const auto& mesh : meshes) pairs += pairsOf(*mesh, skipped);
      if (skipped.empty()) std::printf("%zu %s\n", pairs, argv[i]);
      else std::printf("skipped %s: %s\n", argv[i], skipped.c_str());
    } catch (const std::exception& e) {
      std::printf("skipped %s: %s\n", argv[i], e.what());
    }
  }
  return 0;
}
