// The route search's own copy of a build: the graph in compressed rows (each
// vertex's 16-byte record with its position and first out-edge, then its
// out-edges in the order the graph library's adjacency list holds them, a
// self-loop twice), one 16-byte slot per vertex stamped with the number of
// the search that last wrote it, and a 4-ary heap with the keys beside the
// vertices. The search replays, step for step, the graph library's
// astar_search on the build's adjacency list with its default maps (the
// breadth-first visit with the A* visitor, the 4-ary indirect heap, closed_plus
// sums with the largest float as "not reached", two-way relaxation of
// undirected edges, finished vertices re-opened) and a visitor that takes the
// goal when it is examined with a route, so every route, count and length is
// the one that search gives. Records are append-only
// and routes use only the last build, so the copy is made once per build and
// never kept in step. Internal to the module.
#ifndef PATHGRAPH_ROUTE_MIRROR_H
#define PATHGRAPH_ROUTE_MIRROR_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "distance.h"

namespace pathgraph_route {

constexpr float kInfinity = std::numeric_limits<float>::max();
constexpr uint32_t kColourBits = 3;
constexpr uint32_t kColourMask = (1u << kColourBits) - 1;
// The graph library's default_color_type values.
constexpr uint32_t kWhite = 0, kGray = 1, kBlack = 4;

struct alignas(16) vertex_record {
  float x, y, z;
  uint32_t first;  // index of its first out-edge; the next record's ends them
};
static_assert(sizeof(vertex_record) == 16, "four vertex records share a cache line");

struct out_edge {
  uint32_t target;
  float weight;
};

// Current when stamp >> kColourBits is the search's number; otherwise the
// vertex reads as untouched: white, its own predecessor, distance infinity.
struct alignas(16) slot {
  uint32_t stamp;  // search number << kColourBits | colour
  float distance;
  uint32_t predecessor;
  uint32_t heap_position;  // meaningful only while the vertex is in the heap
};
static_assert(sizeof(slot) == 16, "four slots share a cache line");

struct heap_entry {
  float cost;
  uint32_t vertex;
};

// The sum the search makes: the infinity value absorbs, and a float
// overflow gives +inf, which never compares below a stored distance.
inline float closed_plus(float a, float b) {
  if (a == kInfinity) return kInfinity;
  if (b == kInfinity) return kInfinity;
  return a + b;
}

class mirror {
 public:
  static constexpr uint32_t kLastSearchNumber = (uint32_t{1} << (32 - kColourBits)) - 1;

  // last_search_number is how far the search numbers run before every
  // stamp is cleared and they start again; tests make it small.
  explicit mirror(uint32_t last_search_number = kLastSearchNumber) : last_(last_search_number) {}

  // Makes the copy of a build with vertex_count positions from table and
  // the edges of records (each with .source and .target) whose two ids are
  // below vertex_count, weighed by weight(source, target). Raises
  // std::bad_alloc and keeps the earlier copy when memory runs out.
  template <class Location, class Records, class Weight>
  void build(const Location* table, std::size_t vertex_count, const Records& records,
             Weight weight);

  void release() {
    std::vector<vertex_record>().swap(vertices_);
    std::vector<out_edge>().swap(edges_);
    std::vector<slot>().swap(slots_);
    std::vector<heap_entry>().swap(heap_);
    search_ = 0;
  }

  void swap(mirror& other) noexcept {
    vertices_.swap(other.vertices_);
    edges_.swap(other.edges_);
    slots_.swap(other.slots_);
    heap_.swap(other.heap_);
    std::swap(search_, other.search_);
    std::swap(last_, other.last_);
  }

  std::size_t vertex_count() const { return slots_.size(); }
  uint32_t search_number() const { return search_; }

  // The out-edges of v, in the adjacency list's order.
  const out_edge* edges_begin(uint32_t v) const { return edges_.data() + vertices_[v].first; }
  const out_edge* edges_end(uint32_t v) const { return edges_.data() + vertices_[v + 1].first; }

  std::size_t bytes() const {
    return vertices_.capacity() * sizeof(vertex_record) + edges_.capacity() * sizeof(out_edge) +
           slots_.capacity() * sizeof(slot) + heap_.capacity() * sizeof(heap_entry);
  }

  // Runs the search from start towards goal (both below vertex_count, both
  // at finite positions, distinct). Returns true when the goal was taken up
  // with a route; predecessor and distance then read the route. Raises
  // std::bad_alloc when the heap cannot grow.
  bool search(uint32_t start, uint32_t goal);

  // The search's results for v after search.
  uint32_t predecessor(uint32_t v) const { return current(slots_[v]) ? slots_[v].predecessor : v; }
  float distance(uint32_t v) const { return current(slots_[v]) ? slots_[v].distance : kInfinity; }
  uint32_t colour(uint32_t v) const {
    return current(slots_[v]) ? slots_[v].stamp & kColourMask : kWhite;
  }

  // Starts a new search number, clearing every stamp when they run out.
  // Public for the tests of the wrap.
  void begin_search() {
    if (search_ == last_) {
      for (slot& s : slots_) s.stamp = 0;
      search_ = 0;
    }
    ++search_;
  }
  // Makes v's slot current, with the untouched values if it was not.
  slot& touch(uint32_t v) {
    slot& s = slots_[v];
    if ((s.stamp >> kColourBits) != search_) {
      s = slot{search_ << kColourBits | kWhite, kInfinity, v, 0};
    }
    return s;
  }

 private:
  bool current(const slot& s) const { return (s.stamp >> kColourBits) == search_; }
  void set_colour(slot& s, uint32_t colour) { s.stamp = search_ << kColourBits | colour; }

  // The graph library's d_ary_heap_indirect with arity 4, with the same
  // comparisons in the same order, so that equal keys leave in the same
  // order too.
  void heap_push(uint32_t v, float cost) {
    const uint32_t index = static_cast<uint32_t>(heap_.size());
    heap_.push_back(heap_entry{cost, v});
    heap_up(index);
  }
  void heap_update(uint32_t v, float cost) {
    const uint32_t index = slots_[v].heap_position;
    heap_[index].cost = cost;
    heap_up(index);
  }
  void heap_place(uint32_t index, const heap_entry& e) {
    heap_[index] = e;
    slots_[e.vertex].heap_position = index;
  }
  void heap_up(uint32_t index) {
    const heap_entry moving = heap_[index];
    while (index != 0) {
      const uint32_t parent = (index - 1) / 4;
      if (!(moving.cost < heap_[parent].cost)) break;
      heap_place(index, heap_[parent]);
      index = parent;
    }
    heap_place(index, moving);
  }
  uint32_t heap_pop() {
    const uint32_t top = heap_[0].vertex;
    if (heap_.size() == 1) {
      heap_.pop_back();
      return top;
    }
    const heap_entry moving = heap_.back();
    heap_.pop_back();
    const uint32_t size = static_cast<uint32_t>(heap_.size());
    uint32_t index = 0;
    for (;;) {
      const uint32_t first_child = 4 * index + 1;
      if (first_child >= size) break;
      const uint32_t children = size - first_child < 4 ? size - first_child : 4;
      uint32_t smallest = first_child;
      float smallest_cost = heap_[first_child].cost;
      for (uint32_t i = 1; i < children; ++i) {
        if (heap_[first_child + i].cost < smallest_cost) {
          smallest = first_child + i;
          smallest_cost = heap_[smallest].cost;
        }
      }
      if (!(smallest_cost < moving.cost)) break;
      heap_place(index, heap_[smallest]);
      index = smallest;
    }
    heap_place(index, moving);
    return top;
  }

  std::vector<vertex_record> vertices_;  // vertex_count + 1
  std::vector<out_edge> edges_;
  std::vector<slot> slots_;
  std::vector<heap_entry> heap_;
  uint32_t search_ = 0;
  uint32_t last_;
};

template <class Location, class Records, class Weight>
void mirror::build(const Location* table, std::size_t vertex_count, const Records& records,
                   Weight weight) {
  std::vector<vertex_record> vertices(vertex_count + 1, vertex_record{0.0f, 0.0f, 0.0f, 0});
  std::size_t ends = 0;
  for (const auto& r : records) {
    if (r.source < vertex_count && r.target < vertex_count) {
      ++vertices[r.source].first;
      ++vertices[r.target].first;
      ends += 2;
    }
  }
  // Counts become the index one past each vertex's edges; the fill then
  // walks the records from the last back, moving each index down to the
  // vertex's first edge, so each vertex's edges come in record order and a
  // self-loop gives its vertex two consecutive entries.
  uint32_t running = 0;
  for (std::size_t v = 0; v < vertex_count; ++v) {
    running += vertices[v].first;
    vertices[v].first = running;
    vertices[v].x = table[v].x;
    vertices[v].y = table[v].y;
    vertices[v].z = table[v].z;
  }
  vertices[vertex_count].first = running;
  std::vector<out_edge> edges(ends);
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (r->source < vertex_count && r->target < vertex_count) {
      const float w = weight(r->source, r->target);
      edges[--vertices[r->target].first] = out_edge{r->source, w};
      edges[--vertices[r->source].first] = out_edge{r->target, w};
    }
  }
  std::vector<slot> slots(vertex_count, slot{0, 0.0f, 0, 0});
  vertices_.swap(vertices);
  edges_.swap(edges);
  slots_.swap(slots);
  std::vector<heap_entry>().swap(heap_);
  search_ = 0;
}

inline bool mirror::search(uint32_t start, uint32_t goal) {
  begin_search();
  heap_.clear();
  const vertex_record& goal_at = vertices_[goal];
  const auto estimate = [&goal_at, this](uint32_t v) {
    return pathgraph_distance::straight_line_distance(goal_at, vertices_[v]);
  };
  slot& s = touch(start);
  s.distance = 0.0f;
  set_colour(s, kGray);
  heap_push(start, estimate(start));
  while (!heap_.empty()) {
    const uint32_t u = heap_pop();
    slot& su = slots_[u];
    if (u == goal && su.distance < kInfinity) return true;
    const out_edge* const begin = edges_begin(u);
    const out_edge* const end = edges_end(u);
    for (const out_edge* e = begin; e != end; ++e) {
      __builtin_prefetch(&slots_[e->target], 1);
      __builtin_prefetch(&vertices_[e->target]);
    }
    for (const out_edge* e = begin; e != end; ++e) {
      const uint32_t v = e->target;
      slot& sv = touch(v);
      const uint32_t colour = sv.stamp & kColourMask;
      // The two-way relaxation of an undirected edge: v over u, else u
      // over v; either counts as a decrease for v.
      const float d_u = su.distance, d_v = sv.distance;
      bool decreased = false;
      const float over_u = closed_plus(d_u, e->weight);
      if (over_u < d_v) {
        sv.distance = over_u;
        sv.predecessor = u;
        decreased = true;
      } else {
        const float over_v = closed_plus(d_v, e->weight);
        if (over_v < d_u) {
          su.distance = over_v;
          su.predecessor = v;
          decreased = true;
        }
      }
      if (colour == kWhite) {
        // Discovered: pushed whether or not the relaxation held, at the
        // cost an untouched vertex has when it did not.
        set_colour(sv, kGray);
        heap_push(v, decreased ? closed_plus(sv.distance, estimate(v)) : kInfinity);
      } else if (decreased) {
        const float cost = closed_plus(sv.distance, estimate(v));
        if (colour == kGray) {
          heap_update(v, cost);
        } else {
          heap_push(v, cost);  // re-opened
          set_colour(sv, kGray);
        }
      }
    }
    set_colour(su, kBlack);
  }
  return false;
}

}  // namespace pathgraph_route

#endif
