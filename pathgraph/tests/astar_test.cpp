// A* route search: routes and lengths on a small fixture, the empty results
// (ids out of range, unreachable goal, no vertices, never built), repeatability,
// and searches on a chain and a grid that must come to an end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pathgraph_test_util.h"

using pathgraph_test::Graph;
using pathgraph_test::Point;

namespace {

// Two connected parts. Part one: a short way 0-1-2-3 around a square and a
// long way 0-4-3 over a tall peak; 5 hangs off 3. Part two: 6-7.
//
//     4 (peak, z = 50)
//    / \          6 --- 7
//   0   3 --- 5
//   |   |
//   1 - 2
class RouteFixture : public testing::Test {
 protected:
  void SetUp() override {
    g.vertex({0.0f, 0.0f, 0.0f});     // 0
    g.vertex({0.0f, -10.0f, 0.0f});   // 1
    g.vertex({10.0f, -10.0f, 0.0f});  // 2
    g.vertex({10.0f, 0.0f, 0.0f});    // 3
    g.vertex({5.0f, 5.0f, 50.0f});    // 4
    g.vertex({20.0f, 0.0f, 0.0f});    // 5
    g.vertex({100.0f, 0.0f, 0.0f});   // 6
    g.vertex({103.0f, 4.0f, 0.0f});   // 7
    g.edge(0, 4);
    g.edge(4, 3);
    g.edge(0, 1);
    g.edge(1, 2);
    g.edge(2, 3);
    g.edge(3, 5);
    g.edge(7, 6);
    g.build();
  }
  Graph g;
};

struct RouteCase {
  const char* name;
  uint32_t start, goal;
  std::vector<uint32_t> expected;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routes : public RouteFixture, public testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, FollowTheLeastCostWay) {
  const RouteCase& c = GetParam();
  const auto r = g.route(c.start, c.goal);
  EXPECT_TRUE(r.returned_matches_stored);
  EXPECT_EQ(r.ids, c.expected);
  EXPECT_EQ(r.count, static_cast<int32_t>(c.expected.size()));
  EXPECT_EQ(r.length, g.length_along(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    AStar, Routes,
    testing::Values(RouteCase{"StartIsGoal", 2, 2, {2}},
                    RouteCase{"SingleEdgeOnlyPath", 6, 7, {6, 7}},
                    RouteCase{"SingleEdgeBackwards", 7, 6, {7, 6}},
                    RouteCase{"AroundTheSquareNotOverThePeak", 0, 3, {0, 1, 2, 3}},
                    RouteCase{"ThroughEveryVertexOnTheWay", 5, 1, {5, 3, 2, 1}},
                    RouteCase{"OnToALeaf", 0, 5, {0, 1, 2, 3, 5}}),
    [](const testing::TestParamInfo<RouteCase>& param_info) {
      return std::string(param_info.param.name);
    });

struct EmptyCase {
  const char* name;
  uint32_t start, goal;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyRoutes : public RouteFixture, public testing::WithParamInterface<EmptyCase> {};

// No route is no error: a freeable array, count 0, length 0, nothing printed.
TEST_P(EmptyRoutes, GiveCountZeroAndLengthZero) {
  const EmptyCase& c = GetParam();
  testing::internal::CaptureStdout();
  const auto r = g.route(c.start, c.goal, 42.0f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(r.returned_matches_stored);
  EXPECT_FALSE(r.array_was_null);  // glibc hands out a block for 0 bytes
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.length, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(AStar, EmptyRoutes,
                         testing::Values(EmptyCase{"GoalInAnotherPart", 0, 7},
                                         EmptyCase{"StartInAnotherPart", 6, 5},
                                         EmptyCase{"StartEqualsVertexCount", 8, 0},
                                         EmptyCase{"GoalEqualsVertexCount", 0, 8},
                                         EmptyCase{"GoalFarBeyond", 0, 0xffffffffu},
                                         EmptyCase{"BothBeyond", 9, 1000}),
                         [](const testing::TestParamInfo<EmptyCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(RouteFixture, RepeatedSearchGivesTheSameRoute) {
  const auto first = g.route(5, 0);
  for (int i = 0; i < 3; ++i) {
    const auto again = g.route(5, 0);
    EXPECT_EQ(again.ids, first.ids);
    EXPECT_EQ(again.length, first.length);
  }
  EXPECT_EQ(first.ids, (std::vector<uint32_t>{5, 3, 2, 1, 0}));
}

TEST(AStarHandles, WithoutVerticesEverySearchIsEmpty) {
  Graph g;
  g.edge(0, 0);
  g.build();
  for (uint32_t id : {0u, 1u}) {
    const auto r = g.route(id, id, 7.0f);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.length, 0.0f);
  }
}

TEST(AStarHandles, NeverBuiltHandleGivesAnEmptyRoute) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({1.0f, 0.0f, 0.0f});
  g.edge(0, 1);
  const auto r = g.route(0, 1, 7.0f);
  EXPECT_TRUE(r.returned_matches_stored);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.length, 0.0f);
}

// Float distances that are not exactly representable, summed over many
// edges: with x87 intermediates these searches were seen never to end. The
// CTest timeout turns such a hang into a failure.
TEST(AStarTermination, ChainSearchedEndToEnd) {
  constexpr uint32_t kLength = 12;
  Graph g;
  for (uint32_t i = 0; i < kLength; ++i) {
    g.vertex({0.1f * static_cast<float>(i), 0.3f * static_cast<float>(i % 3),
              0.7f * static_cast<float>(i)});
  }
  for (uint32_t i = 0; i + 1 < kLength; ++i) {
    g.edge(i, i + 1);
  }
  g.build();
  for (auto [start, goal] : {std::pair<uint32_t, uint32_t>{0, kLength - 1}, {kLength - 1, 0}}) {
    const auto r = g.route(start, goal);
    ASSERT_EQ(r.count, static_cast<int32_t>(kLength));
    EXPECT_EQ(r.ids.front(), start);
    EXPECT_EQ(r.ids.back(), goal);
    EXPECT_EQ(r.length, g.length_along(r.ids));
  }
}

TEST(AStarTermination, JitteredGridSearchedCornerToCorner) {
  constexpr uint32_t kSide = 40;
  std::mt19937 rng(20261220);
  std::uniform_real_distribution<float> jitter(-0.01f, 0.01f);
  Graph g;
  for (uint32_t row = 0; row < kSide; ++row) {
    for (uint32_t col = 0; col < kSide; ++col) {
      g.vertex({0.1f * static_cast<float>(col), 0.1f * static_cast<float>(row), jitter(rng)});
    }
  }
  for (uint32_t row = 0; row < kSide; ++row) {
    for (uint32_t col = 0; col < kSide; ++col) {
      const uint32_t id = row * kSide + col;
      if (col + 1 < kSide) g.edge(id, id + 1);
      if (row + 1 < kSide) g.edge(id, id + kSide);
    }
  }
  g.build();
  const uint32_t far = kSide * kSide - 1;
  for (auto [start, goal] :
       {std::pair<uint32_t, uint32_t>{0, far}, {far, 0}, {kSide - 1, far - kSide + 1}}) {
    const auto r = g.route(start, goal);
    // Steps are at most 0.102 long with this jitter, so every monotone path
    // (78 steps) is shorter than any other path (80 steps of at least 0.1).
    ASSERT_EQ(r.count, static_cast<int32_t>(2 * kSide - 1));
    EXPECT_EQ(r.ids.front(), start);
    EXPECT_EQ(r.ids.back(), goal);
    EXPECT_EQ(r.length, g.length_along(r.ids));
  }
}

}  // namespace

/* --- Edges whose length is not a finite float ------------------------------- */

// Vertex 1 hangs off vertex 0 by one edge; vertex 0 also has a finite edge
// to vertex 2. Where the edge 0 -- 1 has no finite length, no route reaches
// vertex 1 or leaves it: the answer is the empty route, never a route that
// does not start at the start.
struct NonFiniteCase {
  const char* name;
  Point first, second;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class NonFiniteEdges : public testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteEdges, GiveNoRoute) {
  const NonFiniteCase& c = GetParam();
  Graph g;
  g.vertex(c.first);             // 0
  g.vertex(c.second);            // 1
  g.vertex({1.0f, 1.0f, 0.0f});  // 2
  g.edge(0, 1);
  g.edge(0, 2);
  g.build();
  for (auto [start, goal] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}, {2, 1}, {1, 2}}) {
    SCOPED_TRACE(testing::Message() << start << " -> " << goal);
    const auto r = g.route(start, goal, 42.0f);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.ids, std::vector<uint32_t>{});
    EXPECT_EQ(r.length, 0.0f);
  }
  // A vertex with a non-finite position is still its own route.
  const auto self = g.route(1, 1);
  EXPECT_EQ(self.ids, std::vector<uint32_t>{1});
  EXPECT_EQ(self.length, 0.0f);
  EXPECT_EQ(g.route(2, 0).ids, (std::vector<uint32_t>{2, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    AStar, NonFiniteEdges,
    testing::Values(NonFiniteCase{"NaN", {0.0f, 0.0f, 0.0f}, {NAN, 0.0f, 0.0f}},
                    NonFiniteCase{"NaNInY", {0.0f, 0.0f, 0.0f}, {5.0f, NAN, 0.0f}},
                    NonFiniteCase{"Infinity", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, INFINITY}},
                    NonFiniteCase{"MinusInfinity", {0.0f, 0.0f, 0.0f}, {-INFINITY, 0.0f, 0.0f}},
                    // 6e38 apart: the length itself is beyond the largest float.
                    NonFiniteCase{
                        "LengthBeyondFloatRange", {-3e38f, 0.0f, 0.0f}, {3e38f, 0.0f, 0.0f}}),
    [](const testing::TestParamInfo<NonFiniteCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A finite detour around an edge without a finite length is taken.
TEST(NonFiniteEdgeDetour, TheFiniteWayIsFound) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});   // 0
  g.vertex({NAN, 0.0f, 0.0f});    // 1, on the direct way
  g.vertex({10.0f, 0.0f, 0.0f});  // 2, the goal
  g.vertex({5.0f, 5.0f, 0.0f});   // 3, the detour
  g.edge(0, 1);
  g.edge(1, 2);
  g.edge(0, 3);
  g.edge(3, 2);
  g.build();
  const auto r = g.route(0, 2);
  EXPECT_EQ(r.ids, (std::vector<uint32_t>{0, 3, 2}));
  EXPECT_EQ(r.length, g.length_along(r.ids));
}

// Two edges of finite length whose sum is beyond the largest float: the sum
// stays at the infinity value, so the far end is not reached (count 0),
// while each edge on its own is still a route.
TEST(RouteBeyondTheFloatRange, IsNoRouteThoughEveryEdgeIsFinite) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({3e38f, 0.0f, 0.0f});
  g.vertex({-3e38f, 0.0f, 0.0f});
  g.edge(0, 1);
  g.edge(0, 2);
  g.build();
  for (auto [start, goal] : {std::pair<uint32_t, uint32_t>{1, 2}, {2, 1}}) {
    SCOPED_TRACE(testing::Message() << start << " -> " << goal);
    const auto r = g.route(start, goal);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.ids, std::vector<uint32_t>{});
  }
  const auto half = g.route(0, 2);
  EXPECT_EQ(half.ids, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(half.length, 3e38f);
}

// Lengths whose squared differences overflow a float but which fit a float
// themselves are real edges with their real length.
struct FarApartCase {
  const char* name;
  Point a, b;
  float length;
};

void PrintTo(const FarApartCase& c, std::ostream* os) { *os << c.name; }

class FarApartEnds : public testing::TestWithParam<FarApartCase> {};

TEST_P(FarApartEnds, JoinedByAnEdgeOfTheirDistance) {
  const FarApartCase& c = GetParam();
  Graph g;
  g.vertex(c.a);
  g.vertex(c.b);
  g.edge(0, 1);
  g.build();
  for (auto [start, goal] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}}) {
    const auto r = g.route(start, goal);
    EXPECT_EQ(r.ids, (std::vector<uint32_t>{start, goal}));
    EXPECT_EQ(r.length, c.length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AStar, FarApartEnds,
    testing::Values(
        FarApartCase{"TwoTimesTenToTheNineteenth", {0.0f, 0.0f, 0.0f}, {2e19f, 0.0f, 0.0f}, 2e19f},
        // 3, 4 and 5 times 2^70: the squares overflow, the sum of them is exact in double.
        FarApartCase{"ThreeFourFive", {0x1p70f, 0.0f, 0.0f}, {0x1p72f, 0x1p72f, 0.0f}, 0x1.4p72f},
        FarApartCase{"AlongZNegative", {0.0f, 0.0f, 1e30f}, {0.0f, 0.0f, -1e30f}, 2e30f},
        FarApartCase{"NearTheLargestFloat", {0.0f, 0.0f, 0.0f}, {3e38f, 0.0f, 0.0f}, 3e38f}),
    [](const testing::TestParamInfo<FarApartCase>& param_info) {
      return std::string(param_info.param.name);
    });
