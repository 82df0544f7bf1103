// Differential test on seeded random 3-D graphs with disconnected parts,
// parallel edges, self-loops, coinciding vertices and edges naming missing
// vertices: every route is a walk along existing edges whose float length
// matches both its own edges and a Dijkstra reference, and every nearest
// edge matches a brute-force scan. PATHGRAPH_SEED=<n> replays from seed n.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "pathgraph_test_support.h"

using pathgraph_test::Graph;
using pathgraph_test::Point;

namespace {

constexpr uint32_t kGraphs = 300;
constexpr uint32_t kDefaultSeed = 1;
constexpr uint32_t kMaxVertices = 40;
constexpr int kSearchesPerGraph = 12;
constexpr int kQueriesPerGraph = 8;

struct Edge {
    uint32_t source, target;
};

// A vertex id is an index into points. The order of edges matters too: it is the order they are
// added to the store, and it decides which edge wins a tie in the nearest-edge scan.
struct RandomGraph {
    std::vector<Point> points;
    std::vector<Edge> edges;
};

// Everything is drawn from the one generator in a fixed sequence, so adding, removing or
// reordering a draw changes what each seed produces, including the searches and queries drawn
// afterwards.
RandomGraph make_graph(std::mt19937& rng) {
    RandomGraph rg;
    const uint32_t n = std::uniform_int_distribution<uint32_t>(0, kMaxVertices)(rng);
    const uint32_t parts = std::uniform_int_distribution<uint32_t>(1, 3)(rng);
    std::uniform_real_distribution<float> coord(-100.0f, 100.0f);
    std::uniform_real_distribution<float> chance(0.0f, 1.0f);
    // Usable edges join vertices of a single part only, so vertices in different parts have no
    // route between them. A part can stay empty.
    std::vector<std::vector<uint32_t>> members(parts);
    for (uint32_t id = 0; id < n; ++id) {
        if (id > 0 && chance(rng) < 0.05f) {
            rg.points.push_back(rg.points[id - 1]);  // same position as the previous vertex
        } else {
            rg.points.push_back({coord(rng), coord(rng), coord(rng) * 0.1f});
        }
        members[std::uniform_int_distribution<uint32_t>(0, parts - 1)(rng)].push_back(id);
    }
    // An empty graph still gets three records, all naming missing vertices; otherwise the count
    // runs from 0 to 3n.
    const uint32_t m = n == 0 ? 3 : std::uniform_int_distribution<uint32_t>(0, 3 * n)(rng);
    for (uint32_t i = 0; i < m; ++i) {
        // One draw picks the kind of record: below 0.03 a missing vertex, up to 0.08 an exact
        // repeat, up to 0.13 a reversed repeat, up to 0.18 a self-loop, and above that a random
        // pair from one part. While there is nothing to repeat, the repeat range falls through to
        // the self-loop.
        const float kind = chance(rng);
        if (n == 0 || kind < 0.03f) {
            // The missing id lies in n..n+3. With n = 40, a draw of 42 is paired with vertex 42 %
            // 40 = 2, so only one end is missing.
            const uint32_t missing = n + std::uniform_int_distribution<uint32_t>(0, 3)(rng);
            rg.edges.push_back({missing, n == 0 ? 0 : missing % n});
        } else if (!rg.edges.empty() && kind < 0.13f) {
            const Edge again = rg.edges[std::uniform_int_distribution<std::size_t>(0, rg.edges.size() - 1)(rng)];
            rg.edges.push_back(kind < 0.08f ? again : Edge{again.target, again.source});
        } else {
            const auto& part = members[std::uniform_int_distribution<uint32_t>(0, parts - 1)(rng)];
            // Without this skip, size() - 1 would wrap around for an empty part. The graph then
            // ends up with fewer than m edges.
            if (part.empty()) continue;
            std::uniform_int_distribution<std::size_t> pick(0, part.size() - 1);
            const uint32_t u = part[pick(rng)];
            rg.edges.push_back({u, kind < 0.18f ? u : part[pick(rng)]});
        }
    }
    return rg;
}

bool usable(const RandomGraph& rg, const Edge& e) {
    return e.source < rg.points.size() && e.target < rg.points.size();
}

// Shortest float distances from start by Dijkstra over the usable edges.
std::vector<float> reference_distances(const RandomGraph& rg, uint32_t start) {
    // The module's own graph type: its template instances in the object are
    // local, so these must link beside them without a clash.
    typedef boost::adjacency_list<boost::listS, boost::vecS, boost::undirectedS, boost::no_property,
                                  boost::property<boost::edge_weight_t, float, boost::no_property>,
                                  boost::no_property, boost::listS>
        Reference;
    Reference ref(rg.points.size());
    for (const Edge& e : rg.edges) {
        if (usable(rg, e)) {
            boost::add_edge(e.source, e.target,
                            pathgraph_test::edge_length(rg.points[e.source], rg.points[e.target]), ref);
        }
    }
    // Dijkstra fills this itself and leaves the largest float at vertices it cannot reach, which
    // the caller tests for. The start must be an existing vertex.
    std::vector<float> distances(rg.points.size());
    boost::dijkstra_shortest_paths(ref, start, boost::distance_map(distances.data()));
    return distances;
}

// First usable record with the strictly smallest squared distance.
std::pair<uint32_t, uint32_t> brute_force_nearest(const RandomGraph& rg, const Point& p) {
    // This pair is also the answer when no edge is usable, so the store is expected to report 0, 0
    // then.
    std::pair<uint32_t, uint32_t> best(0, 0);
    bool found = false;
    float best_distance = 0.0f;
    const IvVector3 query(p.x, p.y, p.z);
    for (const Edge& e : rg.edges) {
        if (!usable(rg, e)) continue;
        const Point& a = rg.points[e.source];
        const Point& b = rg.points[e.target];
        float t;
        const float d = DistanceSquared(IvLineSegment3(IvVector3(a.x, a.y, a.z), IvVector3(b.x, b.y, b.z)), query, t);
        // The strict comparison keeps the earlier record on a tie, such as between parallel edges
        // or edges meeting at the queried vertex.
        if (!found || d < best_distance) {
            best = {e.source, e.target};
            best_distance = d;
            found = true;
        }
    }
    return best;
}

// Text that does not begin with a number gives seed 0, since strtoul returns 0 for it.
uint32_t base_seed() {
    const char* text = std::getenv("PATHGRAPH_SEED");
    return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

TEST(RandomGraphs, RoutesAndNearestEdgesMatchReferences) {
    const uint32_t first_seed = base_seed();
    RecordProperty("first_seed", static_cast<int>(first_seed));
    int routes_found = 0, routes_empty = 0;
    for (uint32_t seed = first_seed; seed < first_seed + kGraphs; ++seed) {
        SCOPED_TRACE(testing::Message() << "PATHGRAPH_SEED=" << seed);
        // A fresh generator per seed makes each graph independent of those before it, so replaying
        // from a reported seed meets the failing graph first.
        std::mt19937 rng(seed);
        const RandomGraph rg = make_graph(rng);
        const uint32_t n = static_cast<uint32_t>(rg.points.size());

        Graph g;
        for (const Point& p : rg.points) g.vertex(p);
        // Unusable edges are passed on as well, so the store has to leave them out itself.
        for (const Edge& e : rg.edges) g.edge(e.source, e.target);
        g.build();

        // Edges are undirected, so both orders are entered and a route may cross an edge either
        // way.
        std::set<std::pair<uint32_t, uint32_t>> adjacent;
        for (const Edge& e : rg.edges) {
            if (usable(rg, e)) {
                adjacent.insert({e.source, e.target});
                adjacent.insert({e.target, e.source});
            }
        }

        // The range reaches two ids past the last vertex, so some searches name a missing start or
        // goal; with n = 0 every id is missing.
        std::uniform_int_distribution<uint32_t> any_id(0, n + 1);
        for (int s = 0; s < kSearchesPerGraph; ++s) {
            const uint32_t start = any_id(rng), goal = any_id(rng);
            SCOPED_TRACE(testing::Message() << "route " << start << " -> " << goal << " of " << n);
            const auto r = g.route(start, goal);
            ASSERT_EQ(r.count, static_cast<int32_t>(r.ids.size()));
            if (start >= n || goal >= n) {
                EXPECT_EQ(r.count, 0);
                continue;
            }
            const float reference = reference_distances(rg, start)[goal];
            if (reference == std::numeric_limits<float>::max()) {
                EXPECT_EQ(r.count, 0);
                ++routes_empty;
                continue;
            }
            ASSERT_GT(r.count, 0);
            ++routes_found;
            EXPECT_EQ(r.ids.front(), start);
            EXPECT_EQ(r.ids.back(), goal);
            for (std::size_t i = 1; i < r.ids.size(); ++i) {
                EXPECT_TRUE(adjacent.count({r.ids[i - 1], r.ids[i]}))
                    << "no edge " << r.ids[i - 1] << " -- " << r.ids[i];
            }
            // Both comparisons are exact: the reported length must equal the float sum along its
            // own ids and the reference distance. For start == goal the route is one id, the loop
            // above checks nothing, and the length is 0.
            EXPECT_EQ(r.length, g.length_along(r.ids));
            EXPECT_EQ(r.length, reference);
        }

        // Wider than the vertices' own range of 100, so some queries fall outside the whole graph.
        std::uniform_real_distribution<float> coord(-120.0f, 120.0f);
        for (int q = 0; q < kQueriesPerGraph; ++q) {
            // Some queries sit exactly on a vertex, where several edges tie.
            Point p{coord(rng), coord(rng), coord(rng) * 0.1f};
            // Queries 0 and 4 of the eight take a vertex position; the modulo folds the two ids
            // past the end back to existing ones.
            if (n > 0 && q % 4 == 0) p = rg.points[any_id(rng) % n];
            SCOPED_TRACE(testing::Message() << "nearest to " << p.x << ", " << p.y << ", " << p.z);
            EXPECT_EQ(g.nearest(p), brute_force_nearest(rg, p));
        }
    }
    // The generator must exercise both outcomes for the comparison to mean much.
    EXPECT_GT(routes_found, 100);
    // Counts only pairs of existing vertices without a path; searches that name a missing id are
    // left out of both totals.
    EXPECT_GT(routes_empty, 20);
}

}  // namespace
