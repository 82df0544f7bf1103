// A small C++ host of the path-finding module: describes a 3-D network of
// points, builds it, asks for the least-cost route between two corners and
// for the edge nearest to a position. Built against the installed object.
#include <cstdio>
#include <cstdlib>

#include <pathgraph.h>

namespace {

struct Point {
  float x, y, z;
};

// A 4 x 3 lattice of points on a slope, joined to their right and upper
// neighbours, with one long diagonal shortcut.
constexpr int kColumns = 4;
constexpr int kRows = 3;

unsigned id_of(int column, int row) { return static_cast<unsigned>(row * kColumns + column); }

}  // namespace

int main() {
  void *graph = GRAPH_new();
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      GRAPH_add_vertex(graph, 10.0f * column, 10.0f * row, 2.0f * row);
    }
  }
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      if (column + 1 < kColumns) GRAPH_add_edge(graph, id_of(column, row), id_of(column + 1, row));
      if (row + 1 < kRows) GRAPH_add_edge(graph, id_of(column, row), id_of(column, row + 1));
    }
  }
  GRAPH_add_edge(graph, id_of(0, 0), id_of(2, 2));
  GRAPH_build(graph);

  unsigned *route = nullptr;
  int count = 0;
  float length = 0.0f;
  GRAPH_do_astar(graph, id_of(0, 0), id_of(3, 2), &route, &count, &length);
  std::printf("route from %u to %u:", id_of(0, 0), id_of(3, 2));
  for (int i = 0; i < count; ++i) std::printf(" %u", route[i]);
  std::printf("  (%d vertices, length %.3f)\n", count, length);
  std::free(route);  // the route array is the host's

  float position[3] = {14.0f, 9.0f, 1.0f};
  unsigned source = 0, target = 0;
  GRAPH_getNearestEdge(graph, position, &source, &target);
  std::printf("edge nearest to (%.1f, %.1f, %.1f): %u -- %u\n", position[0], position[1],
              position[2], source, target);

  float a[3] = {0.0f, 0.0f, 0.0f}, b[3] = {10.0f, 0.0f, 0.0f}, foot[3];
  MATH_nearest_point_on_linesegment(a, b, position, foot);
  std::printf("nearest point of (0,0,0)-(10,0,0) to it: (%.1f, %.1f, %.1f)\n", foot[0], foot[1],
              foot[2]);

  GRAPH_delete(graph);
  return 0;
}
