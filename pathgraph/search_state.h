// Work memory of the route search, kept with a handle from one build to the
// next so that a search touches only the vertices it reaches. Each vertex
// has a hot slot, read for every edge the search examines, holding its
// colour and distance stamped with the number of the search that last wrote
// it; a cold slot with its predecessor and estimated total cost, written
// when its distance drops and read by the heap; and a heap position. A
// vertex whose stamp is older reads as one no search has touched yet: white,
// its own predecessor, distance and cost at the infinity value. Nothing is
// cleared between searches.
//
// Internal to the module; the property maps below are what the graph
// library's A* and heap read and write.
#ifndef PATHGRAPH_SEARCH_STATE_H
#define PATHGRAPH_SEARCH_STATE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/graph/properties.hpp>
#include <boost/property_map/property_map.hpp>

namespace pathgraph_search {

// 8 bytes each, so that eight vertices share a cache line.
struct alignas(8) hot_slot {
  uint32_t stamp;  // search number << 3 | colour (the graph library's value)
  float distance;
};
struct alignas(8) cold_slot {
  uint32_t predecessor;
  float cost;
};

typedef uint32_t vertex;

constexpr float kInfinity = std::numeric_limits<float>::max();
constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);
constexpr unsigned kColourBits = 3;
static_assert(boost::white_color == 0 && boost::gray_color < (1 << kColourBits) &&
                  boost::black_color < (1 << kColourBits),
              "a colour is kept in the low bits of the stamp, white as 0");

// What the maps of one search work on: the slots, the heap positions and
// the stamp of the search.
struct view {
  hot_slot* hot;
  cold_slot* cold;
  std::size_t* heap_index;
  uint32_t search;

  bool touched(vertex v) const { return (hot[v].stamp >> kColourBits) == search; }

  // Makes v's slots current with the untouched values first; returns its
  // hot slot.
  hot_slot& write(vertex v) const {
    hot_slot& h = hot[v];
    if ((h.stamp >> kColourBits) != search) {
      h = hot_slot{search << kColourBits, kInfinity};
      cold[v] = cold_slot{v, kInfinity};
    }
    return h;
  }
};

class state {
 public:
  static constexpr uint32_t kLastSearchNumber = (uint32_t{1} << (32 - kColourBits)) - 1;

  // last_search_number is how far the search numbers run before every
  // stamp is cleared and they start again; tests make it small.
  explicit state(uint32_t last_search_number = kLastSearchNumber) : last_(last_search_number) {}

  // Makes n untouched slots, replacing any earlier ones. Raises
  // std::bad_alloc and keeps the earlier slots when memory runs out.
  void reset(std::size_t n) {
    std::vector<hot_slot> hot(n, hot_slot{0, 0.0f});
    std::vector<cold_slot> cold(n, cold_slot{0, 0.0f});
    std::vector<std::size_t> positions(n, kNotInHeap);
    hot_.swap(hot);
    cold_.swap(cold);
    heap_index_.swap(positions);
    search_ = 0;
  }

  void release() {
    std::vector<hot_slot>().swap(hot_);
    std::vector<cold_slot>().swap(cold_);
    std::vector<std::size_t>().swap(heap_index_);
    search_ = 0;
  }

  std::size_t size() const { return hot_.size(); }

  // Starts a new search, in which every slot reads as untouched again, and
  // returns what its maps work on.
  view begin_search() {
    if (search_ == last_) {
      for (hot_slot& h : hot_) h.stamp = 0;
      search_ = 0;
    }
    ++search_;
    return current();
  }

  // What the maps of the latest search worked on.
  view current() { return view{hot_.data(), cold_.data(), heap_index_.data(), search_}; }

 private:
  std::vector<hot_slot> hot_;
  std::vector<cold_slot> cold_;
  // Written when a vertex enters the heap and read only while it is in
  // it, so it needs no stamp.
  std::vector<std::size_t> heap_index_;
  uint32_t search_ = 0;
  uint32_t last_;
};

/* --- Property maps over the slots ----------------------------------------- */

struct distance_map {
  view w;
};
struct cost_map {
  view w;
};
struct predecessor_map {
  view w;
};
struct heap_index_map {
  view w;
};
struct color_map {
  view w;
};

inline float get(const distance_map& m, vertex v) {
  return m.w.touched(v) ? m.w.hot[v].distance : kInfinity;
}
inline void put(const distance_map& m, vertex v, float value) { m.w.write(v).distance = value; }

// Only the heap reads costs, and only of vertices in it; every vertex enters
// the heap after its colour was written in this search, so its slot is
// current and needs no check on this, the heap's most frequent read.
inline float get(const cost_map& m, vertex v) { return m.w.cold[v].cost; }
inline void put(const cost_map& m, vertex v, float value) {
  m.w.write(v);
  m.w.cold[v].cost = value;
}

inline vertex get(const predecessor_map& m, vertex v) {
  return m.w.touched(v) ? m.w.cold[v].predecessor : v;
}
inline void put(const predecessor_map& m, vertex v, vertex value) {
  m.w.write(v);
  m.w.cold[v].predecessor = value;
}

inline std::size_t get(const heap_index_map& m, vertex v) { return m.w.heap_index[v]; }
inline void put(const heap_index_map& m, vertex v, std::size_t value) { m.w.heap_index[v] = value; }

// The stamp less this search's base is the colour when the stamp is
// current and at least 1 << kColourBits when it is older.
inline boost::default_color_type get(const color_map& m, vertex v) {
  const uint32_t offset = m.w.hot[v].stamp - (m.w.search << kColourBits);
  return offset < (1u << kColourBits) ? static_cast<boost::default_color_type>(offset)
                                      : boost::white_color;
}
inline void put(const color_map& m, vertex v, boost::default_color_type value) {
  m.w.write(v).stamp = m.w.search << kColourBits | static_cast<uint32_t>(value);
}

}  // namespace pathgraph_search

namespace boost {

template <class Value, class Map>
struct pathgraph_slot_map_traits {
  typedef uint32_t key_type;
  typedef Value value_type;
  typedef Value reference;
  typedef read_write_property_map_tag category;
};

template <>
struct property_traits<pathgraph_search::distance_map>
    : pathgraph_slot_map_traits<float, pathgraph_search::distance_map> {};
template <>
struct property_traits<pathgraph_search::cost_map>
    : pathgraph_slot_map_traits<float, pathgraph_search::cost_map> {};
template <>
struct property_traits<pathgraph_search::predecessor_map>
    : pathgraph_slot_map_traits<uint32_t, pathgraph_search::predecessor_map> {};
template <>
struct property_traits<pathgraph_search::heap_index_map>
    : pathgraph_slot_map_traits<std::size_t, pathgraph_search::heap_index_map> {};
template <>
struct property_traits<pathgraph_search::color_map>
    : pathgraph_slot_map_traits<default_color_type, pathgraph_search::color_map> {};

}  // namespace boost

#endif
