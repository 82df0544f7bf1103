// Nearest-edge query and nearest point of a segment through the exports:
// the tie rule, the ids as added, zero-length segments, and handles whose
// records have no coordinates yet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "pathgraph_test_util.h"

using pathgraph_test::Graph;
using pathgraph_test::Point;

namespace {

using Pair = std::pair<uint32_t, uint32_t>;

struct NearestPointCase {
  const char* name;
  Point a, b, position, expected;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const NearestPointCase& c, std::ostream* os) { *os << c.name; }

class NearestPoint : public testing::TestWithParam<NearestPointCase> {};

TEST_P(NearestPoint, OfTheSegmentFromAToB) {
  const NearestPointCase& c = GetParam();
  const float a[3] = {c.a.x, c.a.y, c.a.z};
  const float b[3] = {c.b.x, c.b.y, c.b.z};
  const float position[3] = {c.position.x, c.position.y, c.position.z};
  float result[3] = {NAN, NAN, NAN};
  EXPECT_EQ(MATH_nearest_point_on_linesegment(a, b, position, result), 1);
  EXPECT_EQ(result[0], c.expected.x);
  EXPECT_EQ(result[1], c.expected.y);
  EXPECT_EQ(result[2], c.expected.z);
}

INSTANTIATE_TEST_SUITE_P(
    MathNearestPoint, NearestPoint,
    testing::Values(NearestPointCase{"BeforeEndA",
                                     {1.0f, 1.0f, 1.0f},
                                     {5.0f, 1.0f, 1.0f},
                                     {-3.0f, 4.0f, 0.0f},
                                     {1.0f, 1.0f, 1.0f}},
                    NearestPointCase{"BeyondEndB",
                                     {1.0f, 1.0f, 1.0f},
                                     {5.0f, 1.0f, 1.0f},
                                     {9.0f, -2.0f, 3.0f},
                                     {5.0f, 1.0f, 1.0f}},
                    NearestPointCase{"PerpendicularFoot",
                                     {0.0f, 0.0f, 0.0f},
                                     {8.0f, 8.0f, 0.0f},
                                     {2.0f, 4.0f, 7.0f},
                                     {3.0f, 3.0f, 0.0f}},
                    NearestPointCase{"FootInAnyDirection",
                                     {2.0f, 2.0f, 2.0f},
                                     {2.0f, 2.0f, -6.0f},
                                     {5.0f, -1.0f, 0.0f},
                                     {2.0f, 2.0f, 0.0f}},
                    NearestPointCase{"OnTheSegmentUnchanged",
                                     {0.0f, 0.0f, 0.0f},
                                     {4.0f, 0.0f, 0.0f},
                                     {1.5f, 0.0f, 0.0f},
                                     {1.5f, 0.0f, 0.0f}},
                    NearestPointCase{"AtEndB",
                                     {0.0f, 0.0f, 0.0f},
                                     {0.3f, 0.7f, 0.1f},
                                     {0.3f, 0.7f, 0.1f},
                                     {0.3f, 0.7f, 0.1f}},
                    // end_a + (end_b - end_a) * 1 rounds to 0 here: only end_b as stored is exact.
                    NearestPointCase{"AtEndBFarFromEndA",
                                     {1.0f, 0.0f, 0.0f},
                                     {1e-8f, 0.0f, 0.0f},
                                     {1e-8f, 0.0f, 0.0f},
                                     {1e-8f, 0.0f, 0.0f}},
                    NearestPointCase{"ZeroLengthGivesTheEnd",
                                     {2.0f, -1.0f, 3.0f},
                                     {2.0f, -1.0f, 3.0f},
                                     {9.0f, 9.0f, 9.0f},
                                     {2.0f, -1.0f, 3.0f}}),
    [](const testing::TestParamInfo<NearestPointCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(NearestEdge, NoEdgesGivesZeroPair) {
  Graph g;
  g.vertex({1.0f, 1.0f, 1.0f});
  g.build();
  const float position[3] = {0.0f, 0.0f, 0.0f};
  uint32_t source = 5, target = 5;
  EXPECT_EQ(GRAPH_getNearestEdge(g.handle(), position, &source, &target), 1);
  EXPECT_EQ(Pair(source, target), Pair(0, 0));
}

TEST(NearestEdge, SingleEdgeIsReportedAsAddedFromAnywhere) {
  Graph g;
  for (int i = 0; i < 8; ++i) {
    g.vertex({static_cast<float>(i), 0.0f, 0.0f});
  }
  g.edge(7, 3);
  g.build();
  for (const Point& p :
       {Point{0.0f, 0.0f, 0.0f}, Point{5.0f, 0.0f, 0.0f}, Point{-1e6f, 3e5f, 2.0f}}) {
    EXPECT_EQ(g.nearest(p), Pair(7, 3));
  }
}

// Vertices 0..3 at the corners of a square of side 2 around the origin.
class SquareFixture : public testing::Test {
 protected:
  void SetUp() override {
    g.vertex({-1.0f, -1.0f, 0.0f});
    g.vertex({1.0f, -1.0f, 0.0f});
    g.vertex({1.0f, 1.0f, 0.0f});
    g.vertex({-1.0f, 1.0f, 0.0f});
  }
  Graph g;
};

TEST_F(SquareFixture, EqualDistancesKeepTheEarliestRecord) {
  g.edge(2, 3);  // top
  g.edge(0, 1);  // bottom, same distance from the centre
  g.edge(3, 2);  // top again, reversed
  g.build();
  EXPECT_EQ(g.nearest({0.0f, 0.0f, 0.0f}), Pair(2, 3));
  EXPECT_EQ(g.nearest({0.0f, 0.0f, 5.0f}), Pair(2, 3));
  EXPECT_EQ(g.nearest({0.0f, -0.5f, 0.0f}), Pair(0, 1));
}

TEST_F(SquareFixture, PositionOnAnEdgeWinsUnlessAnEarlierOnePassesThroughIt) {
  g.edge(1, 2);  // right side, x = 1
  g.edge(0, 1);  // bottom, y = -1
  g.edge(3, 0);  // left side
  g.build();
  EXPECT_EQ(g.nearest({-1.0f, 0.25f, 0.0f}), Pair(3, 0));
  EXPECT_EQ(g.nearest({0.0f, -1.0f, 0.0f}), Pair(0, 1));
  // The corner (1, -1) lies on both the right side and the bottom.
  EXPECT_EQ(g.nearest({1.0f, -1.0f, 0.0f}), Pair(1, 2));
}

// A self-loop is the point of its vertex; its distance must compare like any
// other, never as a NaN that would lose or keep every comparison.
TEST_F(SquareFixture, SelfLoopCountsAsAPoint) {
  g.edge(0, 1);
  g.edge(2, 2);
  g.edge(3, 0);
  g.build();
  EXPECT_EQ(g.nearest({1.5f, 1.5f, 0.0f}), Pair(2, 2));
  EXPECT_EQ(g.nearest({0.0f, -1.5f, 0.0f}), Pair(0, 1));
  EXPECT_EQ(g.nearest({-1.5f, 0.0f, 0.0f}), Pair(3, 0));
}

TEST_F(SquareFixture, NeverBuiltHandleGivesZeroPair) {
  g.edge(2, 3);
  g.edge(1, 2);
  EXPECT_EQ(g.nearest({1.0f, 0.0f, 0.0f}), Pair(0, 0));
}

// Records naming vertices that the last build had no coordinates for are
// passed over until the next build.
TEST_F(SquareFixture, EdgesWithoutCoordinatesAreSkipped) {
  g.edge(0, 1);
  g.build();
  g.vertex({0.0f, 0.0f, 0.0f});  // id 4, not in the table yet
  g.edge(4, 2);
  g.edge(9, 9);
  EXPECT_EQ(g.nearest({0.0f, 0.2f, 0.0f}), Pair(0, 1));
  g.build();
  EXPECT_EQ(g.nearest({0.0f, 0.2f, 0.0f}), Pair(4, 2));
}

}  // namespace

/* --- Positions that are not finite -------------------------------------------- */

// An edge whose squared distance is not a number never wins: it cannot be
// compared, so it must not stand for "nearest" either.
TEST(NearestEdgeNonFinite, NaNVertexDoesNotCaptureTheQuery) {
  Graph g;
  g.vertex({NAN, 0.0f, 0.0f});
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({10.0f, 0.0f, 0.0f});
  g.vertex({20.0f, 0.0f, 0.0f});
  g.edge(0, 1);
  g.edge(1, 2);
  g.edge(2, 3);
  g.build();
  EXPECT_EQ(g.nearest({15.0f, 0.0f, 0.0f}), Pair(2, 3));
  EXPECT_EQ(g.nearest({5.0f, 1.0f, 0.0f}), Pair(1, 2));
  EXPECT_EQ(g.nearest({-5.0f, 0.0f, 0.0f}), Pair(1, 2));
}

// An end at infinity gives a segment the kit cannot measure; such an edge is
// left out, as the route search leaves it out.
TEST(NearestEdgeNonFinite, EdgeToAnInfiniteEndNeverWins) {
  Graph g;
  g.vertex({INFINITY, 0.0f, 0.0f});
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({0.0f, 10.0f, 0.0f});
  g.vertex({0.0f, 0.0f, -INFINITY});
  g.edge(0, 1);
  g.edge(3, 2);
  g.edge(1, 2);
  g.build();
  EXPECT_EQ(g.nearest({15.0f, 0.0f, 0.0f}), Pair(1, 2));
  EXPECT_EQ(g.nearest({0.0f, 5.0f, -3.0f}), Pair(1, 2));
}

// Only such edges: nothing is nearest, as with no edge at all.
TEST(NearestEdgeNonFinite, NoMeasurableEdgeGivesZeroPair) {
  Graph g;
  g.vertex({1.0f, 2.0f, 3.0f});
  g.vertex({NAN, 0.0f, 0.0f});
  g.edge(0, 1);
  g.edge(1, 0);
  g.build();
  EXPECT_EQ(g.nearest({1.0f, 2.0f, 3.0f}), Pair(0, 0));
}

TEST(NearestEdgeNonFinite, QueryPositionNotFiniteGivesZeroPair) {
  Graph g;
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({1.0f, 0.0f, 0.0f});
  g.vertex({2.0f, 0.0f, 0.0f});
  g.edge(2, 1);
  g.edge(1, 0);
  g.build();
  for (const Point& p : {Point{NAN, 0.0f, 0.0f}, Point{0.0f, INFINITY, 0.0f},
                         Point{0.0f, 0.0f, -INFINITY}, Point{NAN, NAN, NAN}}) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y << ", " << p.z);
    EXPECT_EQ(g.nearest(p), Pair(0, 0));
  }
  EXPECT_EQ(g.nearest({0.5f, 0.0f, 0.0f}), Pair(1, 0));
}
