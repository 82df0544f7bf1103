/* A host of the staged module, valid as C and as C++: a triangle with a
 * long side and a detour, one unreachable vertex, then a route, an empty
 * route, the nearest edge and the nearest point of a segment. */
#include <stdio.h>
#include <stdlib.h>

#include <pathgraph.h>

static void print_route(void *graph, uint32_t start, uint32_t goal) {
  uint32_t *route = NULL;
  int32_t count = -1;
  float length = -1.0f;
  int32_t i;
  if (GRAPH_do_astar(graph, start, goal, &route, &count, &length) != route) {
    printf("returned and stored arrays differ\n");
  }
  printf("route %u -> %u:", (unsigned)start, (unsigned)goal);
  for (i = 0; i < count; ++i) {
    printf(" %u", (unsigned)route[i]);
  }
  printf(" (count %d, length %.2f)\n", (int)count, length);
  free(route);
}

int main(void) {
  void *graph = GRAPH_new();
  const float position[3] = {4.0f, 1.0f, 0.0f};
  const float a[3] = {0.0f, 0.0f, 0.0f}, b[3] = {8.0f, 0.0f, 0.0f};
  float foot[3];
  uint32_t source = 99, target = 99;

  GRAPH_add_vertex(graph, 0.0f, 0.0f, 0.0f);
  GRAPH_add_vertex(graph, 8.0f, 0.0f, 6.0f);
  GRAPH_add_vertex(graph, 4.0f, 3.0f, 0.0f);
  GRAPH_add_vertex(graph, 50.0f, 50.0f, 50.0f);
  GRAPH_add_edge(graph, 0, 1);
  GRAPH_add_edge(graph, 0, 2);
  GRAPH_add_edge(graph, 2, 1);
  GRAPH_build(graph);

  print_route(graph, 0, 1);
  print_route(graph, 1, 2);
  print_route(graph, 0, 3);

  GRAPH_getNearestEdge(graph, position, &source, &target);
  printf("nearest edge to (4, 1, 0): %u -- %u\n", (unsigned)source, (unsigned)target);
  MATH_nearest_point_on_linesegment(a, b, position, foot);
  printf("nearest point of (0,0,0)-(8,0,0): (%.1f, %.1f, %.1f)\n", foot[0], foot[1], foot[2]);

  GRAPH_delete(graph);
  GRAPH_delete(NULL);
  return 0;
}
