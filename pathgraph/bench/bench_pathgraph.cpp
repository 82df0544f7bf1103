// Benchmarks of the pathgraph exports on a 500 x 500 grid with slight z
// jitter, each against a baseline on the same data: A* searches against a
// direct boost::astar_search, the nearest-edge query against a scan of a
// flat segment array; the build in ns per edge with the memory it keeps.
// Prints the ratios after the runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include "iv/IvLineSegment3.h"
#include "pathgraph.h"

namespace {

constexpr uint32_t kSide = 500;
constexpr uint32_t kVertices = kSide * kSide;
constexpr float kSpacing = 1.0f;
constexpr float kJitter = 0.05f;
constexpr int kPairs = 64;
constexpr int kQueries = 64;

struct location {
    float x, y, z;
};

typedef boost::adjacency_list<boost::listS, boost::vecS, boost::undirectedS, boost::no_property,
                              boost::property<boost::edge_weight_t, float, boost::no_property>,
                              boost::no_property, boost::listS>
    graph_t;

float length(const location& a, const location& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The grid, once as records in a handle and once as a baseline graph made
// the same way (same edge order, same weights).
struct Grid {
    std::vector<location> points;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    void* handle = nullptr;
    graph_t direct;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::vector<location> queries;

    Grid() : direct(kVertices) {
        std::mt19937 rng(500);
        std::uniform_real_distribution<float> jitter(-kJitter, kJitter);
        for (uint32_t row = 0; row < kSide; ++row)
            for (uint32_t col = 0; col < kSide; ++col)
                points.push_back({kSpacing * col, kSpacing * row, jitter(rng)});
        for (uint32_t row = 0; row < kSide; ++row)
            for (uint32_t col = 0; col < kSide; ++col) {
                const uint32_t id = row * kSide + col;
                if (col + 1 < kSide) edges.push_back({id, id + 1});
                if (row + 1 < kSide) edges.push_back({id, id + kSide});
            }
        handle = GRAPH_new();
        for (const location& p : points) GRAPH_add_vertex(handle, p.x, p.y, p.z);
        for (const auto& e : edges) GRAPH_add_edge(handle, e.first, e.second);
        GRAPH_build(handle);
        for (const auto& e : edges)
            boost::add_edge(e.first, e.second, length(points[e.first], points[e.second]), direct);

        std::uniform_int_distribution<uint32_t> id(0, kVertices - 1);
        for (int i = 0; i < kPairs; ++i) pairs.push_back({id(rng), id(rng)});
        std::uniform_real_distribution<float> coord(0.0f, kSpacing * (kSide - 1));
        for (int i = 0; i < kQueries; ++i) queries.push_back({coord(rng), coord(rng), jitter(rng)});
    }
};

Grid& grid() {
    static Grid instance;
    return instance;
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

// The search alone, on maps made once, with the route length read back.
float direct_astar(uint32_t start, uint32_t goal, std::vector<uint32_t>& pred, std::vector<float>& dist) {
    Grid& g = grid();
    try {
        boost::astar_search(g.direct, start, heuristic(g.points.data(), goal),
                            boost::predecessor_map(pred.data()).distance_map(dist.data()).visitor(goal_visitor(goal)));
    } catch (const reached&) {
        return dist[goal];
    }
    return -1.0f;
}

float exported_astar(uint32_t start, uint32_t goal) {
    uint32_t* route = nullptr;
    int32_t count = 0;
    float route_length = 0.0f;
    GRAPH_do_astar(grid().handle, start, goal, &route, &count, &route_length);
    std::free(route);
    return route_length;
}

void BM_astar_corners_export(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(exported_astar(0, kVertices - 1));
}
void BM_astar_corners_direct(benchmark::State& state) {
    std::vector<uint32_t> pred(kVertices);
    std::vector<float> dist(kVertices);
    for (auto _ : state) benchmark::DoNotOptimize(direct_astar(0, kVertices - 1, pred, dist));
}
// The same search with the two arrays made and zero-filled per call, as the
// export must: what is left between this and the export is the export's own.
void BM_astar_corners_direct_fresh(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<uint32_t> pred(kVertices);
        std::vector<float> dist(kVertices);
        benchmark::DoNotOptimize(direct_astar(0, kVertices - 1, pred, dist));
    }
}
void BM_astar_random_export(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = grid().pairs[i++ % kPairs];
        benchmark::DoNotOptimize(exported_astar(p.first, p.second));
    }
}
void BM_astar_random_direct(benchmark::State& state) {
    std::vector<uint32_t> pred(kVertices);
    std::vector<float> dist(kVertices);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = grid().pairs[i++ % kPairs];
        benchmark::DoNotOptimize(direct_astar(p.first, p.second, pred, dist));
    }
}
void BM_astar_random_direct_fresh(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = grid().pairs[i++ % kPairs];
        std::vector<uint32_t> pred(kVertices);
        std::vector<float> dist(kVertices);
        benchmark::DoNotOptimize(direct_astar(p.first, p.second, pred, dist));
    }
}

/* --- Nearest edge ------------------------------------------------------------ */

struct segment_record {
    IvVector3 a, b;
    uint32_t source, target;
};

void BM_nearest_export(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const location& q = grid().queries[i++ % kQueries];
        const float position[3] = {q.x, q.y, q.z};
        uint32_t source, target;
        GRAPH_getNearestEdge(grid().handle, position, &source, &target);
        benchmark::DoNotOptimize(source);
        benchmark::DoNotOptimize(target);
    }
}
void BM_nearest_flat_scan(benchmark::State& state) {
    Grid& g = grid();
    std::vector<segment_record> flat;
    for (const auto& e : g.edges) {
        const location& a = g.points[e.first];
        const location& b = g.points[e.second];
        flat.push_back({IvVector3(a.x, a.y, a.z), IvVector3(b.x, b.y, b.z), e.first, e.second});
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const location& q = g.queries[i++ % kQueries];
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
        benchmark::DoNotOptimize(best);
    }
}

/* --- Build ------------------------------------------------------------------- */

std::size_t bytes_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_build(benchmark::State& state) {
    Grid& g = grid();
    for (auto _ : state) GRAPH_build(g.handle);
    // Shown as time per edge (for example "110ns").
    state.counters["per_edge"] = benchmark::Counter(
        static_cast<double>(g.edges.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

    // What a built handle holds beyond its records: a fresh handle with the
    // same records, measured before and after its first build.
    void* fresh = GRAPH_new();
    for (const location& p : g.points) GRAPH_add_vertex(fresh, p.x, p.y, p.z);
    for (const auto& e : g.edges) GRAPH_add_edge(fresh, e.first, e.second);
    const std::size_t records = bytes_in_use();
    GRAPH_build(fresh);
    const std::size_t built = bytes_in_use();
    GRAPH_delete(fresh);
    state.counters["built_MiB"] = static_cast<double>(built - records) / (1024.0 * 1024.0);
    state.counters["built_B_per_vertex"] = static_cast<double>(built - records) / kVertices;
}

BENCHMARK(BM_astar_corners_export)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_astar_corners_direct)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_astar_corners_direct_fresh)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_astar_random_export)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_astar_random_direct)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_astar_random_direct_fresh)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_nearest_export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nearest_flat_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; the machine
        // is shared, so single runs wander.
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                times[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void ratio(const char* what, const std::string& ours, const std::string& base, double limit) const {
        const std::map<std::string, double>& source = medians.empty() ? times : medians;
        const auto a = source.find(ours), b = source.find(base);
        if (a == source.end() || b == source.end()) return;
        const double r = a->second / b->second;
        std::printf("%-44s %6.3f  (target <= %.2f: %s)\n", what, r, limit, r <= limit ? "met" : "MISSED");
    }
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("grid %u x %u: %u vertices, %zu edges\n", kSide, kSide, kVertices, grid().edges.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios, exported call / baseline on the same graph (medians when repeated):\n");
    reporter.ratio("GRAPH_do_astar far corners / direct A*", "BM_astar_corners_export", "BM_astar_corners_direct", 1.15);
    reporter.ratio("GRAPH_do_astar random pairs / direct A*", "BM_astar_random_export", "BM_astar_random_direct", 1.15);
    reporter.ratio("  same, direct A* with per-call arrays (corners)", "BM_astar_corners_export",
                   "BM_astar_corners_direct_fresh", 1.15);
    reporter.ratio("  same, direct A* with per-call arrays (random)", "BM_astar_random_export",
                   "BM_astar_random_direct_fresh", 1.15);
    reporter.ratio("GRAPH_getNearestEdge / flat-array scan", "BM_nearest_export", "BM_nearest_flat_scan", 2.0);
    GRAPH_delete(grid().handle);
    benchmark::Shutdown();
    return 0;
}
