// The benchmark's own baselines, written over the same points and edges the
// module is given: a plain A* on a compressed sparse row graph (4-ary heap
// with its keys beside the vertices, decrease-key, per-vertex slots stamped
// with the search number so nothing is cleared between searches, closed
// vertices never re-opened), and a uniform x-y grid of cells answering the
// nearest-edge query by a search in rings of cells around the query.
#ifndef PATHGRAPH_BENCH_BASELINES_H
#define PATHGRAPH_BENCH_BASELINES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "built_graph.h"
#include "iv/IvLineSegment3.h"
#include "iv/IvVector3.h"

namespace bench_baseline {

typedef std::vector<std::pair<uint32_t, uint32_t>> edge_list;

inline float length(const location& a, const location& b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

class plain_astar {
 public:
  plain_astar(const std::vector<location>& points, const edge_list& edges)
      : points_(points), first_(points.size() + 1, 0), slots_(points.size()) {
    for (const auto& e : edges) {
      ++first_[e.first + 1];
      ++first_[e.second + 1];
    }
    for (std::size_t v = 0; v < points.size(); ++v) first_[v + 1] += first_[v];
    arcs_.resize(first_.back());
    std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
    for (const auto& e : edges) {
      const float w = length(points[e.first], points[e.second]);
      arcs_[fill[e.first]++] = arc{e.second, w};
      arcs_[fill[e.second]++] = arc{e.first, w};
    }
  }

  // Length of the least-cost route, or -1 when goal is unreachable.
  float search(uint32_t start, uint32_t goal) {
    if (++stamp_ == 0) {
      for (slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
    heap_.clear();
    const location target = points_[goal];
    slot& s = fresh(start);
    s.g = 0.0f;
    push(start, length(points_[start], target));
    while (!heap_.empty()) {
      const uint32_t u = pop();
      if (u == goal) return slots_[u].g;
      slot& su = slots_[u];
      su.position = kClosed;
      const float gu = su.g;
      for (uint32_t i = first_[u], end = first_[u + 1]; i < end; ++i) {
        const arc& a = arcs_[i];
        slot& sv = fresh(a.target);
        if (sv.position == kClosed) continue;
        const float g = gu + a.weight;
        if (g < sv.g) {
          sv.g = g;
          sv.parent = u;
          const float f = g + length(points_[a.target], target);
          if (sv.position == kOutside) {
            push(a.target, f);
          } else {
            heap_[sv.position].key = f;
            sift_up(sv.position);
          }
        }
      }
    }
    return -1.0f;
  }

 private:
  static constexpr uint32_t kOutside = 0xffffffffu, kClosed = 0xfffffffeu;
  struct arc {
    uint32_t target;
    float weight;
  };
  struct slot {
    uint32_t stamp;
    float g;
    uint32_t parent;
    uint32_t position;
  };
  struct entry {
    float key;
    uint32_t vertex;
  };

  slot& fresh(uint32_t v) {
    slot& s = slots_[v];
    if (s.stamp != stamp_) s = slot{stamp_, std::numeric_limits<float>::max(), v, kOutside};
    return s;
  }
  void place(uint32_t i, const entry& e) {
    heap_[i] = e;
    slots_[e.vertex].position = i;
  }
  void push(uint32_t v, float key) {
    heap_.push_back(entry{key, v});
    sift_up(static_cast<uint32_t>(heap_.size() - 1));
  }
  void sift_up(uint32_t i) {
    const entry moving = heap_[i];
    while (i > 0) {
      const uint32_t parent = (i - 1) / 4;
      if (!(moving.key < heap_[parent].key)) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, moving);
  }
  uint32_t pop() {
    const uint32_t top = heap_[0].vertex;
    const entry moving = heap_.back();
    heap_.pop_back();
    const uint32_t n = static_cast<uint32_t>(heap_.size());
    if (n == 0) return top;
    uint32_t i = 0;
    for (;;) {
      const uint32_t child = 4 * i + 1;
      if (child >= n) break;
      uint32_t best = child;
      const uint32_t end = std::min(child + 4, n);
      for (uint32_t c = child + 1; c < end; ++c)
        if (heap_[c].key < heap_[best].key) best = c;
      if (!(heap_[best].key < moving.key)) break;
      place(i, heap_[best]);
      i = best;
    }
    place(i, moving);
    return top;
  }

  std::vector<location> points_;
  std::vector<uint32_t> first_;
  std::vector<arc> arcs_;
  std::vector<slot> slots_;
  std::vector<entry> heap_;
  uint32_t stamp_ = 0;
};

// Edges binned by the x-y cells their bounding boxes touch. A query visits
// rings of cells around its own until no edge outside the visited block can
// come closer than the best found (allowing for the segment kit's rounding);
// ties go to the earlier edge, as in the module.
class uniform_grid {
 public:
  uniform_grid(const std::vector<location>& points, const edge_list& edges, float cell)
      : points_(points), edges_(edges), cell_(cell) {
    lo_x_ = hi_x_ = points[0].x;
    lo_y_ = hi_y_ = points[0].y;
    for (const location& p : points) {
      lo_x_ = std::min(lo_x_, p.x);
      hi_x_ = std::max(hi_x_, p.x);
      lo_y_ = std::min(lo_y_, p.y);
      hi_y_ = std::max(hi_y_, p.y);
    }
    columns_ = static_cast<int>((hi_x_ - lo_x_) / cell_) + 1;
    rows_ = static_cast<int>((hi_y_ - lo_y_) / cell_) + 1;
    std::vector<uint32_t> count(static_cast<std::size_t>(columns_) * rows_ + 1, 0);
    const auto each_cell = [&](const std::pair<uint32_t, uint32_t>& e, auto visit) {
      const location &a = points[e.first], &b = points[e.second];
      const int c0 = column(std::min(a.x, b.x)), c1 = column(std::max(a.x, b.x));
      const int r0 = row(std::min(a.y, b.y)), r1 = row(std::max(a.y, b.y));
      for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) visit(static_cast<std::size_t>(r) * columns_ + c);
    };
    for (const auto& e : edges) each_cell(e, [&](std::size_t c) { ++count[c + 1]; });
    for (std::size_t c = 1; c < count.size(); ++c) count[c] += count[c - 1];
    first_ = count;
    members_.resize(count.back());
    for (uint32_t i = 0; i < edges.size(); ++i)
      each_cell(edges[i], [&](std::size_t c) { members_[count[c]++] = i; });
  }

  // Index of the nearest edge in the edge list.
  uint32_t nearest(const location& q) const {
    const IvVector3 query(q.x, q.y, q.z);
    float best = std::numeric_limits<float>::infinity();
    uint32_t best_index = std::numeric_limits<uint32_t>::max();
    const int qc = column(q.x), qr = row(q.y);
    for (int ring = 0;; ++ring) {
      const int c0 = qc - ring, c1 = qc + ring, r0 = qr - ring, r1 = qr + ring;
      for (int r = std::max(r0, 0); r <= std::min(r1, rows_ - 1); ++r) {
        const bool edge_row = r == r0 || r == r1;
        for (int c = std::max(c0, 0); c <= std::min(c1, columns_ - 1); ++c) {
          if (!edge_row && c != c0 && c != c1) c = c1;  // only the ring's two sides
          if (c >= columns_) break;
          const std::size_t cell = static_cast<std::size_t>(r) * columns_ + c;
          for (uint32_t m = first_[cell]; m < first_[cell + 1]; ++m) {
            const uint32_t i = members_[m];
            const location &a = points_[edges_[i].first], &b = points_[edges_[i].second];
            float t;
            const float d = DistanceSquared(
                IvLineSegment3(IvVector3(a.x, a.y, a.z), IvVector3(b.x, b.y, b.z)), query, t);
            if (d < best || (d == best && i < best_index)) {
              best = d;
              best_index = i;
            }
          }
        }
      }
      if (c0 <= 0 && r0 <= 0 && c1 >= columns_ - 1 && r1 >= rows_ - 1) return best_index;
      // Distance from the query to the outside of the visited block.
      const double gap = std::min(
          std::min(q.x - (lo_x_ + double(c0) * cell_), (lo_x_ + double(c1 + 1) * cell_) - q.x),
          std::min(q.y - (lo_y_ + double(r0) * cell_), (lo_y_ + double(r1 + 1) * cell_) - q.y));
      if (best_index != std::numeric_limits<uint32_t>::max() && gap > 0 &&
          gap * gap * (1.0 - 0x1p-18) > best)
        return best_index;
    }
  }

 private:
  int column(float x) const {
    return std::min(columns_ - 1, std::max(0, static_cast<int>((x - lo_x_) / cell_)));
  }
  int row(float y) const {
    return std::min(rows_ - 1, std::max(0, static_cast<int>((y - lo_y_) / cell_)));
  }

  const std::vector<location>& points_;
  const edge_list& edges_;
  float cell_;
  float lo_x_, hi_x_, lo_y_, hi_y_;
  int columns_ = 1, rows_ = 1;
  std::vector<uint32_t> first_, members_;
};

}  // namespace bench_baseline

#endif
