// Graph store: handle creation and deletion with their messages, vertex ids,
// the weights a build computes, rebuilds, and the build's treatment of edges
// naming vertices it does not have.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "pathgraph_test_util.h"

using pathgraph_test::Graph;
using pathgraph_test::Point;

namespace {

std::string new_handle_line(void* handle) {
  char line[64];
  std::snprintf(line, sizeof line, "pathgraph: graph=%d\n",
                static_cast<int>(reinterpret_cast<intptr_t>(handle)));
  return line;
}

TEST(GraphHandle, EachNewPrintsItsOwnAddress) {
  testing::internal::CaptureStdout();
  void* first = GRAPH_new();
  void* second = GRAPH_new();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(out, new_handle_line(first) + new_handle_line(second));
  GRAPH_delete(first);
  GRAPH_delete(second);
}

TEST(GraphHandle, DeleteOfNullPrintsNothing) {
  testing::internal::CaptureStdout();
  GRAPH_delete(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Records, graph and table are released in both states; the sanitizer lane
// reports any leak.
TEST(GraphHandle, DeletePrintsOnceWhetherBuiltOrNot) {
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "built" : "never built");
    void* handle = GRAPH_new();
    GRAPH_add_vertex(handle, 0.0f, 0.0f, 0.0f);
    GRAPH_add_vertex(handle, 1.0f, 0.0f, 0.0f);
    GRAPH_add_edge(handle, 0, 1);
    if (built) {
      GRAPH_build(handle);
    }
    testing::internal::CaptureStdout();
    GRAPH_delete(handle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEconstructed!\n");
  }
}

TEST(GraphHandle, StatusExportsReturnOne) {
  Graph g;
  EXPECT_EQ(GRAPH_add_vertex(g.handle(), 1.0f, 2.0f, 3.0f), 1);
  EXPECT_EQ(GRAPH_add_edge(g.handle(), 0, 0), 1);
  EXPECT_EQ(GRAPH_add_edge(g.handle(), 9, 4), 1);  // ids are not checked on add
  EXPECT_EQ(GRAPH_build(g.handle()), 1);
  EXPECT_EQ(GRAPH_build(g.handle()), 1);
}

// The third vertex is id 2 however many edges were added between the vertices.
TEST(GraphBuild, VertexIdsFollowAddOrder) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.edge(0, 0);
  g.edge(0, 0);
  g.vertex({100.0f, 0.0f, 0.0f});
  g.edge(0, 1);
  g.vertex({0.0f, 3.0f, 4.0f});
  g.edge(2, 0);
  g.build();

  const auto r = g.route(0, 2);
  EXPECT_EQ(r.ids, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(r.length, 5.0f);
  EXPECT_EQ(g.nearest({0.0f, 3.0f, 4.5f}), std::make_pair(2u, 0u));
}

struct WeightCase {
  const char* name;
  Point a, b;
  float expected;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class EdgeWeight : public testing::TestWithParam<WeightCase> {};

TEST_P(EdgeWeight, IsTheStraightLineDistance) {
  const WeightCase& c = GetParam();
  Graph g;
  g.vertex(c.a);
  g.vertex(c.b);
  g.edge(0, 1);
  g.build();
  const auto r = g.route(0, 1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.length, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    GraphBuild, EdgeWeight,
    testing::Values(WeightCase{"AlongX", {1.0f, 0.0f, 0.0f}, {-2.0f, 0.0f, 0.0f}, 3.0f},
                    WeightCase{"ThreeFourTwelve", {0.0f, 0.0f, 0.0f}, {3.0f, 4.0f, 12.0f}, 13.0f},
                    WeightCase{
                        "NegativeCoordinates", {-1.0f, -2.0f, -3.0f}, {-4.0f, -6.0f, -3.0f}, 5.0f},
                    WeightCase{"SamePosition", {7.5f, -1.0f, 2.0f}, {7.5f, -1.0f, 2.0f}, 0.0f}),
    [](const testing::TestParamInfo<WeightCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A repeated edge and a self-loop take part in the graph without changing
// the shortest routes they belong to.
TEST(GraphBuild, ParallelEdgesAndSelfLoops) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({0.0f, 0.0f, 2.0f});
  g.edge(0, 0);
  g.edge(0, 1);
  g.edge(1, 0);
  g.edge(1, 1);
  g.build();

  const auto forward = g.route(0, 1);
  EXPECT_EQ(forward.ids, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(forward.length, 2.0f);
  const auto loop = g.route(1, 1);
  EXPECT_EQ(loop.ids, (std::vector<uint32_t>{1}));
  EXPECT_EQ(loop.length, 0.0f);
}

// Searches see the last build only; a rebuild takes in every record since
// the handle was made, and a rebuild without adds changes nothing.
TEST(GraphBuild, RecordsAfterABuildWaitForTheNextBuild) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({1.0f, 0.0f, 0.0f});
  g.edge(0, 1);
  g.build();

  g.vertex({1.0f, 1.0f, 0.0f});
  g.edge(1, 2);
  g.edge(0, 2);  // a diagonal that the next build must weigh as sqrt(2)
  EXPECT_EQ(g.route(0, 2).count, 0);
  EXPECT_EQ(g.nearest({1.0f, 1.0f, 0.0f}), std::make_pair(0u, 1u));

  g.build();
  const auto after = g.route(0, 2);
  EXPECT_EQ(after.ids, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(after.length, std::sqrt(2.0f));
  EXPECT_EQ(g.nearest({1.0f, 1.0f, 0.0f}), std::make_pair(1u, 2u));

  g.build();
  EXPECT_EQ(g.route(0, 2).ids, after.ids);
  EXPECT_EQ(g.route(0, 2).length, after.length);
  EXPECT_EQ(g.route(1, 2).ids, (std::vector<uint32_t>{1, 2}));
}

// An edge naming an id at or above the vertex count stays out of the built
// graph (no vertex appears for it) until enough vertices exist.
TEST(GraphBuild, EdgeBeyondTheVertexCountIsLeftOut) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({10.0f, 0.0f, 0.0f});
  g.edge(0, 3);
  g.edge(3, 1);
  g.edge(0, 2);
  g.build();

  EXPECT_EQ(g.route(0, 1).count, 0);
  EXPECT_EQ(g.route(0, 3).count, 0);
  EXPECT_EQ(g.route(0, 2).count, 0);
  EXPECT_EQ(g.nearest({10.0f, 0.0f, 0.0f}), std::make_pair(0u, 0u));

  g.vertex({5.0f, 5.0f, 0.0f});
  g.vertex({5.0f, 0.0f, 0.0f});
  g.build();
  const auto r = g.route(0, 1);
  EXPECT_EQ(r.ids, (std::vector<uint32_t>{0, 3, 1}));
  EXPECT_EQ(r.length, 10.0f);
  EXPECT_EQ(g.nearest({5.0f, 4.0f, 0.0f}), std::make_pair(0u, 2u));
}

}  // namespace
