// Routes are exactly those of the graph library's astar_search on the
// adjacency list the build makes (undirected, edges in list order, float
// weights, the largest float as "not reached"), run here as the reference:
// the same ids, the same count and the same bits of the float length, on
// graphs chosen for ties (integer grids), holes, self-loops, parallel and
// reversed edges, bad ids, non-finite and coincident points and sums past
// the float range. Seeded; PATHGRAPH_SEED=<n> replays a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include "pathgraph_test_util.h"

namespace {

using pathgraph_test::edge_length;
using pathgraph_test::Graph;
using pathgraph_test::Point;

typedef boost::adjacency_list<boost::listS, boost::vecS, boost::undirectedS, boost::no_property,
                              boost::property<boost::edge_weight_t, float, boost::no_property>,
                              boost::no_property, boost::listS>
    reference_graph;
typedef boost::graph_traits<reference_graph>::vertex_descriptor vertex;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kDefaultSeed = 20270104;

uint32_t seed() {
  const char* text = std::getenv("PATHGRAPH_SEED");
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

struct Records {
  std::vector<Point> points;
  std::vector<std::pair<uint32_t, uint32_t>> edges;
};

struct Answer {
  std::vector<uint32_t> ids;
  uint32_t length_bits = 0;
};

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

class heuristic : public boost::astar_heuristic<reference_graph, float> {
 public:
  heuristic(const std::vector<Point>& points, vertex goal) : points_(&points), goal_(goal) {}
  float operator()(vertex u) const { return edge_length((*points_)[goal_], (*points_)[u]); }

 private:
  const std::vector<Point>* points_;
  vertex goal_;
};

struct reached {};

class goal_visitor : public boost::default_astar_visitor {
 public:
  goal_visitor(vertex goal, const std::vector<float>& distances)
      : goal_(goal), distances_(&distances) {}
  void examine_vertex(vertex u, const reference_graph&) {
    if (u == goal_ && (*distances_)[u] < std::numeric_limits<float>::max()) throw reached();
  }

 private:
  vertex goal_;
  const std::vector<float>* distances_;
};

// The adjacency list of the build and astar_search over it, with the
// module's documented answers where it does not search.
class Reference {
 public:
  explicit Reference(const Records& r) : r_(r), g_(r.points.size()) {
    for (const auto& e : r.edges)
      if (e.first < r.points.size() && e.second < r.points.size())
        boost::add_edge(e.first, e.second, edge_length(r.points[e.first], r.points[e.second]), g_);
  }

  Answer route(uint32_t start, uint32_t goal) const {
    const std::size_t n = r_.points.size();
    Answer a;
    if (start >= n || goal >= n) return a;
    if (start == goal) {
      a.ids = {start};
      return a;
    }
    if (!pathgraph_test::is_finite(r_.points[start]) || !pathgraph_test::is_finite(r_.points[goal]))
      return a;
    std::vector<vertex> pred(n);
    std::vector<float> dist(n);
    try {
      boost::astar_search(g_, start, heuristic(r_.points, goal),
                          boost::predecessor_map(pred.data())
                              .distance_map(dist.data())
                              .visitor(goal_visitor(goal, dist)));
    } catch (const reached&) {
      for (vertex v = goal;; v = pred[v]) {
        a.ids.insert(a.ids.begin(), static_cast<uint32_t>(v));
        if (v == start) break;
        if (pred[v] == v || a.ids.size() == n) {
          a.ids.clear();
          return a;
        }
      }
      a.length_bits = bits(dist[goal]);
    }
    return a;
  }

 private:
  const Records& r_;
  reference_graph g_;
};

Answer module_route(const Graph& g, uint32_t start, uint32_t goal) {
  const pathgraph_test::Route r = g.route(start, goal);
  Answer a;
  a.ids = r.ids;
  EXPECT_EQ(r.count, static_cast<int32_t>(r.ids.size()));
  a.length_bits = bits(r.length);
  return a;
}

/* --- Graph families ------------------------------------------------------ */

// An integer grid, 4- or 8-neighbour, with z from {0, 1}: sums tie often.
Records integer_grid(std::mt19937& rng, uint32_t side, bool diagonals, bool flat) {
  Records r;
  std::uniform_int_distribution<int> z(0, 1);
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col)
      r.points.push_back({float(col), float(row), flat ? 0.0f : float(z(rng))});
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col) {
      const uint32_t id = row * side + col;
      if (col + 1 < side) r.edges.push_back({id, id + 1});
      if (row + 1 < side) r.edges.push_back({id + side, id});
      if (diagonals && col + 1 < side && row + 1 < side) {
        r.edges.push_back({id, id + side + 1});
        r.edges.push_back({id + side, id + 1});
      }
    }
  return r;
}

// Integer grid with holes: a fifth of the records dropped, some vertices
// at NaN or infinite positions, the records shuffled.
Records grid_with_holes(std::mt19937& rng) {
  Records r = integer_grid(rng, 20, true, false);
  std::bernoulli_distribution drop(0.2), odd(0.03);
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  for (const auto& e : r.edges)
    if (!drop(rng)) kept.push_back(e);
  r.edges = kept;
  for (Point& p : r.points)
    if (odd(rng)) p.z = (rng() & 1) ? kNaN : -kInf;
  std::shuffle(r.edges.begin(), r.edges.end(), rng);
  return r;
}

// Random points on a small integer lattice (so many coincide), with
// self-loops, parallel and reversed duplicates, ids beyond the vertex count
// and a few non-finite points.
Records messy(std::mt19937& rng) {
  Records r;
  const uint32_t n = 300;
  std::uniform_int_distribution<int> cell(0, 12);
  std::uniform_int_distribution<uint32_t> id(0, n - 1);
  std::bernoulli_distribution odd(0.02);
  for (uint32_t i = 0; i < n; ++i) {
    Point p{float(cell(rng)), float(cell(rng)), float(cell(rng) % 3)};
    if (odd(rng)) p.x = kNaN;
    if (odd(rng)) p.y = kInf;
    r.points.push_back(p);
  }
  for (uint32_t i = 0; i < 4 * n; ++i) {
    const uint32_t a = id(rng);
    // Mostly near ids, so that the graph is connected in patches.
    uint32_t b = std::min<uint32_t>(n - 1, a + id(rng) % 9);
    switch (rng() % 10) {
      case 0:
        b = a;
        break;  // self-loop
      case 1:
        b = n + id(rng) % 3;
        break;  // past the end
      case 2:
        b = std::numeric_limits<uint32_t>::max();
        break;
      default:
        break;
    }
    r.edges.push_back({a, b});
    if (rng() % 6 == 0) r.edges.push_back({a, b});  // parallel
    if (rng() % 6 == 0) r.edges.push_back({b, a});  // reversed
  }
  return r;
}

// Coordinates near the float limit: single edges up to about 3e38, some
// beyond it (no finite weight), sums that overflow on the way.
Records overflowing(std::mt19937& rng) {
  Records r;
  const uint32_t side = 12;
  const float step = 1.1e38f / side;
  std::uniform_int_distribution<int> jitter(-2, 2);
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col)
      r.points.push_back(
          {-1.7e38f + step * col * 2.5f, -1.7e38f + step * row * 2.5f, float(jitter(rng)) * 1e37f});
  std::uniform_int_distribution<uint32_t> id(0, side * side - 1);
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col) {
      const uint32_t v = row * side + col;
      if (col + 1 < side) r.edges.push_back({v, v + 1});
      if (row + 1 < side) r.edges.push_back({v, v + side});
    }
  for (int i = 0; i < 60; ++i) r.edges.push_back({id(rng), id(rng)});  // long, some past the range
  return r;
}

// Random points in a square joined to every point within 1.6 (float
// coordinates, few exact ties), records shuffled and ends swapped at random.
Records geometric(std::mt19937& rng) {
  Records r;
  const uint32_t n = 500;
  std::uniform_real_distribution<float> coord(0.0f, 20.0f), height(0.0f, 0.5f);
  for (uint32_t i = 0; i < n; ++i) r.points.push_back({coord(rng), coord(rng), height(rng)});
  for (uint32_t a = 0; a < n; ++a)
    for (uint32_t b = a + 1; b < n; ++b) {
      const float dx = r.points[a].x - r.points[b].x, dy = r.points[a].y - r.points[b].y;
      if (dx * dx + dy * dy < 1.6f * 1.6f)
        r.edges.push_back(rng() & 1 ? std::make_pair(a, b) : std::make_pair(b, a));
    }
  std::shuffle(r.edges.begin(), r.edges.end(), rng);
  return r;
}

struct Family {
  const char* name;
  Records (*make)(std::mt19937&);
};

const Family kFamilies[] = {
    {"IntegerGrid4", [](std::mt19937& rng) { return integer_grid(rng, 24, false, true); }},
    {"IntegerGrid8", [](std::mt19937& rng) { return integer_grid(rng, 24, true, true); }},
    {"IntegerGrid8TwoLevels", [](std::mt19937& rng) { return integer_grid(rng, 20, true, false); }},
    {"GridWithHoles", grid_with_holes},
    {"SelfLoopsParallelBadIdsCoincident", messy},
    {"OverflowingSums", overflowing},
    {"RandomGeometric", geometric},
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class RouteEquivalence : public testing::TestWithParam<Family> {};

// Every query, including ids past the build and pairs in different
// components, and again after more records and a rebuild.
TEST_P(RouteEquivalence, SameRouteCountAndLengthBitsAsAstarSearch) {
  const uint32_t s = seed();
  SCOPED_TRACE(testing::Message() << "PATHGRAPH_SEED=" << s);
  std::mt19937 rng(s);
  Records r = GetParam().make(rng);
  Graph g;
  for (const Point& p : r.points) g.vertex(p);
  const auto add_edges = [&g](const Records& from, std::size_t begin) {
    for (std::size_t i = begin; i < from.edges.size(); ++i)
      g.edge(from.edges[i].first, from.edges[i].second);
  };
  add_edges(r, 0);
  g.build();
  int found = 0, differing = 0;
  for (int round = 0; round < 2; ++round) {
    const Reference reference(r);
    const uint32_t n = static_cast<uint32_t>(r.points.size());
    std::uniform_int_distribution<uint32_t> id(0, n + 1);
    for (int q = 0; q < 1000; ++q) {
      const uint32_t start = id(rng), goal = id(rng);
      const Answer expected = reference.route(start, goal);
      const Answer got = module_route(g, start, goal);
      found += !expected.ids.empty();
      if (got.ids != expected.ids || got.length_bits != expected.length_bits) {
        ADD_FAILURE() << "round " << round << ", " << start << " -> " << goal << ": count "
                      << got.ids.size() << " (expected " << expected.ids.size() << "), length bits "
                      << std::hex << got.length_bits << " (expected " << expected.length_bits << ")"
                      << std::dec;
        if (++differing == 5) return;
      }
    }
    // More records, some naming ids only the next build has.
    const std::size_t old_edges = r.edges.size();
    std::uniform_int_distribution<uint32_t> any(0, n + 3);
    for (int i = 0; i < 40; ++i) r.edges.push_back({any(rng), any(rng) % (n + 4)});
    for (int i = 0; i < 4; ++i) r.points.push_back(g.point(any(rng) % n));
    for (std::size_t i = n; i < r.points.size(); ++i) g.vertex(r.points[i]);
    add_edges(r, old_edges);
    g.build();
  }
  // The queries must have found routes, not only empty answers.
  EXPECT_GT(found, 100);
}

INSTANTIATE_TEST_SUITE_P(Families, RouteEquivalence, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
