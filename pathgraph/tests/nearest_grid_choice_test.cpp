// Which builds the nearest-edge query answers from a grid of cells: nearly
// flat graphs of evenly spread short edges do; graphs with real height,
// edges crowded into far-apart clusters, or mostly long edges keep to the
// tree, where a grid would make queries read crowds of edges or most of
// the graph. Either way the answers are the same (nearest_index_test);
// this is what keeps the grid from costing more than the tree. Links the
// module's parts to look inside a built handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "built_graph.h"
#include "pathgraph.h"

namespace {

struct Layout {
  const char* name;
  bool grid;
  // Position of vertex i of n (on a side x side lattice of ids).
  void (*place)(uint32_t i, uint32_t side, std::mt19937& rng, float p[3]);
  bool long_edges;  // random pairs instead of lattice neighbours
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

float jitter(std::mt19937& rng, float r) {
  return std::uniform_real_distribution<float>(-r, r)(rng);
}

const Layout kLayouts[] = {
    {"FlatJitteredLattice", true,
     [](uint32_t i, uint32_t side, std::mt19937& rng, float p[3]) {
       p[0] = float(i % side) + jitter(rng, 0.3f);
       p[1] = float(i / side) + jitter(rng, 0.3f);
       p[2] = 0.25f + jitter(rng, 0.25f);
     },
     false},
    {"HillyLattice", false,
     [](uint32_t i, uint32_t side, std::mt19937& rng, float p[3]) {
       p[0] = float(i % side);
       p[1] = float(i / side);
       p[2] = jitter(rng, 20.0f);
     },
     false},
    {"TwoFlatClustersFarApart", false,
     [](uint32_t i, uint32_t side, std::mt19937& rng, float p[3]) {
       const float far = i / side < side / 2 ? 0.0f : 1e5f;
       p[0] = far + 0.01f * float(i % side) + jitter(rng, 0.001f);
       p[1] = far + 0.01f * float(i / side) + jitter(rng, 0.001f);
       p[2] = 0.0f;
     },
     false},
    {"FlatWithLongEdges", false,
     [](uint32_t i, uint32_t side, std::mt19937& rng, float p[3]) {
       p[0] = float(i % side) + jitter(rng, 0.3f);
       p[1] = float(i / side) + jitter(rng, 0.3f);
       p[2] = 0.0f;
     },
     true},
};

class NearestGridChoice : public testing::TestWithParam<Layout> {};

TEST_P(NearestGridChoice, GridOnlyWhereQueriesStayLocal) {
  const Layout& layout = GetParam();
  std::mt19937 rng(3);
  const uint32_t side = 60, n = side * side;
  void* handle = GRAPH_new();
  for (uint32_t i = 0; i < n; ++i) {
    float p[3];
    layout.place(i, side, rng, p);
    GRAPH_add_vertex(handle, p[0], p[1], p[2]);
  }
  std::uniform_int_distribution<uint32_t> any(0, n - 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (layout.long_edges) {
      GRAPH_add_edge(handle, any(rng), any(rng));
      GRAPH_add_edge(handle, any(rng), any(rng));
      continue;
    }
    if (i % side + 1 < side) GRAPH_add_edge(handle, i, i + 1);
    if (i + side < n) GRAPH_add_edge(handle, i, i + side);
  }
  GRAPH_build(handle);
  EXPECT_EQ(pathgraph_internal::built_graph_of(handle).nearest->has_grid(), layout.grid);
  GRAPH_delete(handle);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NearestGridChoice, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
