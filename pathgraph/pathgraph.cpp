// The path-finding module: the graph handle with its vertex and edge records,
// the build that turns them into a weighted graph, the A* route search with
// its straight-line heuristic and goal visitor, the nearest-edge query, and
// the eight exported entry points. An edge with an end at a non-finite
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
#include <boost/graph/astar_search.hpp>
#include <boost/graph/breadth_first_search.hpp>
#include <boost/graph/detail/d_ary_heap.hpp>
#include <boost/graph/relax.hpp>
#include <boost/version.hpp>

#include "built_graph.h"
#include "edge_index.h"
#include "iv/IvLineSegment3.h"
#include "iv/IvVector3.h"
#include "search_state.h"

// The search is assembled from the graph library's own A* parts (its A*
// visitor, 4-ary heap and breadth-first visit), as its astar_search_no_init
// assembles them; that assembly is checked against this release.
#if BOOST_VERSION / 100 != 1074
#error "check the A* assembly in pathgraph.cpp against this Boost release"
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

// straight_line_distance worked out in double, for positions whose squared
// differences overflow a float; rounded to float, it is infinite only where
// the distance itself is beyond the float range.
__attribute__((noinline)) float straight_line_distance_wide(const location& a, const location& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  const double dz = static_cast<double>(a.z) - b.z;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
}

// Straight-line distance between two coordinate entries, as a 32-bit float.
// Where the float computation gives no finite value the double one is used,
// so every finite float result stays exactly as computed in float.
inline float straight_line_distance(const location& a, const location& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float dz = a.z - b.z;
  const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (__builtin_expect(std::isfinite(distance), 1)) {
    return distance;
  }
  return straight_line_distance_wide(a, b);
}

inline bool is_finite(const location& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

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
  // One slot per built vertex, reused by every search of this build.
  pathgraph_search::state search;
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
    search.release();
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

  search.reset(vertex_count);
  nearest.swap(index);
  indexedRecords = edges.size();
  if (indexedRecords != 0) {
    lastIndexed = std::prev(edges.end());
  }
  graph = built.release();
  locations = table.release();
}

/* --- A* search --------------------------------------------------------------- */

// Straight-line distance from a vertex to the goal, read from the handle's
// coordinate table.
template <class Graph, class CostType, class LocMap>
class distance_heuristic : public boost::astar_heuristic<Graph, CostType> {
 public:
  typedef typename boost::graph_traits<Graph>::vertex_descriptor Vertex;

  distance_heuristic(LocMap locations, Vertex goal) : m_location(locations), m_goal(goal) {}

  CostType operator()(Vertex u) const {
    return straight_line_distance(m_location[m_goal], m_location[u]);
  }

 private:
  LocMap m_location;
  Vertex m_goal;
};

// Thrown by the visitor to stop the search once the goal is expanded.
struct found_goal {};

// Stops the search when the goal is taken up for expansion with a route to
// it. A goal reached only over edges without a finite length is taken up at
// the infinity value; the search then goes on, since a later relaxation may
// still reach it.
template <class Vertex>
class astar_goal_visitor : public boost::default_astar_visitor {
 public:
  astar_goal_visitor(Vertex goal, pathgraph_search::distance_map distances)
      : m_goal(goal), m_distances(distances) {}

  template <class Graph>
  void examine_vertex(Vertex u, Graph&) {
    if (u == m_goal && get(m_distances, u) < pathgraph_search::kInfinity) {
      throw found_goal();
    }
  }

 private:
  Vertex m_goal;
  pathgraph_search::distance_map m_distances;
};

namespace {

typedef boost::graph_traits<graph_t>::vertex_descriptor vertex_descriptor;

// Runs the graph library's A* from start on the handle's graph with the
// handle's slots as its maps: the search of astar_search with its default
// maps, heap, comparison and sums, where every map reads as initialised
// without being filled. Returns true when the goal was taken up with a route.
bool run_astar(cWrapperGraph& handle, uint32_t start, uint32_t goal) {
  using namespace pathgraph_search;
  typedef distance_heuristic<graph_t, float, const location*> heuristic;
  typedef astar_goal_visitor<vertex_descriptor> visitor;
  typedef boost::d_ary_heap_indirect<vertex_descriptor, 4, heap_index_map, cost_map,
                                     std::less<float>>
      queue;
  typedef boost::property_map<graph_t, boost::edge_weight_t>::const_type weight_map;
  typedef boost::detail::astar_bfs_visitor<heuristic, visitor, queue, predecessor_map, cost_map,
                                           distance_map, weight_map, color_map,
                                           boost::closed_plus<float>, std::less<float>>
      bfs_visitor;

  const view slots = handle.search.begin_search();
  const distance_map distances{slots};
  const cost_map costs{slots};
  const heuristic h(handle.locations, goal);
  put(distances, start, 0.0f);
  put(costs, start, h(start));

  queue open(costs, heap_index_map{slots}, std::less<float>());
  const graph_t& g = *handle.graph;
  bfs_visitor bfs(h, visitor(goal, distances), open, predecessor_map{slots}, costs, distances,
                  boost::get(boost::edge_weight, g), color_map{slots},
                  boost::closed_plus<float>(kInfinity), std::less<float>(), 0.0f);
  try {
    boost::breadth_first_visit(g, start, open, bfs, color_map{slots});
  } catch (const found_goal&) {
    return true;
  }
  return false;
}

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
  if (!run_astar(handle, start, goal)) {
    return;
  }
  // The predecessors lead from the goal back to the start; a chain that
  // ended anywhere else, or ran longer than the graph, would be no route.
  const pathgraph_search::view slots = handle.search.current();
  const pathgraph_search::predecessor_map predecessors{slots};
  uint32_t v = goal;
  route.push_back(v);
  while (v != start) {
    const uint32_t previous = get(predecessors, v);
    if (previous == v || route.size() == n) {
      route.clear();
      return;
    }
    v = previous;
    route.push_back(v);
  }
  std::reverse(route.begin(), route.end());
  length = get(pathgraph_search::distance_map{slots}, goal);
}

}  // namespace

pathgraph_internal::built_graph pathgraph_internal::built_graph_of(void* opaque) {
  const cWrapperGraph* handle = handle_of(opaque);
  return built_graph{handle->graph, handle->locations};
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
