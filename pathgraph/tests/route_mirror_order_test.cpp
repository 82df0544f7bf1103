// The route search's copy of a build holds what the built adjacency list
// holds: per vertex its position and its out-edges with their weights, in
// the list's own order (a self-loop twice, parallel and reversed records
// each in place). Links the module's parts to look inside a built handle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "built_graph.h"
#include "pathgraph.h"

namespace {

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Compares every vertex's out-edge sequence of the two.
void expect_same_edges(void* handle) {
  const pathgraph_internal::built_graph built = pathgraph_internal::built_graph_of(handle);
  ASSERT_NE(built.graph, nullptr);
  const graph_t& g = *built.graph;
  const pathgraph_route::mirror& m = *built.routes;
  ASSERT_EQ(m.vertex_count(), boost::num_vertices(g));
  const auto weights = boost::get(boost::edge_weight, g);
  for (uint32_t v = 0; v < m.vertex_count(); ++v) {
    SCOPED_TRACE(testing::Message() << "vertex " << v);
    const pathgraph_route::out_edge* e = m.edges_begin(v);
    for (const auto& edge : boost::make_iterator_range(boost::out_edges(v, g))) {
      ASSERT_NE(e, m.edges_end(v)) << "the copy has fewer edges";
      EXPECT_EQ(e->target, boost::target(edge, g));
      EXPECT_EQ(bits(e->weight), bits(boost::get(weights, edge)));
      ++e;
    }
    EXPECT_EQ(e, m.edges_end(v)) << "the copy has more edges";
  }
}

TEST(RouteMirror, OutEdgesInTheBuiltGraphsOrderAcrossRebuilds) {
  std::mt19937 rng(11);
  const uint32_t n = 200;
  std::uniform_int_distribution<uint32_t> id(0, n + 2);
  std::uniform_int_distribution<int> cell(0, 6);
  void* handle = GRAPH_new();
  for (uint32_t i = 0; i < n; ++i) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    GRAPH_add_vertex(handle, float(cell(rng)), i % 37 == 0 ? nan : float(cell(rng)), 0.5f);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) {
      const uint32_t a = id(rng);
      const uint32_t b = rng() % 8 == 0 ? a : id(rng);  // self-loops, ids past the end
      GRAPH_add_edge(handle, a, b);
      if (rng() % 5 == 0) GRAPH_add_edge(handle, b, a);
      if (rng() % 5 == 0) GRAPH_add_edge(handle, a, b);
    }
    GRAPH_add_vertex(handle, 1.0f, 2.0f, 3.0f);
    GRAPH_build(handle);
    SCOPED_TRACE(testing::Message() << "build " << round);
    expect_same_edges(handle);
  }
  GRAPH_delete(handle);
}

}  // namespace
