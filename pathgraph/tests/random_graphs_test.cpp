// Differential test on seeded random 3-D graphs with disconnected parts,
// parallel edges, self-loops, coinciding vertices and edges naming missing
// vertices, some scaled so far apart that squared differences overflow a
// float and some with vertices at non-finite positions: every route is a
// walk along edges of finite length whose float length matches both its own
// edges and a Dijkstra reference over those edges, and every nearest edge
// matches a brute-force scan. Handles are also searched again and again
// while records are added and rebuilt in between. PATHGRAPH_SEED=<n> replays
// from seed n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include "iv/IvLineSegment3.h"
#include "pathgraph_test_util.h"

using pathgraph_test::edge_length;
using pathgraph_test::Graph;
using pathgraph_test::is_finite;
using pathgraph_test::Point;

namespace {

constexpr uint32_t kGraphs = 300;
constexpr uint32_t kDefaultSeed = 1;
constexpr uint32_t kMaxVertices = 40;
constexpr int kSearchesPerGraph = 12;
constexpr int kQueriesPerGraph = 8;
constexpr float kUnreachable = std::numeric_limits<float>::max();

struct Edge {
  uint32_t source, target;
};

// What the host added, and how much of it the last build saw.
struct Records {
  std::vector<Point> points;
  std::vector<Edge> edges;
  std::size_t built_points = 0;
  std::size_t built_edges = 0;
};

// Coordinates: within 100 of the origin; within 1e20, where squared
// differences overflow a float; or within 100 with some vertices at a NaN or
// infinite position.
enum class Scale { kPlain, kHuge, kNonFinite };

Scale scale_for(uint32_t seed) {
  switch (seed % 5) {
    case 3:
      return Scale::kHuge;
    case 4:
      return Scale::kNonFinite;
    default:
      return Scale::kPlain;
  }
}

Point random_point(std::mt19937& rng, Scale scale) {
  const float range = scale == Scale::kHuge ? 1e20f : 100.0f;
  std::uniform_real_distribution<float> coord(-range, range);
  Point p{coord(rng), coord(rng), coord(rng) * 0.1f};
  if (scale == Scale::kNonFinite && std::uniform_int_distribution<int>(0, 7)(rng) == 0) {
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY};
    float* axis[] = {&p.x, &p.y, &p.z};
    *axis[std::uniform_int_distribution<int>(0, 2)(rng)] =
        odd[std::uniform_int_distribution<int>(0, 2)(rng)];
  }
  return p;
}

Records make_records(std::mt19937& rng, Scale scale) {
  Records rg;
  const uint32_t n = std::uniform_int_distribution<uint32_t>(0, kMaxVertices)(rng);
  const uint32_t parts = std::uniform_int_distribution<uint32_t>(1, 3)(rng);
  std::uniform_real_distribution<float> chance(0.0f, 1.0f);
  std::vector<std::vector<uint32_t>> members(parts);
  for (uint32_t id = 0; id < n; ++id) {
    if (id > 0 && chance(rng) < 0.05f) {
      rg.points.push_back(rg.points[id - 1]);  // same position as the previous vertex
    } else {
      rg.points.push_back(random_point(rng, scale));
    }
    members[std::uniform_int_distribution<uint32_t>(0, parts - 1)(rng)].push_back(id);
  }
  const uint32_t m = n == 0 ? 3 : std::uniform_int_distribution<uint32_t>(0, 3 * n)(rng);
  for (uint32_t i = 0; i < m; ++i) {
    const float kind = chance(rng);
    if (n == 0 || kind < 0.03f) {
      const uint32_t missing = n + std::uniform_int_distribution<uint32_t>(0, 3)(rng);
      rg.edges.push_back({missing, n == 0 ? 0 : missing % n});
    } else if (!rg.edges.empty() && kind < 0.13f) {
      const Edge again =
          rg.edges[std::uniform_int_distribution<std::size_t>(0, rg.edges.size() - 1)(rng)];
      rg.edges.push_back(kind < 0.08f ? again : Edge{again.target, again.source});
    } else {
      const auto& part = members[std::uniform_int_distribution<uint32_t>(0, parts - 1)(rng)];
      if (part.empty()) continue;
      std::uniform_int_distribution<std::size_t> pick(0, part.size() - 1);
      const uint32_t u = part[pick(rng)];
      rg.edges.push_back({u, kind < 0.18f ? u : part[pick(rng)]});
    }
  }
  return rg;
}

// An edge the last build could weigh: both ends have coordinates.
bool in_build(const Records& rg, const Edge& e) {
  return e.source < rg.built_points && e.target < rg.built_points;
}

// An edge a route may use: in the build and of finite length.
bool walkable(const Records& rg, const Edge& e) {
  return in_build(rg, e) && std::isfinite(edge_length(rg.points[e.source], rg.points[e.target]));
}

// Shortest float distances from start by Dijkstra over the walkable edges of
// the last build.
std::vector<float> reference_distances(const Records& rg, uint32_t start) {
  // The module's own graph type: its template instances in the object are
  // local, so these must link beside them without a clash.
  typedef boost::adjacency_list<boost::listS, boost::vecS, boost::undirectedS, boost::no_property,
                                boost::property<boost::edge_weight_t, float, boost::no_property>,
                                boost::no_property, boost::listS>
      Reference;
  Reference ref(rg.built_points);
  for (std::size_t i = 0; i < rg.built_edges; ++i) {
    const Edge& e = rg.edges[i];
    if (walkable(rg, e)) {
      boost::add_edge(e.source, e.target, edge_length(rg.points[e.source], rg.points[e.target]),
                      ref);
    }
  }
  std::vector<float> distances(rg.built_points);
  boost::dijkstra_shortest_paths(ref, start, boost::distance_map(distances.data()));
  return distances;
}

// First record, among all added so far, with the strictly smallest squared
// distance, taking coordinates from the last build; edges with an end at a
// non-finite position and distances that are not a number never win.
std::pair<uint32_t, uint32_t> brute_force_nearest(const Records& rg, const Point& p) {
  std::pair<uint32_t, uint32_t> best(0, 0);
  if (!is_finite(p)) return best;
  bool found = false;
  float best_distance = 0.0f;
  const IvVector3 query(p.x, p.y, p.z);
  for (const Edge& e : rg.edges) {
    if (!in_build(rg, e)) continue;
    const Point& a = rg.points[e.source];
    const Point& b = rg.points[e.target];
    if (!is_finite(a) || !is_finite(b)) continue;
    float t;
    const float d = DistanceSquared(
        IvLineSegment3(IvVector3(a.x, a.y, a.z), IvVector3(b.x, b.y, b.z)), query, t);
    if (std::isnan(d)) continue;
    if (!found || d < best_distance) {
      best = {e.source, e.target};
      best_distance = d;
      found = true;
    }
  }
  return best;
}

uint32_t base_seed() {
  const char* text = std::getenv("PATHGRAPH_SEED");
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

struct Tally {
  int found = 0, empty = 0, beyond = 0, non_finite_ends = 0;
};

// Searches between random ids (some beyond the build) and compares each with
// the reference.
void check_routes(const Graph& g, const Records& rg, std::mt19937& rng, int searches,
                  Tally& tally) {
  const uint32_t n = static_cast<uint32_t>(rg.built_points);
  std::set<std::pair<uint32_t, uint32_t>> adjacent;
  for (std::size_t i = 0; i < rg.built_edges; ++i) {
    const Edge& e = rg.edges[i];
    if (walkable(rg, e)) {
      adjacent.insert({e.source, e.target});
      adjacent.insert({e.target, e.source});
    }
  }
  std::uniform_int_distribution<uint32_t> any_id(0, n + 1);
  for (int s = 0; s < searches; ++s) {
    const uint32_t start = any_id(rng), goal = any_id(rng);
    SCOPED_TRACE(testing::Message() << "route " << start << " -> " << goal << " of " << n);
    const auto r = g.route(start, goal);
    ASSERT_EQ(r.count, static_cast<int32_t>(r.ids.size()));
    if (start >= n || goal >= n) {
      EXPECT_EQ(r.count, 0);
      ++tally.beyond;
      continue;
    }
    if (!is_finite(rg.points[start]) || !is_finite(rg.points[goal])) ++tally.non_finite_ends;
    const float reference = reference_distances(rg, start)[goal];
    if (reference == kUnreachable) {
      EXPECT_EQ(r.count, 0);
      ++tally.empty;
      continue;
    }
    ASSERT_GT(r.count, 0);
    ++tally.found;
    EXPECT_EQ(r.ids.front(), start);
    EXPECT_EQ(r.ids.back(), goal);
    for (std::size_t i = 1; i < r.ids.size(); ++i) {
      EXPECT_TRUE(adjacent.count({r.ids[i - 1], r.ids[i]}))
          << "no walkable edge " << r.ids[i - 1] << " -- " << r.ids[i];
    }
    EXPECT_EQ(r.length, g.length_along(r.ids));
    EXPECT_EQ(r.length, reference);
  }
}

void check_nearest(const Graph& g, const Records& rg, std::mt19937& rng, Scale scale, int queries) {
  const uint32_t n = static_cast<uint32_t>(rg.points.size());
  for (int q = 0; q < queries; ++q) {
    // Some queries sit exactly on a vertex, where several edges tie.
    Point p = random_point(rng, scale);
    if (n > 0 && q % 4 == 0) p = rg.points[std::uniform_int_distribution<uint32_t>(0, n - 1)(rng)];
    SCOPED_TRACE(testing::Message() << "nearest to " << p.x << ", " << p.y << ", " << p.z);
    EXPECT_EQ(g.nearest(p), brute_force_nearest(rg, p));
  }
}

void add_to(Graph& g, Records& rg, const Records& all, std::size_t points, std::size_t edges) {
  for (std::size_t i = rg.points.size(); i < points; ++i) {
    g.vertex(all.points[i]);
    rg.points.push_back(all.points[i]);
  }
  for (std::size_t i = rg.edges.size(); i < edges; ++i) {
    g.edge(all.edges[i].source, all.edges[i].target);
    rg.edges.push_back(all.edges[i]);
  }
}

void build(Graph& g, Records& rg) {
  g.build();
  rg.built_points = rg.points.size();
  rg.built_edges = rg.edges.size();
}

TEST(RandomGraphs, RoutesAndNearestEdgesMatchReferences) {
  const uint32_t first_seed = base_seed();
  RecordProperty("first_seed", static_cast<int>(first_seed));
  Tally tally;
  for (uint32_t seed = first_seed; seed < first_seed + kGraphs; ++seed) {
    SCOPED_TRACE(testing::Message() << "PATHGRAPH_SEED=" << seed);
    std::mt19937 rng(seed);
    const Scale scale = scale_for(seed);
    const Records all = make_records(rng, scale);
    Graph g;
    Records rg;
    add_to(g, rg, all, all.points.size(), all.edges.size());
    build(g, rg);
    check_routes(g, rg, rng, kSearchesPerGraph, tally);
    check_nearest(g, rg, rng, scale, kQueriesPerGraph);
  }
  // The generator must exercise every outcome for the comparison to mean much.
  EXPECT_GT(tally.found, 100);
  EXPECT_GT(tally.empty, 20);
  EXPECT_GT(tally.beyond, 20);
  EXPECT_GT(tally.non_finite_ends, 20);
}

// One handle through a life of adds, builds and searches: each search sees
// exactly the last build, whatever the searches before it explored; the
// nearest-edge query sees every edge added since, with the last build's
// coordinates.
TEST(RandomGraphs, RepeatedSearchesAcrossRebuildsMatchReferences) {
  const uint32_t first_seed = base_seed() + 7000;
  Tally tally;
  for (uint32_t seed = first_seed; seed < first_seed + kGraphs / 2; ++seed) {
    SCOPED_TRACE(testing::Message() << "PATHGRAPH_SEED=" << seed - 7000 << " (rebuilds)");
    std::mt19937 rng(seed);
    const Scale scale = scale_for(seed);
    const Records all = make_records(rng, scale);
    Graph g;
    Records rg;
    constexpr int kSteps = 4;
    for (int step = 1; step <= kSteps; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      add_to(g, rg, all, all.points.size() * step / kSteps, all.edges.size() * step / kSteps);
      // Every other step searches before building too: the new records
      // are not seen yet.
      if (step % 2 == 0 && rg.built_points + rg.built_edges > 0) {
        check_routes(g, rg, rng, 4, tally);
        check_nearest(g, rg, rng, scale, 3);
      }
      build(g, rg);
      check_routes(g, rg, rng, 6, tally);
      check_nearest(g, rg, rng, scale, 3);
      // The same build again changes nothing.
      if (step == kSteps) {
        build(g, rg);
        check_routes(g, rg, rng, 4, tally);
      }
    }
  }
  EXPECT_GT(tally.found, 100);
  EXPECT_GT(tally.empty, 20);
}

// A 30 x 30 grid with jittered positions scaled by 1e18: far corners lie
// about 4e19 apart, so the squared differences of the straight-line estimate
// overflow a float. Every search must still be as short as Dijkstra's.
TEST(RandomGraphs, FarScaledGridMatchesDijkstra) {
  constexpr uint32_t kSide = 30;
  constexpr int kSearches = 300;
  std::mt19937 rng(base_seed() + 30);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
  Records rg;
  Graph g;
  for (uint32_t row = 0; row < kSide; ++row)
    for (uint32_t col = 0; col < kSide; ++col)
      rg.points.push_back({1e18f * (static_cast<float>(col) + jitter(rng)),
                           1e18f * (static_cast<float>(row) + jitter(rng)), 1e17f * jitter(rng)});
  for (uint32_t row = 0; row < kSide; ++row)
    for (uint32_t col = 0; col < kSide; ++col) {
      const uint32_t id = row * kSide + col;
      if (col + 1 < kSide) rg.edges.push_back({id, id + 1});
      if (row + 1 < kSide) rg.edges.push_back({id, id + kSide});
    }
  for (const Point& p : rg.points) g.vertex(p);
  for (const Edge& e : rg.edges) g.edge(e.source, e.target);
  build(g, rg);
  std::uniform_int_distribution<uint32_t> id(0, kSide * kSide - 1);
  int longer = 0;
  for (int s = 0; s < kSearches; ++s) {
    const uint32_t start = id(rng), goal = id(rng);
    const auto r = g.route(start, goal);
    const float reference = reference_distances(rg, start)[goal];
    ASSERT_GT(r.count, 0) << start << " -> " << goal;
    EXPECT_EQ(r.ids.front(), start);
    EXPECT_EQ(r.ids.back(), goal);
    EXPECT_EQ(r.length, g.length_along(r.ids));
    if (r.length != reference) {
      ++longer;
      ADD_FAILURE() << start << " -> " << goal << ": " << r.length << " instead of " << reference;
    }
  }
  EXPECT_EQ(longer, 0);
}

}  // namespace
