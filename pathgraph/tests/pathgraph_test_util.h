// Shared helpers of the pathgraph tests: a handle that is deleted at the end
// of the test, a search whose outputs are read back into a vector, and the
// edge weight the library is expected to compute.
#ifndef PATHGRAPH_TEST_SUPPORT_H
#define PATHGRAPH_TEST_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pathgraph.h"

namespace pathgraph_test {

struct Point {
  float x, y, z;
};

// Same formula and operand order as the build: a 32-bit float square root
// of the summed squared differences, and where that is not finite the same
// computed in double and rounded to float.
inline float edge_length(const Point& a, const Point& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float dz = a.z - b.z;
  const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (std::isfinite(length)) {
    return length;
  }
  const double wx = static_cast<double>(a.x) - b.x;
  const double wy = static_cast<double>(a.y) - b.y;
  const double wz = static_cast<double>(a.z) - b.z;
  return static_cast<float>(std::sqrt(wx * wx + wy * wy + wz * wz));
}

inline bool is_finite(const Point& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

struct Route {
  std::vector<uint32_t> ids;
  int32_t count = -1;
  float length = -1.0f;
  bool returned_matches_stored = false;
  bool array_was_null = false;
};

// Owns one handle; adds are forwarded so the tests read like host code.
class Graph {
 public:
  Graph() : handle_(GRAPH_new()) {}
  ~Graph() { GRAPH_delete(handle_); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  void* handle() const { return handle_; }

  uint32_t vertex(const Point& p) {
    points_.push_back(p);
    GRAPH_add_vertex(handle_, p.x, p.y, p.z);
    return static_cast<uint32_t>(points_.size() - 1);
  }
  void edge(uint32_t source, uint32_t target) { GRAPH_add_edge(handle_, source, target); }
  void build() { GRAPH_build(handle_); }

  const Point& point(uint32_t id) const { return points_.at(id); }

  // Runs one search, copies the route out and frees the array as a host
  // must. length starts at a sentinel so a missing store shows.
  Route route(uint32_t start, uint32_t goal, float length_sentinel = -1.0f) const {
    Route r;
    uint32_t* stored = nullptr;
    r.length = length_sentinel;
    uint32_t* returned = GRAPH_do_astar(handle_, start, goal, &stored, &r.count, &r.length);
    r.returned_matches_stored = returned == stored;
    r.array_was_null = stored == nullptr;
    if (stored) {
      r.ids.assign(stored, stored + (r.count > 0 ? r.count : 0));
    }
    std::free(stored);
    return r;
  }

  std::pair<uint32_t, uint32_t> nearest(const Point& p) const {
    const float position[3] = {p.x, p.y, p.z};
    uint32_t source = 0xdeadbeef, target = 0xdeadbeef;
    GRAPH_getNearestEdge(handle_, position, &source, &target);
    return {source, target};
  }

  // Float sum of the weights along ids, in route order, as the search adds them.
  float length_along(const std::vector<uint32_t>& ids) const {
    float sum = 0.0f;
    for (std::size_t i = 1; i < ids.size(); ++i) {
      sum += edge_length(point(ids[i - 1]), point(ids[i]));
    }
    return sum;
  }

 private:
  void* handle_;
  std::vector<Point> points_;
};

}  // namespace pathgraph_test

#endif
