/* The C host of docs/pathgraph.md: three points, a route between two of
 * them and the edge nearest to a position. Linked with gcc through
 * pathgraph.pc, which adds -lstdc++ -lm for the object. */
#include <stdio.h>
#include <stdlib.h>
#include <pathgraph.h>

int main(void) {
  void *g = GRAPH_new();                 /* prints pathgraph: graph=... */
  GRAPH_add_vertex(g, 0.0f, 0.0f, 0.0f); /* id 0 */
  GRAPH_add_vertex(g, 8.0f, 0.0f, 6.0f); /* id 1 */
  GRAPH_add_vertex(g, 4.0f, 3.0f, 0.0f); /* id 2 */
  GRAPH_add_edge(g, 0, 1);
  GRAPH_add_edge(g, 0, 2);
  GRAPH_add_edge(g, 2, 1);
  GRAPH_build(g);

  uint32_t *route;
  int32_t count;
  float length;
  GRAPH_do_astar(g, 1, 2, &route, &count, &length);
  for (int32_t i = 0; i < count; ++i) printf("%u ", (unsigned)route[i]);
  printf("(length %.2f)\n", length); /* 1 2 (length 7.81) */
  free(route);

  const float here[3] = {4.0f, 1.0f, 0.0f};
  uint32_t s, t;
  GRAPH_getNearestEdge(g, here, &s, &t); /* 0 -- 2 */
  printf("%u -- %u\n", (unsigned)s, (unsigned)t);

  GRAPH_delete(g); /* prints DEconstructed! */
  return 0;
}
