// Nearest-edge queries on graphs of thousands of edges against a plain scan
// of every record in order with the segment kit: the same edge every time,
// the earliest on equal distances. The scenes are chosen where skipping
// parts of the graph could go wrong: lattices full of exact ties, positions
// so small that squared distances underflow to zero, so large that they
// overflow, clusters of very different scales, long edges across short
// ones, queries far outside the graph, nearly flat graphs (searched by a
// grid of cells), and edges added after the build.
// PATHGRAPH_SEED=<n> replays from seed n.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "iv/IvLineSegment3.h"
#include "pathgraph_test_util.h"

using pathgraph_test::Graph;
using pathgraph_test::is_finite;
using pathgraph_test::Point;

namespace {

using Pair = std::pair<uint32_t, uint32_t>;
using Rng = std::mt19937;

constexpr uint32_t kVertices = 1500;
constexpr uint32_t kEdges = 4000;
constexpr int kQueries = 300;

struct Scene {
  const char* name;
  std::function<Point(Rng&)> vertex;  // where a vertex goes
  std::function<Point(Rng&)> query;   // where a query goes, besides vertices and midpoints
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

float uniform(Rng& rng, float lo, float hi) {
  return std::uniform_real_distribution<float>(lo, hi)(rng);
}

Point box(Rng& rng, float scale) {
  return {uniform(rng, -scale, scale), uniform(rng, -scale, scale), uniform(rng, -scale, scale)};
}

Point lattice(Rng& rng, int side) {
  std::uniform_int_distribution<int> cell(0, side);
  return {static_cast<float>(cell(rng)), static_cast<float>(cell(rng)),
          static_cast<float>(cell(rng) % 3)};
}

// The records as the test added them, and how many the last build saw.
struct Records {
  std::vector<Point> points;
  std::vector<Pair> edges;
  std::size_t built_points = 0;
};

Pair scan(const Records& r, const Point& p) {
  Pair best(0, 0);
  if (!is_finite(p)) return best;
  bool found = false;
  float best_distance = 0.0f;
  const IvVector3 query(p.x, p.y, p.z);
  for (const Pair& e : r.edges) {
    if (e.first >= r.built_points || e.second >= r.built_points) continue;
    const Point& a = r.points[e.first];
    const Point& b = r.points[e.second];
    if (!is_finite(a) || !is_finite(b)) continue;
    float t;
    const float d = DistanceSquared(
        IvLineSegment3(IvVector3(a.x, a.y, a.z), IvVector3(b.x, b.y, b.z)), query, t);
    if (std::isnan(d)) continue;
    if (!found || d < best_distance) {
      best = e;
      best_distance = d;
      found = true;
    }
  }
  return best;
}

class NearestIndex : public testing::TestWithParam<Scene> {
 protected:
  void add_vertices(uint32_t count, Rng& rng) {
    for (uint32_t i = 0; i < count; ++i) {
      r.points.push_back(GetParam().vertex(rng));
      g.vertex(r.points.back());
    }
  }
  // Mostly short edges between vertices close in id, some across the whole
  // graph, some repeated or reversed, a few self-loops and missing ends.
  void add_edges(uint32_t count, Rng& rng) {
    const uint32_t n = static_cast<uint32_t>(r.points.size());
    std::uniform_int_distribution<uint32_t> any(0, n - 1), kind(0, 99), near(1, 8);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t k = kind(rng);
      const uint32_t a = any(rng);
      Pair e;
      if (k < 70)
        e = {a, (a + near(rng)) % n};
      else if (k < 82)
        e = {a, any(rng)};
      else if (k < 90 && !r.edges.empty())
        e = r.edges[std::uniform_int_distribution<std::size_t>(0, r.edges.size() - 1)(rng)];
      else if (k < 95 && !r.edges.empty()) {
        const Pair f =
            r.edges[std::uniform_int_distribution<std::size_t>(0, r.edges.size() - 1)(rng)];
        e = {f.second, f.first};
      } else if (k < 98)
        e = {a, a};
      else
        e = {a, n + near(rng)};
      r.edges.push_back(e);
      g.edge(e.first, e.second);
    }
  }
  void build() {
    g.build();
    r.built_points = r.points.size();
  }
  void compare(Rng& rng, int queries) {
    const uint32_t n = static_cast<uint32_t>(r.points.size());
    std::uniform_int_distribution<uint32_t> any(0, n - 1);
    for (int q = 0; q < queries; ++q) {
      Point p;
      switch (q % 4) {
        case 0:
          p = r.points[any(rng)];
          break;  // on a vertex: every edge there ties
        case 1: {
          const Point& a = r.points[any(rng)];
          const Point& b = r.points[any(rng)];
          p = {a.x * 0.5f + b.x * 0.5f, a.y * 0.5f + b.y * 0.5f, a.z * 0.5f + b.z * 0.5f};
          break;
        }
        default:
          p = GetParam().query(rng);
      }
      SCOPED_TRACE(testing::Message()
                   << "query " << q << " at " << p.x << ", " << p.y << ", " << p.z);
      ASSERT_EQ(g.nearest(p), scan(r, p));
    }
  }
  Graph g;
  Records r;
};

uint32_t seed() {
  const char* text = std::getenv("PATHGRAPH_SEED");
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 1u;
}

TEST_P(NearestIndex, AgreesWithAScanOfEveryRecord) {
  Rng rng(seed());
  add_vertices(kVertices, rng);
  add_edges(kEdges, rng);
  build();
  compare(rng, kQueries);
}

// Edges added after the build take part with the build's coordinates, after
// every edge the build saw; vertices added since have no coordinates yet.
TEST_P(NearestIndex, AgreesAlsoWithEdgesAddedAfterTheBuild) {
  Rng rng(seed() + 1);
  add_vertices(kVertices, rng);
  add_edges(kEdges, rng);
  build();
  add_edges(kEdges / 4, rng);
  add_vertices(50, rng);
  add_edges(100, rng);
  compare(rng, kQueries / 2);
  build();
  compare(rng, kQueries / 2);
}

// Nearly flat graphs of short edges, whose queries near the graph go to a
// uniform grid of cells: lattices (exact ties everywhere), jittered ones,
// one far from the origin, each with some long edges across the others,
// self-loops, repeated and reversed records and records naming ids past the
// end, in shuffled order.
struct FlatCase {
  const char* name;
  float jitter, height, offset_x, offset_y;
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class NearestOnFlatGraphs : public testing::TestWithParam<FlatCase> {};

TEST_P(NearestOnFlatGraphs, AgreesWithAScanOfEveryRecord) {
  const FlatCase& c = GetParam();
  Rng rng(seed() + 2);
  const uint32_t side = 40, n = side * side;
  Records r;
  Graph g;
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col) {
      const Point p{c.offset_x + col + uniform(rng, -c.jitter, c.jitter),
                    c.offset_y + row + uniform(rng, -c.jitter, c.jitter),
                    c.height > 0 ? uniform(rng, 0.0f, c.height) : 0.0f};
      r.points.push_back(p);
      g.vertex(p);
    }
  std::uniform_int_distribution<uint32_t> any(0, n - 1), kind(0, 99);
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col) {
      const uint32_t id = row * side + col;
      if (col + 1 < side) r.edges.push_back({id, id + 1});
      if (row + 1 < side) r.edges.push_back({id + side, id});
      if (col + 1 < side && row + 1 < side && kind(rng) < 30)
        r.edges.push_back({id, id + side + 1});
      const uint32_t k = kind(rng);
      if (k < 3)
        r.edges.push_back({any(rng), any(rng)});  // long
      else if (k < 5)
        r.edges.push_back({id, id});
      else if (k < 7)
        r.edges.push_back({id, n + k});
      else if (k < 12)
        r.edges.push_back(r.edges[any(rng) % r.edges.size()]);
      else if (k < 15) {
        const Pair e = r.edges[any(rng) % r.edges.size()];
        r.edges.push_back({e.second, e.first});
      }
    }
  std::shuffle(r.edges.begin(), r.edges.end(), rng);
  for (const Pair& e : r.edges) g.edge(e.first, e.second);
  g.build();
  r.built_points = n;
  for (int q = 0; q < 600; ++q) {
    Point p;
    const Pair e = r.edges[any(rng) % r.edges.size()];
    switch (q % 4) {
      case 0:
        p = r.points[any(rng)];
        break;
      case 1:
        if (e.first >= n || e.second >= n) continue;
        p = {r.points[e.first].x * 0.5f + r.points[e.second].x * 0.5f,
             r.points[e.first].y * 0.5f + r.points[e.second].y * 0.5f, c.height * 0.5f};
        break;
      case 2:  // on the half lattice: ties between neighbouring edges
        p = {c.offset_x + any(rng) % (side + 2) - 1.0f + 0.5f * (rng() % 2),
             c.offset_y + any(rng) % (side + 2) - 1.0f + 0.5f * (rng() % 2), 0.0f};
        break;
      default:
        p = {c.offset_x + uniform(rng, -1.5f, side + 0.5f),
             c.offset_y + uniform(rng, -1.5f, side + 0.5f), uniform(rng, -1.0f, 1.5f)};
    }
    SCOPED_TRACE(testing::Message()
                 << "query " << q << " at " << p.x << ", " << p.y << ", " << p.z);
    ASSERT_EQ(g.nearest(p), scan(r, p));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NearestOnFlatGraphs,
                         testing::Values(FlatCase{"IntegerLattice", 0.0f, 0.0f, 0.0f, 0.0f},
                                         FlatCase{"JitteredWithLowZ", 0.25f, 0.5f, 0.0f, 0.0f},
                                         FlatCase{"LatticeFarFromTheOrigin", 0.0f, 0.25f, 2e4f,
                                                  -1e4f},
                                         FlatCase{"LatticeNearZero", 0.5f, 0.0f, -20.0f, -20.0f}),
                         [](const testing::TestParamInfo<FlatCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Scenes, NearestIndex,
    testing::Values(Scene{"UnitBox", [](Rng& rng) { return box(rng, 100.0f); },
                          [](Rng& rng) { return box(rng, 120.0f); }},
                    Scene{"LatticeOfTies", [](Rng& rng) { return lattice(rng, 12); },
                          [](Rng& rng) {
                            const Point p = lattice(rng, 13);
                            return Point{p.x - 0.5f, p.y, p.z + 0.5f};
                          }},
                    Scene{"SquaresUnderflow", [](Rng& rng) { return box(rng, 1e-30f); },
                          [](Rng& rng) { return box(rng, 1e-30f); }},
                    Scene{"NearTheSmallestNormal", [](Rng& rng) { return box(rng, 1e-19f); },
                          [](Rng& rng) { return box(rng, 2e-19f); }},
                    Scene{"SquaresOverflow", [](Rng& rng) { return box(rng, 1e25f); },
                          [](Rng& rng) { return box(rng, 1e25f); }},
                    Scene{"NearTheOverflow", [](Rng& rng) { return box(rng, 1e19f); },
                          [](Rng& rng) { return box(rng, 1.5e19f); }},
                    Scene{"TwoScales",
                          [](Rng& rng) {
                            Point p = box(rng, 1e-3f);
                            if (rng() % 2) p = {p.x * 1e6f + 5e3f, p.y * 1e6f, p.z};
                            return p;
                          },
                          [](Rng& rng) { return box(rng, 1e4f); }},
                    Scene{"FarFromTheOrigin",
                          [](Rng& rng) {
                            const Point p = box(rng, 10.0f);
                            return Point{p.x + 1e7f, p.y - 3e6f, p.z};
                          },
                          [](Rng& rng) {
                            const Point p = box(rng, 12.0f);
                            return Point{p.x + 1e7f, p.y - 3e6f, p.z};
                          }},
                    Scene{"FlatPlane",
                          [](Rng& rng) {
                            const Point p = box(rng, 50.0f);
                            return Point{p.x, p.y, 0.0f};
                          },
                          [](Rng& rng) { return box(rng, 60.0f); }},
                    Scene{"QueriesFarOutside", [](Rng& rng) { return box(rng, 1.0f); },
                          [](Rng& rng) { return box(rng, 1e6f); }},
                    Scene{"SomeVerticesNotFinite",
                          [](Rng& rng) {
                            Point p = box(rng, 10.0f);
                            if (rng() % 20 == 0) p.y = rng() % 2 ? INFINITY : NAN;
                            return p;
                          },
                          [](Rng& rng) { return box(rng, 12.0f); }}),
    [](const testing::TestParamInfo<Scene>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
