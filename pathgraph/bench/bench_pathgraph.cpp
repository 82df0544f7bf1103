// Benchmarks of the pathgraph exports on square grids with slight z jitter
// (4-neighbour, 10,000 to 1,000,000 vertices), each against a baseline on
// the same data: A* searches against boost::astar_search run directly on the
// very graph and coordinate table of the export's handle, with its two
// arrays either made once or made and zero-filled per call as a search that
// owns no memory between calls must; the nearest-edge query against a scan
// of a flat segment array; the build in ns per edge with the memory a built
// handle keeps. Random-pair and far-corner searches run both sides pair by
// pair in one benchmark, the side that goes first alternating, each search
// timed on the thread's CPU clock. Then routes against the plain CSR A* of
// baselines.h on grids and random geometric graphs of 100,000 to 4,000,000
// vertices (the largest run alone at the end), and the nearest edge at
// 1,998,000 edges against the uniform grid of baselines.h. Prints the
// ratios after the runs, each with its target; a missed target prints
// MISSED and the program exits 1.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include "baselines.h"
#include "built_graph.h"
#include "iv/IvLineSegment3.h"
#include "pathgraph.h"

namespace {

constexpr uint32_t kCornerSide = 500;            // the far-corner and build grid
constexpr uint32_t kSides[] = {100, 316, 1000};  // 10,000, 99,856 and 1,000,000 vertices
constexpr float kSpacing = 1.0f;
constexpr float kJitter = 0.05f;
constexpr int kPairs = 64;
constexpr int kQueries = 64;
// The graph, the coordinate table and the edge tree took 280 bytes per
// vertex of the 500 x 500 grid; the route search's copy (16-byte vertex
// records and slots, 8 bytes per out-edge, less the 20 bytes of the slots
// it replaces) and the nearest-edge grid add about 64.
constexpr double kMaxBytesPerVertex = 350.0;
constexpr double kNeighbourSpeedup = 100.0;

typedef std::pair<uint32_t, uint32_t> Pair;
typedef std::vector<Pair> Pairs;

// One grid as records in a built handle, with the search pairs and query
// positions used on it.
struct Grid {
  uint32_t side, vertices;
  std::vector<location> points;
  Pairs edges;
  void* handle = nullptr;
  Pairs random_pairs, neighbour_pairs;
  std::vector<location> queries;

  explicit Grid(uint32_t side_) : side(side_), vertices(side_ * side_) {
    std::mt19937 rng(side);
    std::uniform_real_distribution<float> jitter(-kJitter, kJitter);
    for (uint32_t row = 0; row < side; ++row)
      for (uint32_t col = 0; col < side; ++col)
        points.push_back({kSpacing * col, kSpacing * row, jitter(rng)});
    for (uint32_t row = 0; row < side; ++row)
      for (uint32_t col = 0; col < side; ++col) {
        const uint32_t id = row * side + col;
        if (col + 1 < side) edges.push_back({id, id + 1});
        if (row + 1 < side) edges.push_back({id, id + side});
      }
    handle = GRAPH_new();
    for (const location& p : points) GRAPH_add_vertex(handle, p.x, p.y, p.z);
    for (const auto& e : edges) GRAPH_add_edge(handle, e.first, e.second);
    GRAPH_build(handle);

    std::uniform_int_distribution<uint32_t> id(0, vertices - 1);
    std::uniform_int_distribution<std::size_t> edge(0, edges.size() - 1);
    for (int i = 0; i < kPairs; ++i) {
      random_pairs.push_back({id(rng), id(rng)});
      const auto& e = edges[edge(rng)];
      neighbour_pairs.push_back(i % 2 ? e : std::make_pair(e.second, e.first));
    }
    std::uniform_real_distribution<float> coord(0.0f, kSpacing * (side - 1));
    for (int i = 0; i < kQueries; ++i) queries.push_back({coord(rng), coord(rng), jitter(rng)});
  }
  ~Grid() { GRAPH_delete(handle); }
};

std::map<uint32_t, std::unique_ptr<Grid>>& grids() {
  static std::map<uint32_t, std::unique_ptr<Grid>> all;
  return all;
}
Grid& grid(uint32_t side) {
  std::unique_ptr<Grid>& g = grids()[side];
  if (!g) g.reset(new Grid(side));
  return *g;
}

/* --- Direct A* baseline ------------------------------------------------------ */

class heuristic : public boost::astar_heuristic<graph_t, float> {
 public:
  heuristic(const location* table, uint32_t goal) : table_(table), goal_(goal) {}
  float operator()(std::size_t v) const {
    const float dx = table_[goal_].x - table_[v].x, dy = table_[goal_].y - table_[v].y,
                dz = table_[goal_].z - table_[v].z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  }

 private:
  const location* table_;
  uint32_t goal_;
};

struct reached {};

class goal_visitor : public boost::default_astar_visitor {
 public:
  explicit goal_visitor(std::size_t goal) : goal_(goal) {}
  void examine_vertex(std::size_t u, const graph_t&) {
    if (u == goal_) throw reached();
  }

 private:
  std::size_t goal_;
};

// The search alone, on the handle's own graph and table (looked up per call,
// as a build replaces them) and the given maps, with the route length read
// back. G is a Grid or a Net.
template <class G>
float direct_astar(const G& g, uint32_t start, uint32_t goal, std::vector<uint32_t>& pred,
                   std::vector<float>& dist) {
  const pathgraph_internal::built_graph built = pathgraph_internal::built_graph_of(g.handle);
  try {
    boost::astar_search(
        *built.graph, start, heuristic(built.locations, goal),
        boost::predecessor_map(pred.data()).distance_map(dist.data()).visitor(goal_visitor(goal)));
  } catch (const reached&) {
    return dist[goal];
  }
  return -1.0f;
}

// The same with the two arrays made and zero-filled for the call.
float direct_astar_fresh(const Grid& g, uint32_t start, uint32_t goal) {
  std::vector<uint32_t> pred(g.vertices);
  std::vector<float> dist(g.vertices);
  return direct_astar(g, start, goal, pred, dist);
}

float exported_astar(const Grid& g, uint32_t start, uint32_t goal) {
  uint32_t* route = nullptr;
  int32_t count = 0;
  float route_length = 0.0f;
  GRAPH_do_astar(g.handle, start, goal, &route, &count, &route_length);
  std::free(route);
  return route_length;
}

// Whether the export returns, for every pair, the route and length the
// direct search finds.
template <class G>
bool same_routes(const G& g, const Pairs& pairs) {
  std::vector<uint32_t> pred(g.vertices);
  std::vector<float> dist(g.vertices);
  for (const auto& p : pairs) {
    const float expected_length = direct_astar(g, p.first, p.second, pred, dist);
    std::vector<uint32_t> expected;
    for (uint32_t v = p.second;; v = pred[v]) {
      expected.insert(expected.begin(), v);
      if (pred[v] == v) break;
    }
    uint32_t* route = nullptr;
    int32_t count = 0;
    float route_length = 0.0f;
    GRAPH_do_astar(g.handle, p.first, p.second, &route, &count, &route_length);
    const bool same =
        std::vector<uint32_t>(route, route + count) == expected && route_length == expected_length;
    std::free(route);
    if (!same) return false;
  }
  return true;
}

const Pairs& corner_pair() {
  static const Pairs corners = {{0, kCornerSide * kCornerSide - 1}};
  return corners;
}

// Runs search over the pairs in turn; the side comes from the benchmark's argument.
template <class Search>
void run_pairs(benchmark::State& state, const Pairs& (*which)(const Grid&), Search search) {
  const Grid& g = grid(static_cast<uint32_t>(state.range(0)));
  const Pairs& pairs = which(g);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(search(g, p.first, p.second));
  }
  state.counters["vertices"] = g.vertices;
}

const Pairs& neighbours(const Grid& g) { return g.neighbour_pairs; }
const Pairs& randoms(const Grid& g) { return g.random_pairs; }
const Pairs& corners(const Grid&) { return corner_pair(); }

float direct_reused(const Grid& g, uint32_t start, uint32_t goal) {
  static std::vector<uint32_t> pred;
  static std::vector<float> dist;
  pred.resize(g.vertices);
  dist.resize(g.vertices);
  return direct_astar(g, start, goal, pred, dist);
}

double thread_cpu_ns() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

// Runs the export and base on the same pair, pair after pair, the one that
// goes first alternating from one iteration to the next so that neither
// always finds the graph warmed by the other. Each search is timed on the
// thread's CPU clock; the counters export_us and base_us are the mean CPU
// time of one search of each side.
template <class Base>
void run_interleaved(benchmark::State& state, const Pairs& (*which)(const Grid&), Base base) {
  const Grid& g = grid(static_cast<uint32_t>(state.range(0)));
  const Pairs& pairs = which(g);
  double export_ns = 0.0, base_ns = 0.0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = pairs[i % pairs.size()];
    for (int turn = 0; turn < 2; ++turn) {
      const bool export_turn = (turn == 0) == (i % 2 == 0);
      const double before = thread_cpu_ns();
      benchmark::DoNotOptimize(export_turn ? exported_astar(g, p.first, p.second)
                                           : base(g, p.first, p.second));
      (export_turn ? export_ns : base_ns) += thread_cpu_ns() - before;
    }
    ++i;
  }
  state.counters["export_us"] = export_ns / 1e3 / static_cast<double>(i);
  state.counters["base_us"] = base_ns / 1e3 / static_cast<double>(i);
  state.counters["vertices"] = g.vertices;
}

void BM_random_direct(benchmark::State& state) { run_pairs(state, randoms, direct_reused); }

void BM_neighbour_export(benchmark::State& state) { run_pairs(state, neighbours, exported_astar); }
void BM_neighbour_per_call_arrays(benchmark::State& state) {
  run_pairs(state, neighbours, direct_astar_fresh);
}
void BM_random_export_vs_per_call_arrays(benchmark::State& state) {
  run_interleaved(state, randoms, direct_astar_fresh);
}
void BM_corners_export_vs_direct(benchmark::State& state) {
  run_interleaved(state, corners, direct_reused);
}

/* --- Nearest edge ------------------------------------------------------------ */

struct segment_record {
  IvVector3 a, b;
  uint32_t source, target;
};

void BM_nearest_export(benchmark::State& state) {
  const Grid& g = grid(static_cast<uint32_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const location& q = g.queries[i++ % kQueries];
    const float position[3] = {q.x, q.y, q.z};
    uint32_t source, target;
    GRAPH_getNearestEdge(g.handle, position, &source, &target);
    benchmark::DoNotOptimize(source);
    benchmark::DoNotOptimize(target);
  }
  state.counters["edges"] = static_cast<double>(g.edges.size());
}

const segment_record* flat_scan(const std::vector<segment_record>& flat, const location& q) {
  const IvVector3 query(q.x, q.y, q.z);
  const segment_record* best = nullptr;
  float best_distance = 0.0f;
  for (const segment_record& s : flat) {
    float t;
    const float d = DistanceSquared(IvLineSegment3(s.a, s.b), query, t);
    if (!best || d < best_distance) {
      best = &s;
      best_distance = d;
    }
  }
  return best;
}

std::vector<segment_record> flat_segments(const Grid& g) {
  std::vector<segment_record> flat;
  for (const auto& e : g.edges) {
    const location& a = g.points[e.first];
    const location& b = g.points[e.second];
    flat.push_back({IvVector3(a.x, a.y, a.z), IvVector3(b.x, b.y, b.z), e.first, e.second});
  }
  return flat;
}

void BM_nearest_flat_scan(benchmark::State& state) {
  const Grid& g = grid(static_cast<uint32_t>(state.range(0)));
  const std::vector<segment_record> flat = flat_segments(g);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(flat_scan(flat, g.queries[i++ % kQueries]));
  state.counters["edges"] = static_cast<double>(g.edges.size());
}

// Whether the export names the edge the flat scan finds for every query.
bool same_nearest(const Grid& g) {
  const std::vector<segment_record> flat = flat_segments(g);
  for (const location& q : g.queries) {
    const segment_record* best = flat_scan(flat, q);
    const float position[3] = {q.x, q.y, q.z};
    uint32_t source, target;
    GRAPH_getNearestEdge(g.handle, position, &source, &target);
    if (source != best->source || target != best->target) return false;
  }
  return true;
}

/* --- Build ------------------------------------------------------------------- */

std::size_t bytes_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double built_bytes_per_vertex = 0.0;

void BM_build(benchmark::State& state) {
  Grid& g = grid(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) GRAPH_build(g.handle);
  // Shown as time per edge (for example "110ns").
  state.counters["per_edge"] = benchmark::Counter(
      static_cast<double>(g.edges.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

  // What a built handle holds beyond its records: a fresh handle with the
  // same records, measured before and after its first build and search.
  void* fresh = GRAPH_new();
  for (const location& p : g.points) GRAPH_add_vertex(fresh, p.x, p.y, p.z);
  for (const auto& e : g.edges) GRAPH_add_edge(fresh, e.first, e.second);
  const std::size_t records = bytes_in_use();
  GRAPH_build(fresh);
  uint32_t* route = nullptr;
  int32_t count = 0;
  float route_length = 0.0f;
  GRAPH_do_astar(fresh, 0, g.vertices - 1, &route, &count, &route_length);
  std::free(route);
  const std::size_t built = bytes_in_use();
  GRAPH_delete(fresh);
  state.counters["built_MiB"] = static_cast<double>(built - records) / (1024.0 * 1024.0);
  built_bytes_per_vertex = static_cast<double>(built - records) / g.vertices;
  state.counters["built_B_per_vertex"] = built_bytes_per_vertex;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (uint32_t side : kSides) b->Arg(side);
}

// The least time of the repetitions: on a shared machine other work only
// ever adds time, so the least is the steadiest figure of what the code costs.
double least(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

/* --- Routes against the plain CSR A* -------------------------------------------
 * Three families of graphs over jittered points with z in [0, 0.5]: 4- and
 * 8-neighbour grids, whose records come in row order, and random geometric
 * graphs (a point in each unit cell, anywhere in it, joined to every point
 * within 1.5 in x-y; records shuffled and their ends swapped at random).
 * Far queries run between opposite sides of the square; short ones between a
 * random vertex and one up to kShortReach cells away in x and y (a few
 * hundred vertices explored).
 * Both sides run the same query in turn, alternating which goes first. */

enum family { kGrid4, kGrid8, kGeometric };
const char* const kFamilyNames[] = {"grid4", "grid8", "geometric"};
enum query_kind { kFar, kShort };
constexpr int kFarPairs = 6;
constexpr int kShortPairs = 128;
constexpr int kShortReach = 30;
constexpr float kGeometricRadius = 1.5f;
constexpr double kRouteLimit = 1.2;

struct Net {
  family kind;
  uint32_t side, vertices;
  std::vector<location> points;
  Pairs edges;
  void* handle = nullptr;
  std::unique_ptr<bench_baseline::plain_astar> plain;
  Pairs far_pairs, short_pairs;
  double build_ms = 0.0, built_bytes_per_vertex = 0.0;

  Net(family kind_, uint32_t side_) : kind(kind_), side(side_), vertices(side_ * side_) {
    std::mt19937 rng(side * 3 + kind);
    const float spread = kind == kGeometric ? 0.5f : 0.25f;
    std::uniform_real_distribution<float> jitter(-spread, spread), height(0.0f, 0.5f);
    for (uint32_t row = 0; row < side; ++row)
      for (uint32_t col = 0; col < side; ++col)
        points.push_back({col + jitter(rng), row + jitter(rng), height(rng)});
    const auto at = [this](uint32_t row, uint32_t col) { return row * side + col; };
    for (uint32_t row = 0; row < side; ++row)
      for (uint32_t col = 0; col < side; ++col) {
        const uint32_t id = at(row, col);
        if (kind == kGeometric) {
          // Points of cells more than two apart are more than 1.5 apart.
          for (int dr = 0; dr <= 2; ++dr)
            for (int dc = -2; dc <= 2; ++dc) {
              if (dr == 0 && dc <= 0) continue;
              const int r = static_cast<int>(row) + dr, c = static_cast<int>(col) + dc;
              if (r >= static_cast<int>(side) || c < 0 || c >= static_cast<int>(side)) continue;
              const location &a = points[id], &b = points[at(r, c)];
              const float dx = a.x - b.x, dy = a.y - b.y;
              if (dx * dx + dy * dy < kGeometricRadius * kGeometricRadius)
                edges.push_back({id, at(r, c)});
            }
          continue;
        }
        if (col + 1 < side) edges.push_back({id, id + 1});
        if (row + 1 < side) edges.push_back({id, id + side});
        if (kind == kGrid8 && col + 1 < side && row + 1 < side) {
          edges.push_back({id, id + side + 1});
          edges.push_back({id + 1, id + side});
        }
      }
    if (kind == kGeometric) {
      std::shuffle(edges.begin(), edges.end(), rng);
      for (auto& e : edges)
        if (rng() & 1) std::swap(e.first, e.second);
    }
    handle = GRAPH_new();
    for (const location& p : points) GRAPH_add_vertex(handle, p.x, p.y, p.z);
    for (const auto& e : edges) GRAPH_add_edge(handle, e.first, e.second);
    const std::size_t records = bytes_in_use();
    const double before = thread_cpu_ns();
    GRAPH_build(handle);
    build_ms = (thread_cpu_ns() - before) / 1e6;
    built_bytes_per_vertex = static_cast<double>(bytes_in_use() - records) / vertices;
    plain.reset(new bench_baseline::plain_astar(points, edges));

    // Queries the plain search answers; an unreachable goal would time the
    // exploration of a whole component instead.
    std::uniform_int_distribution<uint32_t> any(0, side - 1), strip(0, side / 20),
        near(0, 2 * kShortReach);
    const auto reachable = [this](uint32_t a, uint32_t b) { return plain->search(a, b) >= 0; };
    far_pairs.push_back({at(0, 0), at(side - 1, side - 1)});
    far_pairs.push_back({at(side - 1, 0), at(0, side - 1)});
    while (far_pairs.size() < kFarPairs) {
      const Pair p{at(any(rng), strip(rng)), at(any(rng), side - 1 - strip(rng))};
      if (reachable(p.first, p.second)) far_pairs.push_back(p);
    }
    far_pairs.erase(std::remove_if(far_pairs.begin(), far_pairs.end(),
                                   [&](const Pair& p) { return !reachable(p.first, p.second); }),
                    far_pairs.end());
    while (short_pairs.size() < kShortPairs) {
      const uint32_t row = any(rng), col = any(rng);
      const int r = static_cast<int>(row) + static_cast<int>(near(rng)) - kShortReach;
      const int c = static_cast<int>(col) + static_cast<int>(near(rng)) - kShortReach;
      if (r < 0 || c < 0 || r >= static_cast<int>(side) || c >= static_cast<int>(side)) continue;
      const Pair p{at(row, col), at(r, c)};
      if (p.first != p.second && reachable(p.first, p.second)) short_pairs.push_back(p);
    }
  }
  ~Net() { GRAPH_delete(handle); }
};

struct NetKey {
  family kind;
  uint32_t side;
  bool operator<(const NetKey& o) const { return kind != o.kind ? kind < o.kind : side < o.side; }
};
std::map<NetKey, std::unique_ptr<Net>>& nets() {
  static std::map<NetKey, std::unique_ptr<Net>> all;
  return all;
}
Net& net(family kind, uint32_t side) {
  std::unique_ptr<Net>& n = nets()[NetKey{kind, side}];
  if (!n) n.reset(new Net(kind, side));
  return *n;
}

// Benchmark arguments: family, side, query kind.
void BM_route(benchmark::State& state) {
  Net& n = net(static_cast<family>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const Pairs& pairs = state.range(2) == kFar ? n.far_pairs : n.short_pairs;
  double export_ns = 0.0, base_ns = 0.0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = pairs[i % pairs.size()];
    for (int turn = 0; turn < 2; ++turn) {
      const bool export_turn = (turn == 0) == (i % 2 == 0);
      const double before = thread_cpu_ns();
      if (export_turn) {
        uint32_t* route = nullptr;
        int32_t count = 0;
        float route_length = 0.0f;
        GRAPH_do_astar(n.handle, p.first, p.second, &route, &count, &route_length);
        std::free(route);
        benchmark::DoNotOptimize(route_length);
      } else {
        benchmark::DoNotOptimize(n.plain->search(p.first, p.second));
      }
      (export_turn ? export_ns : base_ns) += thread_cpu_ns() - before;
    }
    ++i;
  }
  state.counters["export_us"] = export_ns / 1e3 / static_cast<double>(i);
  state.counters["base_us"] = base_ns / 1e3 / static_cast<double>(i);
  state.counters["vertices"] = n.vertices;
}

// Route goals: family, side, the 4,000,000-vertex grid running after the
// others have been released.
struct RouteGoal {
  family kind;
  uint32_t side;
  bool late;
};
constexpr RouteGoal kRouteGoals[] = {
    {kGrid4, 316, false},  {kGrid8, 316, false},      {kGeometric, 316, false},
    {kGrid4, 1000, false}, {kGeometric, 1000, false}, {kGrid4, 2000, true},
};

std::string route_name(const RouteGoal& g, int kind) {
  return "BM_route/" + std::to_string(g.kind) + "/" + std::to_string(g.side) + "/" +
         std::to_string(kind);
}

void register_routes(bool late) {
  for (const RouteGoal& g : kRouteGoals) {
    if (g.late != late) continue;
    for (int kind : {kFar, kShort}) {
      benchmark::RegisterBenchmark("BM_route", BM_route)
          ->Args({g.kind, g.side, kind})
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(kind == kFar ? 1.0 : 0.3)
          ->ComputeStatistics("min", least);
    }
  }
}

/* --- Nearest edge against a uniform x-y grid ----------------------------------- */

constexpr uint32_t kNearestSide = 1000;  // 1,998,000 edges
constexpr int kNearestQueries = 256;
constexpr double kNearestLimit = 4.0;

struct NearestCase {
  Net& n;
  bench_baseline::uniform_grid grid;
  std::vector<location> queries;
  explicit NearestCase(Net& n_) : n(n_), grid(n_.points, n_.edges, 1.0f) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-1.0f, static_cast<float>(n.side)),
        height(0.0f, 0.5f);
    for (int i = 0; i < kNearestQueries; ++i)
      queries.push_back({coord(rng), coord(rng), height(rng)});
  }
};
std::unique_ptr<NearestCase> nearest_holder;
NearestCase& nearest_case() {
  if (!nearest_holder) nearest_holder.reset(new NearestCase(net(kGrid4, kNearestSide)));
  return *nearest_holder;
}

void BM_nearest_2M_export(benchmark::State& state) {
  NearestCase& c = nearest_case();
  std::size_t i = 0;
  for (auto _ : state) {
    const location& q = c.queries[i++ % c.queries.size()];
    const float position[3] = {q.x, q.y, q.z};
    uint32_t source, target;
    GRAPH_getNearestEdge(c.n.handle, position, &source, &target);
    benchmark::DoNotOptimize(source);
  }
}
void BM_nearest_2M_uniform_grid(benchmark::State& state) {
  NearestCase& c = nearest_case();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.grid.nearest(c.queries[i++ % c.queries.size()]));
}

bool same_nearest_as_grid() {
  NearestCase& c = nearest_case();
  for (const location& q : c.queries) {
    const float position[3] = {q.x, q.y, q.z};
    uint32_t source, target;
    GRAPH_getNearestEdge(c.n.handle, position, &source, &target);
    const auto& e = c.n.edges[c.grid.nearest(q)];
    if (source != e.first || target != e.second) return false;
  }
  return true;
}

BENCHMARK(BM_nearest_2M_export)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least);
BENCHMARK(BM_nearest_2M_uniform_grid)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);

BENCHMARK(BM_neighbour_export)
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_neighbour_per_call_arrays)
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_random_export_vs_per_call_arrays)
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_random_direct)
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_corners_export_vs_direct)
    ->Arg(kCornerSide)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_nearest_export)
    ->Arg(316)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_nearest_flat_scan)
    ->Arg(316)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_build)
    ->Arg(kCornerSide)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the least time stands for the benchmark. The
    // machine is shared and every benchmark runs on one thread, so CPU
    // time is what the code costs; wall time also counts the waits for a
    // core.
    // The interleaved benchmarks give each side's time as a counter;
    // the least of each counter stands for that side.
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const bool least = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (!least && run.run_type != Run::RT_Iteration) continue;
      std::map<std::string, double>& into = least ? least_times : times;
      into[name] = run.GetAdjustedCPUTime();
      for (const char* side : {"export_us", "base_us"}) {
        const auto counter = run.counters.find(side);
        if (counter != run.counters.end()) into[name + "#" + side] = counter->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time_of(const std::string& name) const {
    const std::map<std::string, double>& source = least_times.empty() ? times : least_times;
    const auto found = source.find(name);
    return found == source.end() ? -1.0 : found->second;
  }
  std::map<std::string, double> times;
  std::map<std::string, double> least_times;
};

bool all_met = true;

void verdict(const std::string& what, double value, const char* relation, double limit, bool met) {
  std::printf("%-58s %10.3f  (target %s %g: %s)\n", what.c_str(), value, relation, limit,
              met ? "met" : "MISSED");
  all_met = all_met && met;
}

// ours / base must stay at or below limit.
void at_most(const RatioReporter& r, const std::string& what, const std::string& ours,
             const std::string& base, double limit) {
  const double a = r.time_of(ours), b = r.time_of(base);
  if (a < 0 || b < 0) return;  // filtered out
  verdict(what, a / b, "<=", limit, a / b <= limit);
}

// base / ours must reach at least limit.
void speedup_at_least(const RatioReporter& r, const std::string& what, const std::string& ours,
                      const std::string& base, double limit) {
  const double a = r.time_of(ours), b = r.time_of(base);
  if (a < 0 || b < 0) return;
  verdict(what, b / a, ">=", limit, b / a >= limit);
}

void yes(const std::string& what, bool met) {
  std::printf("%-58s %10s  (%s)\n", what.c_str(), met ? "yes" : "no", met ? "met" : "MISSED");
  all_met = all_met && met;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  register_routes(false);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf(
      "\nratios of CPU time on the same graph (least of the repetitions; random pairs and far\n"
      "corners interleaved pair by pair):\n");
  for (uint32_t side : kSides) {
    const std::string n = std::to_string(side * side), arg = "/" + std::to_string(side);
    speedup_at_least(reporter, "neighbour search, per-call arrays / export, " + n + " vertices",
                     "BM_neighbour_export" + arg, "BM_neighbour_per_call_arrays" + arg,
                     side == 1000 ? kNeighbourSpeedup : 1.0);
  }
  for (uint32_t side : kSides) {
    const std::string n = std::to_string(side * side), arg = "/" + std::to_string(side);
    const std::string both = "BM_random_export_vs_per_call_arrays" + arg;
    at_most(reporter, "random pairs, export / per-call arrays, " + n + " vertices",
            both + "#export_us", both + "#base_us", 1.0);
    // No target: the search alone with arrays made once, run on its own.
    const double ours = reporter.time_of(both + "#export_us"),
                 direct = reporter.time_of("BM_random_direct" + arg);  // both in microseconds
    if (ours > 0 && direct > 0) {
      std::printf("%-58s %10.3f  (for information)\n",
                  ("  same, export / direct A* with arrays made once, " + n).c_str(),
                  ours / direct);
    }
  }
  const std::string corner_arg = "/" + std::to_string(kCornerSide);
  at_most(reporter, "far corners 500 x 500, export / direct astar_search",
          "BM_corners_export_vs_direct" + corner_arg + "#export_us",
          "BM_corners_export_vs_direct" + corner_arg + "#base_us", 1.0);
  for (uint32_t side : {316u, 1000u}) {
    const std::string arg = "/" + std::to_string(side);
    at_most(reporter,
            "nearest edge, export / flat scan, " + std::to_string(2 * side * (side - 1)) + " edges",
            "BM_nearest_export" + arg, "BM_nearest_flat_scan" + arg, 1.0);
  }
  if (built_bytes_per_vertex > 0) {
    verdict("bytes per built vertex (500 x 500, after a search)", built_bytes_per_vertex,
            "<=", kMaxBytesPerVertex, built_bytes_per_vertex <= kMaxBytesPerVertex);
  }
  // The speed is worth nothing unless the answers are the same.
  bool routes = true, nearest = true;
  for (uint32_t side : kSides) {
    const Grid& g = grid(side);
    routes = routes && same_routes(g, g.neighbour_pairs) && same_routes(g, g.random_pairs);
  }
  routes = routes && same_routes(grid(kCornerSide), corner_pair());
  for (uint32_t side : {316u, 1000u}) nearest = nearest && same_nearest(grid(side));
  yes("routes and lengths identical to direct astar_search", routes);
  yes("nearest edges identical to the flat scan", nearest);

  std::printf("\nroutes, export / plain CSR A* (same queries, in turn):\n");
  const auto route_verdicts = [&reporter](bool late) {
    for (const RouteGoal& g : kRouteGoals) {
      if (g.late != late) continue;
      for (int kind : {kFar, kShort}) {
        const std::string name = route_name(g, kind);
        at_most(reporter,
                std::string(kFamilyNames[g.kind]) + ", " + std::to_string(g.side * g.side) +
                    " vertices, " + (kind == kFar ? "far" : "short") + " queries",
                name + "#export_us", name + "#base_us", kRouteLimit);
      }
    }
  };
  route_verdicts(false);
  bool net_routes = true;
  for (const auto& entry : nets()) {
    const Net& n = *entry.second;
    net_routes = net_routes && same_routes(n, n.short_pairs) &&
                 (n.side > 316 || same_routes(n, n.far_pairs));
  }
  if (!nets().empty()) yes("routes above identical to direct astar_search", net_routes);
  const bool nearest_ran = reporter.time_of("BM_nearest_2M_export/") >= 0;
  at_most(reporter, "nearest edge, export / uniform x-y grid, 1,998,000 edges",
          "BM_nearest_2M_export/", "BM_nearest_2M_uniform_grid/", kNearestLimit);
  if (nearest_ran) yes("nearest edges identical to the uniform grid's", same_nearest_as_grid());
  for (const auto& entry : nets()) {
    const Net& n = *entry.second;
    std::printf("%-58s %7.1f ms, %6.1f bytes per vertex  (for information)\n",
                (std::string("build, ") + kFamilyNames[n.kind] + ", " + std::to_string(n.vertices) +
                 " vertices, " + std::to_string(n.edges.size()) + " edges")
                    .c_str(),
                n.build_ms, n.built_bytes_per_vertex);
  }

  // The largest grid runs alone: everything else is released first so that
  // it fits the 32-bit address space beside its baseline.
  nearest_holder.reset();
  nets().clear();
  grids().clear();
  benchmark::ClearRegisteredBenchmarks();
  register_routes(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  route_verdicts(true);
  for (const auto& entry : nets()) {
    const Net& n = *entry.second;
    std::printf("%-58s %7.1f ms, %6.1f bytes per vertex  (for information)\n",
                (std::string("build, ") + kFamilyNames[n.kind] + ", " + std::to_string(n.vertices) +
                 " vertices")
                    .c_str(),
                n.build_ms, n.built_bytes_per_vertex);
  }
  benchmark::Shutdown();
  return all_met ? 0 : 1;
}
