// Fuzz target: the input is a program of path-finding calls on one handle
// (vertices with any float bit patterns, edges with ids in and out of range,
// repeated edges and self-loops, builds, route searches, nearest-edge and
// nearest-point queries, in any order, on a fresh handle when asked). Every
// answer is checked against references that follow the module's rules:
//   - an edge's weight is its straight-line length, computed in float and,
//     where the float computation overflows, in double and rounded; an edge
//     naming an id outside the build, or of weight that is not finite, is
//     no way through;
//   - a route runs from start to goal along such edges and is as short as
//     Dijkstra's over them, with the length the sum of its weights; with no
//     such route (or ids outside the last build, or no build) the count and
//     the length are 0;
//   - the nearest edge is the first record, in the order added, with the
//     strictly smallest squared distance from the segment kit, among the
//     records whose ids lie inside the last build and whose ends both lie at
//     finite positions; a distance that is not a number never wins; a query
//     position that is not finite, or no candidate at all, gives (0, 0);
//   - the segment kit's answers agree with a double-precision computation
//     wherever the coordinates are moderate.
//
// Input: operations of one code byte and operands (see read_point and
// read_id for how coordinates and ids are encoded).
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "iv/IvLineSegment3.h"
#include "iv/IvVector3.h"
#include "pathgraph.h"

namespace {

constexpr size_t kMaxVertices = 64;
constexpr size_t kMaxEdges = 256;
constexpr int kMaxOperations = 600;
// Below this optimum, sums and estimates cannot overflow a float, so the
// search must find a shortest route; above it any finite route will do.
constexpr double kExactBelow = 1e37;
constexpr double kRouteTolerance = 1e-4;
constexpr double kSumTolerance = 1e-5;
constexpr float kModerate = 1e6f;

struct Point {
  float x, y, z;
};

struct Edge {
  uint32_t source, target;
};

// A point in one of four scales the input chooses: small integers, any bit
// pattern, integers times 1e18 (squared differences overflow a float) and
// integers times 1e-20 (squares underflow).
Point read_point(fuzz::Reader &in) {
  const uint8_t mode = in.u8() & 3;
  if (mode == 1) {
    const float x = in.f32(), y = in.f32();
    return Point{x, y, in.f32()};
  }
  const float scale = mode == 0 ? 1.0f : (mode == 2 ? 1e18f : 1e-20f);
  const float x = static_cast<int8_t>(in.u8()) * scale, y = static_cast<int8_t>(in.u8()) * scale;
  return Point{x, y, static_cast<int8_t>(in.u8()) * scale};
}

// Ids below 0xFF00 as they are; the rest name ids near the top of the range.
uint32_t read_id(fuzz::Reader &in) {
  const uint16_t v = in.u16();
  return v < 0xFF00 ? v : (0xFFFFFF00u | (v & 0xFFu));
}

bool finite(const Point &p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

float magnitude(const Point &p) { return std::max({fabsf(p.x), fabsf(p.y), fabsf(p.z)}); }

// The weight of an edge between two points.
float weight(const Point &a, const Point &b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  const float squared = dx * dx + dy * dy + dz * dz;
  if (std::isfinite(squared)) return sqrtf(squared);
  const double ex = static_cast<double>(a.x) - b.x, ey = static_cast<double>(a.y) - b.y,
               ez = static_cast<double>(a.z) - b.z;
  return static_cast<float>(sqrt(ex * ex + ey * ey + ez * ez));
}

IvVector3 vec(const Point &p) { return IvVector3(p.x, p.y, p.z); }

struct Model {
  void *handle = nullptr;
  std::vector<Point> vertices;
  std::vector<Edge> edges;
  bool built = false;
  std::vector<Point> built_vertices;
  std::vector<Edge> built_edges;  // the usable ones: ids inside the build, finite weight

  bool joined(uint32_t a, uint32_t b) const {
    for (const Edge &e : built_edges)
      if ((e.source == a && e.target == b) || (e.source == b && e.target == a)) return true;
    return false;
  }
};

void build(Model &m) {
  GRAPH_build(m.handle);
  m.built = true;
  m.built_vertices = m.vertices;
  m.built_edges.clear();
  const uint32_t n = static_cast<uint32_t>(m.vertices.size());
  for (const Edge &e : m.edges) {
    if (e.source >= n || e.target >= n) continue;
    if (!std::isfinite(weight(m.vertices[e.source], m.vertices[e.target]))) continue;
    m.built_edges.push_back(e);
  }
}

// Shortest distances from start over the usable edges, summed in double.
std::vector<double> dijkstra(const Model &m, uint32_t start) {
  const size_t n = m.built_vertices.size();
  std::vector<std::vector<std::pair<uint32_t, double>>> adjacent(n);
  for (const Edge &e : m.built_edges) {
    const double w = weight(m.built_vertices[e.source], m.built_vertices[e.target]);
    adjacent[e.source].push_back({e.target, w});
    adjacent[e.target].push_back({e.source, w});
  }
  std::vector<double> distance(n, std::numeric_limits<double>::infinity());
  typedef std::pair<double, uint32_t> Item;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
  distance[start] = 0;
  open.push({0, start});
  while (!open.empty()) {
    const Item top = open.top();
    open.pop();
    if (top.first > distance[top.second]) continue;
    for (const auto &next : adjacent[top.second]) {
      const double d = top.first + next.second;
      if (d < distance[next.first]) {
        distance[next.first] = d;
        open.push({d, next.first});
      }
    }
  }
  return distance;
}

void check_route(Model &m, uint32_t start, uint32_t goal) {
  uint32_t *route = reinterpret_cast<uint32_t *>(1);
  int32_t count = -1;
  float length = -1.0f;
  uint32_t *result = GRAPH_do_astar(m.handle, start, goal, &route, &count, &length);
  FUZZ_TRACE("do_astar(%u, %u) -> count %d, length %.9g\n", start, goal, count, length);
  FUZZ_EXPECT(result == route, "returned array differs from the stored one");
  FUZZ_EXPECT(result != nullptr, "no route array (allocation failed?)");
  const uint32_t n = static_cast<uint32_t>(m.built_vertices.size());
  double optimum = std::numeric_limits<double>::infinity();
  if (m.built && start < n && goal < n) optimum = dijkstra(m, start)[goal];

  if (optimum == std::numeric_limits<double>::infinity() ||
      (count == 0 && optimum >= kExactBelow)) {
    FUZZ_EXPECT(count == 0, "route of %d vertices from %u to %u (of %u built), but no usable way",
                count, start, goal, n);
    FUZZ_EXPECT(length == 0.0f, "empty route with length %g", length);
    free(result);
    return;
  }
  FUZZ_EXPECT(count > 0, "no route from %u to %u, Dijkstra's is %.9g long", start, goal, optimum);
  FUZZ_EXPECT(route[0] == start && route[count - 1] == goal,
              "route runs from %u to %u, asked from %u to %u", route[0], route[count - 1], start,
              goal);
  float along = 0.0f;
  for (int32_t i = 1; i < count; ++i) {
    FUZZ_EXPECT(route[i - 1] < n && route[i] < n && m.joined(route[i - 1], route[i]),
                "route step %d, %u -> %u, is no usable edge", i, route[i - 1], route[i]);
    along += weight(m.built_vertices[route[i - 1]], m.built_vertices[route[i]]);
  }
  FUZZ_EXPECT(std::isfinite(length), "route length %g", length);
  FUZZ_EXPECT(fabs(length - along) <= kSumTolerance * fabs(along) + 1e-38,
              "route length %.9g, its edges add up to %.9g", length, along);
  if (optimum < kExactBelow)
    FUZZ_EXPECT(fabs(length - optimum) <= kRouteTolerance * optimum + 1e-38,
                "route from %u to %u is %.9g long over %d vertices, Dijkstra's is %.9g", start,
                goal, length, count, optimum);
  free(result);
}

// The squared distance from p to the segment a-b, exactly enough in double.
double exact_squared_distance(const Point &a, const Point &b, const Point &p) {
  const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y,
               dz = static_cast<double>(b.z) - a.z;
  const double px = static_cast<double>(p.x) - a.x, py = static_cast<double>(p.y) - a.y,
               pz = static_cast<double>(p.z) - a.z;
  const double ll = dx * dx + dy * dy + dz * dz;
  double t = ll > 0 ? (px * dx + py * dy + pz * dz) / ll : 0;
  t = std::min(1.0, std::max(0.0, t));
  const double ox = px - t * dx, oy = py - t * dy, oz = pz - t * dz;
  return ox * ox + oy * oy + oz * oz;
}

// Checks a kit distance against the double one where coordinates are moderate.
void check_kit_distance(const Point &a, const Point &b, const Point &p, float kit) {
  if (!finite(a) || !finite(b) || !finite(p)) return;
  const float scale = std::max({magnitude(a), magnitude(b), magnitude(p)});
  if (scale > kModerate) return;
  const double exact = sqrt(exact_squared_distance(a, b, p));
  FUZZ_EXPECT(fabs(sqrt(static_cast<double>(kit)) - exact) <= 1e-5 * (1.0 + scale),
              "segment kit distance %.9g, exact %.9g", sqrt(static_cast<double>(kit)), exact);
}

void check_nearest(Model &m, const Point &p) {
  uint32_t source = 0xDEADBEEF, target = 0xDEADBEEF;
  const float position[3] = {p.x, p.y, p.z};
  FUZZ_EXPECT_EQ(GRAPH_getNearestEdge(m.handle, position, &source, &target), 1, "nearest result");
  FUZZ_TRACE("getNearestEdge(%.9g, %.9g, %.9g) -> (%u, %u)\n", p.x, p.y, p.z, source, target);
  Edge best{0, 0};
  if (m.built && finite(p)) {
    const uint32_t n = static_cast<uint32_t>(m.built_vertices.size());
    bool found = false;
    float best_distance = 0.0f;
    for (const Edge &e : m.edges) {
      if (e.source >= n || e.target >= n) continue;
      const Point &a = m.built_vertices[e.source], &b = m.built_vertices[e.target];
      // An edge with an end at a non-finite position has no length to be
      // near to.
      if (!finite(a) || !finite(b)) continue;
      float t;
      const float d = DistanceSquared(IvLineSegment3(vec(a), vec(b)), vec(p), t);
      check_kit_distance(a, b, p, d);
      if (std::isnan(d)) continue;
      if (!found || d < best_distance) {
        best = e;
        best_distance = d;
        found = true;
      }
    }
  }
  FUZZ_EXPECT(source == best.source && target == best.target,
              "nearest edge to (%g, %g, %g) is (%u, %u), expected (%u, %u)", p.x, p.y, p.z, source,
              target, best.source, best.target);
}

void check_nearest_point(const Point &a, const Point &b, const Point &p) {
  const float ea[3] = {a.x, a.y, a.z}, eb[3] = {b.x, b.y, b.z}, q[3] = {p.x, p.y, p.z};
  float result[3] = {-1, -1, -1};
  FUZZ_EXPECT_EQ(MATH_nearest_point_on_linesegment(ea, eb, q, result), 1, "nearest point result");
  FUZZ_TRACE(
      "nearest_point_on_linesegment((%.9g, %.9g, %.9g), (%.9g, %.9g, %.9g), (%.9g, %.9g, %.9g))"
      " -> (%.9g, %.9g, %.9g)\n",
      a.x, a.y, a.z, b.x, b.y, b.z, p.x, p.y, p.z, result[0], result[1], result[2]);
  const IvVector3 kit = IvLineSegment3(vec(a), vec(b)).ClosestPoint(vec(p));
  FUZZ_EXPECT(memcmp(result, &kit.x, sizeof(float)) == 0 &&
                  memcmp(result + 1, &kit.y, sizeof(float)) == 0 &&
                  memcmp(result + 2, &kit.z, sizeof(float)) == 0,
              "nearest point (%g, %g, %g), the segment kit's is (%g, %g, %g)", result[0], result[1],
              result[2], kit.x, kit.y, kit.z);
  if (!finite(a) || !finite(b) || !finite(p)) return;
  const float scale = std::max({magnitude(a), magnitude(b), magnitude(p)});
  if (scale > kModerate) return;
  // The point lies on the segment, and no point of it is nearer.
  const Point r{result[0], result[1], result[2]};
  const double off_segment = sqrt(exact_squared_distance(a, b, r));
  FUZZ_EXPECT(off_segment <= 1e-5 * (1.0 + scale), "nearest point lies %.9g off the segment",
              off_segment);
  const double dx = static_cast<double>(r.x) - p.x, dy = static_cast<double>(r.y) - p.y,
               dz = static_cast<double>(r.z) - p.z;
  const double exact = sqrt(exact_squared_distance(a, b, p));
  FUZZ_EXPECT(fabs(sqrt(dx * dx + dy * dy + dz * dz) - exact) <= 1e-5 * (1.0 + scale),
              "nearest point at %.9g, the segment comes within %.9g",
              sqrt(dx * dx + dy * dy + dz * dz), exact);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // GRAPH_new and GRAPH_delete print a line each; findings go to stderr.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  Model m;
  m.handle = GRAPH_new();
  for (int step = 0; step < kMaxOperations && !in.empty(); ++step) {
    const uint8_t op = in.u8() % 8;
    fuzz::set_context("step %d, operation %u, %zu vertices, %zu edges, %s", step, op,
                      m.vertices.size(), m.edges.size(), m.built ? "built" : "never built");
    switch (op) {
      case 0: {
        const Point p = read_point(in);
        if (m.vertices.size() < kMaxVertices) {
          FUZZ_TRACE("add_vertex(%.9g, %.9g, %.9g) -> id %zu\n", p.x, p.y, p.z, m.vertices.size());
          FUZZ_EXPECT_EQ(GRAPH_add_vertex(m.handle, p.x, p.y, p.z), 1, "add vertex result");
          m.vertices.push_back(p);
        }
        break;
      }
      case 1:
      case 7: {
        // Mostly ids of vertices that exist or are about to.
        const uint32_t a = read_id(in), b = read_id(in);
        const uint32_t limit = static_cast<uint32_t>(m.vertices.size()) + 2;
        const Edge e = op == 7 ? Edge{a % limit, b % limit} : Edge{a, b};
        if (m.edges.size() < kMaxEdges) {
          FUZZ_TRACE("add_edge(%u, %u)\n", e.source, e.target);
          FUZZ_EXPECT_EQ(GRAPH_add_edge(m.handle, e.source, e.target), 1, "add edge result");
          m.edges.push_back(e);
        }
        break;
      }
      case 2:
        FUZZ_TRACE("build\n");
        build(m);
        break;
      case 3: {
        const uint32_t limit = static_cast<uint32_t>(m.vertices.size()) + 1;
        const uint32_t a = read_id(in), b = read_id(in);
        check_route(m, a < 0xFF00 ? a % limit : a, b < 0xFF00 ? b % limit : b);
        break;
      }
      case 4: {
        const uint8_t b = in.u8();
        // A query at a vertex, where edges tie, or anywhere.
        if ((b & 1) && !m.vertices.empty())
          check_nearest(m, m.vertices[(b >> 1) % m.vertices.size()]);
        else
          check_nearest(m, read_point(in));
        break;
      }
      case 5: {
        const Point a = read_point(in), b = read_point(in);
        check_nearest_point(a, b, read_point(in));
        break;
      }
      case 6:
        FUZZ_TRACE("delete; new handle\n");
        GRAPH_delete(m.handle);
        m = Model();
        m.handle = GRAPH_new();
        break;
    }
  }
  GRAPH_delete(m.handle);
  return 0;
}
