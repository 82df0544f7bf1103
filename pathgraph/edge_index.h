// Bounding-volume tree over the edges of a build, for the nearest-edge
// query. It answers exactly as a scan of every edge in order would: the
// edge with the smallest squared distance as the segment kit computes it,
// the earliest on equal distances, edges whose distance is not a number
// never. Whole subtrees are passed over only where no edge in them can
// compute a distance at or below the best one found so far, by a bound that
// allows for every rounding the kit's float arithmetic can make (see
// lower_bound_exceeds). Edges with an end at a non-finite position are not
// entered. Where the graph is nearly flat a uniform x-y grid of cells over
// the same edges answers queries near the graph, by rings of cells around
// the query, under the same bound. Internal to the module.
#ifndef PATHGRAPH_EDGE_INDEX_H
#define PATHGRAPH_EDGE_INDEX_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "iv/IvLineSegment3.h"
#include "iv/IvVector3.h"

namespace pathgraph_index {

// A coordinate entry as the module's table holds it: x, y, z.
template <class Location>
inline IvVector3 kit_vector(const Location& p) {
  return IvVector3(p.x, p.y, p.z);
}

// The squared distance as the nearest-edge query compares it.
template <class Location>
inline float kit_distance(const Location& a, const Location& b, const IvVector3& query) {
  const IvLineSegment3 segment(kit_vector(a), kit_vector(b));
  float along;
  return DistanceSquared(segment, query, along);
}

// The best edge so far: smallest distance, then earliest in edge order.
struct best_edge {
  float distance = std::numeric_limits<float>::infinity();
  uint32_t order = std::numeric_limits<uint32_t>::max();
  uint32_t source = 0, target = 0;
  bool found = false;

  void offer(float d, uint32_t order_, uint32_t source_, uint32_t target_) {
    if (std::isnan(d)) return;
    if (!found || d < distance || (d == distance && order_ < order)) {
      distance = d;
      order = order_;
      source = source_;
      target = target_;
      found = true;
    }
  }

  // The same for an edge that comes after every edge offered before.
  void offer_later(float d, uint32_t source_, uint32_t target_) {
    if (std::isnan(d)) return;
    if (!found || d < distance) {
      distance = d;
      order = std::numeric_limits<uint32_t>::max();
      source = source_;
      target = target_;
      found = true;
    }
  }
};

class edge_index {
 public:
  // An edge by its ends and its position in edge order.
  struct item {
    uint32_t source, target, order;
  };

  // Makes the tree over items, edges whose ends both have finite entries in
  // table, replacing any earlier one. Raises std::bad_alloc and keeps
  // nothing when memory runs out.
  template <class Location>
  void build(const Location* table, std::vector<item> items);

  void release() {
    std::vector<item>().swap(items_);
    std::vector<node>().swap(nodes_);
    grid_.release();
  }

  void swap(edge_index& other) noexcept {
    items_.swap(other.items_);
    nodes_.swap(other.nodes_);
    grid_.swap(other.grid_);
  }

  // Whether queries near the graph go to the grid (for the tests).
  bool has_grid() const { return grid_.used(); }

  // Offers best every indexed edge that can beat it, nearest subtrees first.
  template <class Location>
  void search(const Location* table, const IvVector3& query, best_edge& best) const;

  std::size_t bytes() const {
    return items_.capacity() * sizeof(item) + nodes_.capacity() * sizeof(node) + grid_.bytes();
  }

 private:
  // A leaf holds items [first, first + count); an inner node (count 0) has
  // its left child right after it and its right child at first.
  struct node {
    float lo[3], hi[3];
    uint32_t first, count;
  };

  // The uniform grid of a nearly flat build; unused otherwise.
  class grid {
   public:
    // Bins items into cells about as wide as the mean spacing of the edges,
    // when every box is flat next to a cell, few span many cells and the
    // cells are evenly loaded; else stays unused.
    // extent is the box of every item's widened box (the tree's root).
    template <class Location>
    void build(const Location* table, const std::vector<item>& items, const node& extent);
    bool used() const { return !first_.empty(); }
    // Whether p is near enough to the graph for the rings to end soon.
    bool covers(const double p[3]) const;
    template <class Location>
    void search(const Location* table, const std::vector<item>& items, const double p[3],
                const IvVector3& query, best_edge& best) const;
    void release() {
      std::vector<uint32_t>().swap(first_);
      std::vector<uint32_t>().swap(members_);
      std::vector<spanning>().swap(spanning_);
    }
    void swap(grid& other) noexcept {
      std::swap(lo_x_, other.lo_x_);
      std::swap(lo_y_, other.lo_y_);
      std::swap(lo_z_, other.lo_z_);
      std::swap(hi_x_, other.hi_x_);
      std::swap(hi_y_, other.hi_y_);
      std::swap(hi_z_, other.hi_z_);
      std::swap(cell_, other.cell_);
      std::swap(per_cell_, other.per_cell_);
      std::swap(slack_, other.slack_);
      std::swap(columns_, other.columns_);
      std::swap(rows_, other.rows_);
      first_.swap(other.first_);
      members_.swap(other.members_);
      spanning_.swap(other.spanning_);
    }
    std::size_t bytes() const {
      return first_.capacity() * sizeof(uint32_t) + members_.capacity() * sizeof(uint32_t) +
             spanning_.capacity() * sizeof(spanning);
    }

   private:
    // An item whose box spans too many cells to bin; every query looks at
    // its box.
    struct spanning {
      float lo[3], hi[3];
      item it;
    };
    static constexpr double kItemsPerCell = 2.0;
    static constexpr int kMaxCellsPerItem = 16;
    static constexpr double kMaxSpanningShare = 0.25;
    static constexpr double kMaxCellsPerEdge = 4.0;
    static constexpr double kMaxMeanLoad = 16.0;

    // The cell of a coordinate, clamped to the grid; truncation is the
    // floor once negative offsets are clamped to 0, and the rounding of the
    // product is far inside the slack.
    int column(double x) const {
      const double c = (x - lo_x_) * per_cell_;
      return !(c > 0) ? 0 : c >= columns_ ? columns_ - 1 : static_cast<int>(c);
    }
    int row(double y) const {
      const double r = (y - lo_y_) * per_cell_;
      return !(r > 0) ? 0 : r >= rows_ ? rows_ - 1 : static_cast<int>(r);
    }

    double lo_x_ = 0, lo_y_ = 0, lo_z_ = 0, hi_x_ = 0, hi_y_ = 0, hi_z_ = 0;
    double cell_ = 0, per_cell_ = 0, slack_ = 0;
    int columns_ = 0, rows_ = 0;
    std::vector<uint32_t> first_;    // columns_ * rows_ + 1 when used
    std::vector<uint32_t> members_;  // positions in the tree's items, by cell
    std::vector<spanning> spanning_;
  };

  static constexpr uint32_t kLeafSize = 16;
  static constexpr int kMaxDepth = 64;

  template <class Location>
  static void item_box(const Location* table, const item& it, double lo[3], double hi[3]);

  template <class Location>
  uint32_t build_range(const Location* table, uint32_t begin, uint32_t end);

  static double box_distance_squared(const node& n, const double p[3]);

  // True when no edge inside a box at squared distance box_squared from
  // the query can compute a squared distance of best or less.
  static bool lower_bound_exceeds(double box_squared, float best) {
    return box_squared * (1.0 - 0x1p-20) - 0x1p-140 > static_cast<double>(best);
  }

  std::vector<item> items_;
  std::vector<node> nodes_;
  grid grid_;
};

/* --- The bound --------------------------------------------------------------
 * The kit computes the nearest point N of a segment from A to B as A, as B,
 * or as A + (B - A) * t with t in [0, 1], each operation rounded to float. A
 * rounding moves a value by at most 2^-24 of itself, so every coordinate of
 * N lies between those of A and B widened by 3 * 2^-24 * max(|A|, |B|) (and
 * 2^-149 where results are subnormal): each item's box below is widened by
 * 2^-20 * max(|A|, |B|) + 2^-140 per axis, more than that. The squared
 * distance is then fl(fl(fl(dx^2) + fl(dy^2)) + fl(dz^2)) with d = fl(P - N):
 * five roundings, each losing at most 2^-24 of a non-negative value, plus at
 * most 3 * 2^-150 where a square underflows. So the computed distance is at
 * least (1 - 2^-24)^5 * |P - N|^2 - 2^-148, and |P - N| is at least the
 * distance from P to any box holding N. The box distance itself is computed
 * in double, within 2^-50 of itself. A subtree is skipped only when
 * (1 - 2^-20) * box distance - 2^-140 exceeds the best distance found so
 * far: then every edge in it computes a distance strictly greater than the
 * best, so it can neither win nor tie. Overflow only makes distances
 * infinite, which keeps the bound; NaN distances never win anyway.
 */

template <class Location>
void edge_index::item_box(const Location* table, const item& it, double lo[3], double hi[3]) {
  const Location& a = table[it.source];
  const Location& b = table[it.target];
  const double ca[3] = {a.x, a.y, a.z};
  const double cb[3] = {b.x, b.y, b.z};
  for (int axis = 0; axis < 3; ++axis) {
    const double slack = 0x1p-20 * std::max(std::fabs(ca[axis]), std::fabs(cb[axis])) + 0x1p-140;
    lo[axis] = std::min(ca[axis], cb[axis]) - slack;
    hi[axis] = std::max(ca[axis], cb[axis]) + slack;
  }
}

// Float bounds that still enclose the double ones.
inline float round_down(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
inline float round_up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

template <class Location>
inline void midpoint(const Location* table, const edge_index::item& it, double c[3]) {
  const Location& a = table[it.source];
  const Location& b = table[it.target];
  c[0] = 0.5 * a.x + 0.5 * b.x;
  c[1] = 0.5 * a.y + 0.5 * b.y;
  c[2] = 0.5 * a.z + 0.5 * b.z;
}

// Sorts by the 30-bit first member, stably, in three passes of 10 bits.
inline void radix_sort(std::vector<std::pair<uint32_t, uint32_t>>& keyed) {
  std::vector<std::pair<uint32_t, uint32_t>> other(keyed.size());
  for (int shift = 0; shift < 30; shift += 10) {
    std::vector<std::size_t> start(1025, 0);
    for (const auto& k : keyed) ++start[((k.first >> shift) & 1023u) + 1];
    for (std::size_t d = 1; d <= 1024; ++d) start[d] += start[d - 1];
    for (const auto& k : keyed) other[start[(k.first >> shift) & 1023u]++] = k;
    keyed.swap(other);
  }
}

// Spreads the low 10 bits of v so that two zero bits follow each.
inline uint32_t spread_bits(uint32_t v) {
  v &= 0x3ffu;
  v = (v | (v << 16)) & 0x030000ffu;
  v = (v | (v << 8)) & 0x0300f00fu;
  v = (v | (v << 4)) & 0x030c30c3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

template <class Location>
void edge_index::build(const Location* table, std::vector<item> items) {
  std::vector<node> nodes;
  if (!items.empty()) {
    // Order the items along a space-filling curve through the midpoints
    // of their edges, so that each run of the sorted order is a compact
    // region. The order only decides how well subtrees can be skipped.
    double min_c[3], max_c[3];
    for (std::size_t i = 0; i < items.size(); ++i) {
      double c[3];
      midpoint(table, items[i], c);
      for (int axis = 0; axis < 3; ++axis) {
        min_c[axis] = i == 0 ? c[axis] : std::min(min_c[axis], c[axis]);
        max_c[axis] = i == 0 ? c[axis] : std::max(max_c[axis], c[axis]);
      }
    }
    // One scale for the three axes, so that a flat graph's z noise does
    // not take a third of the key's bits.
    double widest = 0.0;
    for (int axis = 0; axis < 3; ++axis) widest = std::max(widest, max_c[axis] - min_c[axis]);
    const double scale = widest > 0 ? 1023.0 / widest : 0.0;
    std::vector<std::pair<uint32_t, uint32_t>> keyed(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      double c[3];
      midpoint(table, items[i], c);
      uint32_t code = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const double cell = std::min(1023.0, std::max(0.0, (c[axis] - min_c[axis]) * scale));
        code |= spread_bits(static_cast<uint32_t>(cell)) << axis;
      }
      keyed[i] = {code, static_cast<uint32_t>(i)};
    }
    radix_sort(keyed);
    std::vector<item> sorted;
    sorted.reserve(items.size());
    for (const auto& k : keyed) sorted.push_back(items[k.second]);
    std::vector<std::pair<uint32_t, uint32_t>>().swap(keyed);
    items.swap(sorted);
  }
  items_.swap(items);
  nodes_.swap(nodes);
  try {
    nodes_.reserve(items_.size() / (kLeafSize / 2) * 2 + 1);
    if (!items_.empty()) build_range(table, 0, static_cast<uint32_t>(items_.size()));
    grid_.release();
    if (!items_.empty()) grid_.build(table, items_, nodes_[0]);
  } catch (...) {
    release();
    throw;
  }
}

template <class Location>
uint32_t edge_index::build_range(const Location* table, uint32_t begin, uint32_t end) {
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(node{});
  if (end - begin <= kLeafSize) {
    double lo[3], hi[3], box_lo[3], box_hi[3];
    for (uint32_t i = begin; i < end; ++i) {
      item_box(table, items_[i], lo, hi);
      for (int axis = 0; axis < 3; ++axis) {
        box_lo[axis] = i == begin ? lo[axis] : std::min(box_lo[axis], lo[axis]);
        box_hi[axis] = i == begin ? hi[axis] : std::max(box_hi[axis], hi[axis]);
      }
    }
    node& leaf = nodes_[index];
    for (int axis = 0; axis < 3; ++axis) {
      leaf.lo[axis] = round_down(box_lo[axis]);
      leaf.hi[axis] = round_up(box_hi[axis]);
    }
    leaf.first = begin;
    leaf.count = end - begin;
    return index;
  }
  const uint32_t middle = begin + (end - begin) / 2;
  const uint32_t left = build_range(table, begin, middle);
  const uint32_t right = build_range(table, middle, end);
  node& inner = nodes_[index];
  for (int axis = 0; axis < 3; ++axis) {
    inner.lo[axis] = std::min(nodes_[left].lo[axis], nodes_[right].lo[axis]);
    inner.hi[axis] = std::max(nodes_[left].hi[axis], nodes_[right].hi[axis]);
  }
  inner.first = right;
  inner.count = 0;
  return index;
}

inline double edge_index::box_distance_squared(const node& n, const double p[3]) {
  double sum = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double below = static_cast<double>(n.lo[axis]) - p[axis];
    const double above = p[axis] - static_cast<double>(n.hi[axis]);
    const double gap = below > 0 ? below : above > 0 ? above : 0.0;
    sum += gap * gap;
  }
  return sum;
}

template <class Location>
void edge_index::search(const Location* table, const IvVector3& query, best_edge& best) const {
  if (nodes_.empty()) return;
  const double p[3] = {query.x, query.y, query.z};
  if (grid_.used() && grid_.covers(p)) {
    grid_.search(table, items_, p, query, best);
    return;
  }
  struct pending {
    uint32_t node;
    double box_squared;
  };
  // Depth-first, the nearer child first; the tree is balanced, so the
  // stack never holds more than one entry per level.
  pending stack[kMaxDepth];
  int top = 0;
  stack[top++] = {0, box_distance_squared(nodes_[0], p)};
  while (top > 0) {
    const pending here = stack[--top];
    if (best.found && lower_bound_exceeds(here.box_squared, best.distance)) continue;
    const node& n = nodes_[here.node];
    if (n.count != 0) {
      for (uint32_t i = n.first; i < n.first + n.count; ++i) {
        const item& it = items_[i];
        best.offer(kit_distance(table[it.source], table[it.target], query), it.order, it.source,
                   it.target);
      }
      continue;
    }
    const uint32_t left = here.node + 1, right = n.first;
    const double to_left = box_distance_squared(nodes_[left], p);
    const double to_right = box_distance_squared(nodes_[right], p);
    if (to_left <= to_right) {
      stack[top++] = {right, to_right};
      stack[top++] = {left, to_left};
    } else {
      stack[top++] = {left, to_left};
      stack[top++] = {right, to_right};
    }
  }
}

/* --- The grid ---------------------------------------------------------------
 * Items are binned by their widened boxes (item_box), each box grown by the
 * grid's slack on every side before its cells are worked out, so that every
 * point of a box lies in the cells it was binned in, whatever the rounding of
 * the cell arithmetic. A query visits rings of cells around its own; an item
 * not yet met then lies wholly outside the visited block, so its nearest
 * point N is at least the block's x-y distance from the query (less the
 * slack), and lower_bound_exceeds decides, as for the tree, when no such
 * item can win or tie. */

template <class Location>
void edge_index::grid::build(const Location* table, const std::vector<item>& items,
                             const node& extent) {
  const double lo[3] = {extent.lo[0], extent.lo[1], extent.lo[2]};
  const double hi[3] = {extent.hi[0], extent.hi[1], extent.hi[2]};
  const double m = static_cast<double>(items.size());
  const double cell = std::sqrt(kItemsPerCell * (hi[0] - lo[0]) * (hi[1] - lo[1]) / m);
  if (!(cell > 0) || !std::isfinite(cell) || !(hi[2] - lo[2] <= 2 * cell)) return;
  const double columns = std::floor((hi[0] - lo[0]) / cell) + 1;
  const double rows = std::floor((hi[1] - lo[1]) / cell) + 1;
  if (columns * rows > kMaxCellsPerEdge * m + 64) return;
  const double reach = std::max(std::max(std::fabs(lo[0]), std::fabs(hi[0])),
                                std::max(std::fabs(lo[1]), std::fabs(hi[1])));
  const double slack = 0x1p-20 * (cell + reach) + 0x1p-140;
  // Far from the origin next to its cells, the slack would blur the cells.
  if (!(slack < cell / 16)) return;

  lo_x_ = lo[0];
  lo_y_ = lo[1];
  lo_z_ = lo[2];
  hi_x_ = hi[0];
  hi_y_ = hi[1];
  hi_z_ = hi[2];
  cell_ = cell;
  per_cell_ = 1.0 / cell;
  slack_ = slack;
  columns_ = static_cast<int>(columns);
  rows_ = static_cast<int>(rows);
  struct span {
    int c0, c1, r0, r1;
  };
  // The x and y extent of item_box, grown by the slack.
  const auto span_of = [this, table](const item& it) {
    const Location& a = table[it.source];
    const Location& b = table[it.target];
    const double ax = a.x, bx = b.x, ay = a.y, by = b.y;
    const double slack_x = 0x1p-20 * std::max(std::fabs(ax), std::fabs(bx)) + 0x1p-140 + slack_;
    const double slack_y = 0x1p-20 * std::max(std::fabs(ay), std::fabs(by)) + 0x1p-140 + slack_;
    return span{column(std::min(ax, bx) - slack_x), column(std::max(ax, bx) + slack_x),
                row(std::min(ay, by) - slack_y), row(std::max(ay, by) + slack_y)};
  };
  std::vector<uint32_t> first(static_cast<std::size_t>(columns_) * rows_ + 1, 0);
  std::size_t spanning_count = 0;
  for (const item& it : items) {
    const span s = span_of(it);
    if ((s.c1 - s.c0 + 1) * (s.r1 - s.r0 + 1) > kMaxCellsPerItem) {
      ++spanning_count;
      continue;
    }
    for (int r = s.r0; r <= s.r1; ++r)
      for (int c = s.c0; c <= s.c1; ++c) ++first[static_cast<std::size_t>(r) * columns_ + c + 1];
  }
  // The mean load of the cells an edge is binned in: where edges crowd a
  // few cells (clusters far apart), a query would read whole crowds.
  double entries = 0, crowding = 0;
  for (std::size_t c = 1; c < first.size(); ++c) {
    entries += first[c];
    crowding += static_cast<double>(first[c]) * first[c];
  }
  if (spanning_count > kMaxSpanningShare * m || crowding > kMaxMeanLoad * entries) {
    columns_ = rows_ = 0;
    return;
  }
  for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
  std::vector<uint32_t> members(first.back());
  std::vector<spanning> spans;
  spans.reserve(spanning_count);
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  for (uint32_t i = 0; i < items.size(); ++i) {
    const item& it = items[i];
    const span s = span_of(it);
    if ((s.c1 - s.c0 + 1) * (s.r1 - s.r0 + 1) > kMaxCellsPerItem) {
      double a[3], b[3];
      item_box(table, it, a, b);
      spanning sp;
      for (int axis = 0; axis < 3; ++axis) {
        sp.lo[axis] = round_down(a[axis]);
        sp.hi[axis] = round_up(b[axis]);
      }
      sp.it = it;
      spans.push_back(sp);
      continue;
    }
    for (int r = s.r0; r <= s.r1; ++r)
      for (int c = s.c0; c <= s.c1; ++c)
        members[fill[static_cast<std::size_t>(r) * columns_ + c]++] = i;
  }
  first_.swap(first);
  members_.swap(members);
  spanning_.swap(spans);
}

inline bool edge_index::grid::covers(const double p[3]) const {
  return p[0] >= lo_x_ - cell_ && p[0] <= hi_x_ + cell_ && p[1] >= lo_y_ - cell_ &&
         p[1] <= hi_y_ + cell_ && p[2] >= lo_z_ - 2 * cell_ && p[2] <= hi_z_ + 2 * cell_;
}

template <class Location>
void edge_index::grid::search(const Location* table, const std::vector<item>& items,
                              const double p[3], const IvVector3& query, best_edge& best) const {
  const int qc = column(p[0]), qr = row(p[1]);
  const auto visit = [&](int c, int r) {
    const std::size_t cell = static_cast<std::size_t>(r) * columns_ + c;
    for (uint32_t i = first_[cell]; i < first_[cell + 1]; ++i) {
      const item& it = items[members_[i]];
      best.offer(kit_distance(table[it.source], table[it.target], query), it.order, it.source,
                 it.target);
    }
  };
  for (int ring = 0;; ++ring) {
    const int c0 = qc - ring, c1 = qc + ring, r0 = qr - ring, r1 = qr + ring;
    for (int r = std::max(r0, 0); r <= std::min(r1, rows_ - 1); ++r) {
      if (r == r0 || r == r1) {
        for (int c = std::max(c0, 0); c <= std::min(c1, columns_ - 1); ++c) visit(c, r);
      } else {
        if (c0 >= 0) visit(c0, r);
        if (c1 < columns_) visit(c1, r);
      }
    }
    // The x-y distance from the query to the cells not yet visited: each
    // lies beyond one of the block's sides that still has cells behind it.
    double gap = std::numeric_limits<double>::infinity();
    bool beyond = false;
    if (c0 > 0) {
      gap = std::min(gap, p[0] - (lo_x_ + c0 * cell_));
      beyond = true;
    }
    if (c1 < columns_ - 1) {
      gap = std::min(gap, (lo_x_ + (c1 + 1) * cell_) - p[0]);
      beyond = true;
    }
    if (r0 > 0) {
      gap = std::min(gap, p[1] - (lo_y_ + r0 * cell_));
      beyond = true;
    }
    if (r1 < rows_ - 1) {
      gap = std::min(gap, (lo_y_ + (r1 + 1) * cell_) - p[1]);
      beyond = true;
    }
    if (!beyond) break;
    gap -= slack_;
    if (best.found && gap > 0 && lower_bound_exceeds(gap * gap, best.distance)) break;
  }
  for (const spanning& s : spanning_) {
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
      const double below = static_cast<double>(s.lo[axis]) - p[axis];
      const double above = p[axis] - static_cast<double>(s.hi[axis]);
      const double gap = below > 0 ? below : above > 0 ? above : 0.0;
      sum += gap * gap;
    }
    if (best.found && lower_bound_exceeds(sum, best.distance)) continue;
    best.offer(kit_distance(table[s.it.source], table[s.it.target], query), s.it.order, s.it.source,
               s.it.target);
  }
}

}  // namespace pathgraph_index

#endif
