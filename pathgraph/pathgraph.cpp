// The path-finding module: the graph handle with its vertex and edge records,
// the build that turns them into a weighted graph and the route search's
// copy of it (route_mirror.h), the routes read back from that search, the
// nearest-edge query, and the eight exported entry points. An edge with an end at a non-finite
// position has no finite length: routes never use it and nearest-edge
// queries never report it.
#include "pathgraph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <new>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/version.hpp>

#include "built_graph.h"
#include "distance.h"
#include "edge_index.h"
#include "iv/IvLineSegment3.h"
#include "iv/IvVector3.h"
#include "route_mirror.h"

// The route search replays the graph library's A* (its A* visitor, 4-ary
// heap, relaxation and breadth-first visit, as its astar_search_no_init
// assembles them on the adjacency list); that replay is checked against this
// release.
#if BOOST_VERSION / 100 != 1074
#error "check the A* replay in route_mirror.h against this Boost release"
#endif

// Searches compare float sums with stored floats; on x87 the comparison sees
// 80-bit intermediates and a search can re-open the same vertices for ever.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "pathgraph must be built with SSE2 floating-point maths (-msse2 -mfpmath=sse)"
#endif

/* --- Records and the graph type ------------------------------------------ */

// A vertex record is the position the build copies into the coordinate
// table, so both are the one type of three floats.
typedef location vertex_record;

struct edge_record {
  uint32_t source, target;
};

class cWrapperGraph;

namespace {

constexpr const char kNewHandleFormat[] = "pathgraph: graph=%d\n";
constexpr const char kDeleteMessage[] = "DEconstructed!";
constexpr const char kNoRouteArrayMessage[] = "ptr == NULL!";
constexpr int32_t kDone = 1;

using pathgraph_distance::is_finite;
using pathgraph_distance::straight_line_distance;

inline cWrapperGraph* handle_of(void* opaque) { return static_cast<cWrapperGraph*>(opaque); }

// Releases a coordinate table obtained from malloc.
struct free_table {
  void operator()(location* table) const { std::free(table); }
};

}  // namespace

/* --- The handle ------------------------------------------------------------ */

class cWrapperGraph {
 public:
  cWrapperGraph() = default;
  cWrapperGraph(const cWrapperGraph&) = delete;
  cWrapperGraph& operator=(const cWrapperGraph&) = delete;
  ~cWrapperGraph() { releaseBuild(); }

  void buildGraph();

  // Vertex count of the last build, 0 when never built.
  uint32_t builtVertexCount() const {
    return graph ? static_cast<uint32_t>(boost::num_vertices(*graph)) : 0;
  }

  std::list<edge_record> edges;
  std::list<vertex_record> vertices;
  graph_t* graph = nullptr;
  location* locations = nullptr;
  // The route search's copy of the last build, with one slot per vertex
  // reused by every search of this build.
  pathgraph_route::mirror routes;
  // The edges of the last build that nearest-edge queries can report, and
  // where the edge records added since begin.
  pathgraph_index::edge_index nearest;
  std::size_t indexedRecords = 0;
  std::list<edge_record>::const_iterator lastIndexed;

  std::list<edge_record>::const_iterator recordsAfterBuild() const {
    return indexedRecords == 0 ? edges.begin() : std::next(lastIndexed);
  }

 private:
  void releaseBuild() {
    delete graph;
    graph = nullptr;
    std::free(locations);
    locations = nullptr;
    routes.release();
    nearest.release();
    indexedRecords = 0;
  }
};

// Rebuilds the graph and coordinate table from every record. The new pair is
// assembled aside and stored only when complete, so an allocation failure
// leaves the handle as if never built rather than half built.
void cWrapperGraph::buildGraph() {
  releaseBuild();

  const std::size_t vertex_count = vertices.size();
  std::unique_ptr<location, free_table> table(
      static_cast<location*>(std::malloc(vertex_count * sizeof(location))));
  if (!table && vertex_count != 0) {
    throw std::bad_alloc();
  }
  std::size_t id = 0;
  for (const vertex_record& vertex : vertices) {
    table.get()[id++] = vertex;
  }
  // An end without a table entry has no position to weigh the edge by,
  // and adding it would grow the vertex set beyond the table.
  const auto has_entries = [vertex_count](const edge_record& edge) {
    return edge.source < vertex_count && edge.target < vertex_count;
  };

  // The index first: its working memory is released before the graph,
  // the largest part, is made.
  pathgraph_index::edge_index index;
  {
    std::vector<pathgraph_index::edge_index::item> measurable;
    measurable.reserve(edges.size());
    uint32_t order = 0;
    for (const edge_record& edge : edges) {
      const uint32_t position = order++;
      if (has_entries(edge) && is_finite(table.get()[edge.source]) &&
          is_finite(table.get()[edge.target])) {
        measurable.push_back({edge.source, edge.target, position});
      }
    }
    index.build(table.get(), std::move(measurable));
  }

  std::unique_ptr<graph_t> built(new graph_t(vertex_count));
  for (const edge_record& edge : edges) {
    if (has_entries(edge)) {
      boost::add_edge(edge.source, edge.target,
                      straight_line_distance(table.get()[edge.source], table.get()[edge.target]),
                      *built);
    }
  }

  pathgraph_route::mirror copy;
  copy.build(table.get(), vertex_count, edges, [&table](uint32_t source, uint32_t target) {
    return straight_line_distance(table.get()[source], table.get()[target]);
  });

  routes.swap(copy);
  nearest.swap(index);
  indexedRecords = edges.size();
  if (indexedRecords != 0) {
    lastIndexed = std::prev(edges.end());
  }
  graph = built.release();
  locations = table.release();
}

/* --- Routes ------------------------------------------------------------------ */

namespace {

// Fills route (start first) and length with the least-cost route from start
// to goal; leaves route empty when either id is outside the last build or
// the goal cannot be reached over edges of finite length.
void find_route(cWrapperGraph& handle, uint32_t start, uint32_t goal, std::vector<uint32_t>& route,
                float& length) {
  const uint32_t n = handle.builtVertexCount();
  if (start >= n || goal >= n) {
    return;
  }
  // The search would take the start up first and stop there.
  if (start == goal) {
    route.push_back(start);
    length = 0.0f;
    return;
  }
  // Every edge of a vertex at a non-finite position has no finite length.
  if (!is_finite(handle.locations[start]) || !is_finite(handle.locations[goal])) {
    return;
  }
  const pathgraph_route::mirror& search = handle.routes;
  if (!handle.routes.search(start, goal)) {
    return;
  }
  // The predecessors lead from the goal back to the start; a chain that
  // ended anywhere else, or ran longer than the graph, would be no route.
  uint32_t v = goal;
  route.push_back(v);
  while (v != start) {
    const uint32_t previous = search.predecessor(v);
    if (previous == v || route.size() == n) {
      route.clear();
      return;
    }
    v = previous;
    route.push_back(v);
  }
  std::reverse(route.begin(), route.end());
  length = search.distance(goal);
}

}  // namespace

pathgraph_internal::built_graph pathgraph_internal::built_graph_of(void* opaque) {
  const cWrapperGraph* handle = handle_of(opaque);
  return built_graph{handle->graph, handle->locations, &handle->routes, &handle->nearest};
}

/* --- Exported interface ------------------------------------------------------ */

extern "C" {

void* GRAPH_new(void) {
  cWrapperGraph* handle = new cWrapperGraph;
  // The address is truncated to int where pointers are wider.
  std::printf(kNewHandleFormat, static_cast<int>(reinterpret_cast<intptr_t>(handle)));
  return handle;
}

int32_t GRAPH_add_vertex(void* opaque, float x, float y, float z) {
  cWrapperGraph* handle = handle_of(opaque);
  handle->vertices.push_back(vertex_record{x, y, z});
  return kDone;
}

int32_t GRAPH_add_edge(void* opaque, uint32_t source, uint32_t target) {
  cWrapperGraph* handle = handle_of(opaque);
  handle->edges.push_back(edge_record{source, target});
  return kDone;
}

int32_t GRAPH_build(void* opaque) {
  cWrapperGraph* handle = handle_of(opaque);
  handle->buildGraph();
  return kDone;
}

void GRAPH_delete(void* opaque) {
  cWrapperGraph* handle = handle_of(opaque);
  if (!handle) {
    return;
  }
  std::puts(kDeleteMessage);
  delete handle;
}

uint32_t* GRAPH_do_astar(void* opaque, uint32_t start, uint32_t goal, uint32_t** route_out,
                         int32_t* count_out, float* length_out) {
  cWrapperGraph* handle = handle_of(opaque);
  std::vector<uint32_t> route;
  float length = 0.0f;
  find_route(*handle, start, goal, route, length);

  uint32_t* array = static_cast<uint32_t*>(std::malloc(route.size() * sizeof(uint32_t)));
  if (!array) {
    std::puts(kNoRouteArrayMessage);
    *route_out = nullptr;
    *count_out = 0;
    return nullptr;
  }
  std::size_t i = 0;
  for (uint32_t id : route) {
    array[i++] = id;
  }
  *route_out = array;
  *count_out = static_cast<int32_t>(route.size());
  *length_out = length;
  return array;
}

int32_t GRAPH_getNearestEdge(void* opaque, const float* position, uint32_t* source_out,
                             uint32_t* target_out) {
  cWrapperGraph* handle = handle_of(opaque);
  const uint32_t n = handle->builtVertexCount();
  const location where{position[0], position[1], position[2]};
  pathgraph_index::best_edge best;
  if (n != 0 && is_finite(where)) {
    const IvVector3 query = pathgraph_index::kit_vector(where);
    handle->nearest.search(handle->locations, query, best);
    // Records added since the build come after every indexed one.
    for (auto edge = handle->recordsAfterBuild(); edge != handle->edges.end(); ++edge) {
      if (edge->source >= n || edge->target >= n) {
        continue;
      }
      const location& a = handle->locations[edge->source];
      const location& b = handle->locations[edge->target];
      if (is_finite(a) && is_finite(b)) {
        best.offer_later(pathgraph_index::kit_distance(a, b, query), edge->source, edge->target);
      }
    }
  }
  *source_out = best.found ? best.source : 0;
  *target_out = best.found ? best.target : 0;
  return kDone;
}

int32_t MATH_nearest_point_on_linesegment(const float* end_a, const float* end_b,
                                          const float* position, float* result) {
  const IvVector3 a(end_a[0], end_a[1], end_a[2]);
  const IvVector3 b(end_b[0], end_b[1], end_b[2]);
  const IvLineSegment3 segment(a, b);
  const IvVector3 query(position[0], position[1], position[2]);
  IvVector3 nearest;
  nearest = segment.ClosestPoint(query);
  result[0] = nearest.x;
  result[1] = nearest.y;
  result[2] = nearest.z;
  return kDone;
}

}  // extern "C"
