// Work memory of the route search, kept with a handle from one build to the
// next so that a search touches only the vertices it reaches. Each vertex
// has one slot holding its colour, predecessor, distance, estimated total
// cost and heap position, stamped with the number of the search that last
// wrote it. A slot with an older stamp reads as a vertex no search has
// touched yet: white, its own predecessor, distance and cost at the
// infinity value, in no heap. Nothing is cleared between searches.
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

struct slot {
    uint32_t stamp;  // search number << 2 | colour code
    uint32_t predecessor;
    float distance;
    float cost;
    std::size_t heap_index;
};

class state {
public:
    typedef uint32_t vertex;

    static constexpr float kInfinity = std::numeric_limits<float>::max();
    static constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);
    static constexpr uint32_t kLastSearchNumber = (uint32_t{1} << 30) - 1;

    // last_search_number is how far the search numbers run before every
    // stamp is cleared and they start again; tests make it small.
    explicit state(uint32_t last_search_number = kLastSearchNumber) : last_(last_search_number) {}

    // Makes n untouched slots, replacing any earlier ones. Raises
    // std::bad_alloc and keeps the earlier slots when memory runs out.
    void reset(std::size_t n) {
        std::vector<slot> fresh(n, slot{0, 0, 0.0f, 0.0f, 0});
        slots_.swap(fresh);
        search_ = 0;
    }

    void release() {
        std::vector<slot>().swap(slots_);
        search_ = 0;
    }

    std::size_t size() const { return slots_.size(); }

    // Starts a new search: every slot reads as untouched again.
    void begin_search() {
        if (search_ == last_) {
            for (slot& s : slots_) s.stamp = 0;
            search_ = 0;
        }
        ++search_;
    }

    bool touched(vertex v) const { return (slots_[v].stamp >> 2) == search_; }

    // The slot of v for writing, made current with the untouched values first.
    slot& write(vertex v) {
        slot& s = slots_[v];
        if ((s.stamp >> 2) != search_) {
            s = slot{search_ << 2 | kWhite, v, kInfinity, kInfinity, kNotInHeap};
        }
        return s;
    }

    const slot& read(vertex v) const { return slots_[v]; }

    static constexpr uint32_t kWhite = 0, kGray = 1, kBlack = 2;

private:
    std::vector<slot> slots_;
    uint32_t search_ = 0;
    uint32_t last_;
};

/* --- Property maps over the slots ----------------------------------------- */

struct distance_map {
    state* s;
};
struct cost_map {
    state* s;
};
struct predecessor_map {
    state* s;
};
struct heap_index_map {
    state* s;
};
struct color_map {
    state* s;
};

inline float get(distance_map m, state::vertex v) {
    return m.s->touched(v) ? m.s->read(v).distance : state::kInfinity;
}
inline void put(distance_map m, state::vertex v, float value) { m.s->write(v).distance = value; }

inline float get(cost_map m, state::vertex v) {
    return m.s->touched(v) ? m.s->read(v).cost : state::kInfinity;
}
inline void put(cost_map m, state::vertex v, float value) { m.s->write(v).cost = value; }

inline state::vertex get(predecessor_map m, state::vertex v) {
    return m.s->touched(v) ? m.s->read(v).predecessor : v;
}
inline void put(predecessor_map m, state::vertex v, state::vertex value) { m.s->write(v).predecessor = value; }

inline std::size_t get(heap_index_map m, state::vertex v) {
    return m.s->touched(v) ? m.s->read(v).heap_index : state::kNotInHeap;
}
inline void put(heap_index_map m, state::vertex v, std::size_t value) { m.s->write(v).heap_index = value; }

inline boost::default_color_type get(color_map m, state::vertex v) {
    if (!m.s->touched(v)) return boost::white_color;
    switch (m.s->read(v).stamp & 3u) {
        case state::kGray: return boost::gray_color;
        case state::kBlack: return boost::black_color;
        default: return boost::white_color;
    }
}
inline void put(color_map m, state::vertex v, boost::default_color_type value) {
    slot& s = m.s->write(v);
    const uint32_t code = value == boost::gray_color ? state::kGray
                          : value == boost::black_color ? state::kBlack
                                                        : state::kWhite;
    s.stamp = (s.stamp & ~3u) | code;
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
struct property_traits<pathgraph_search::cost_map> : pathgraph_slot_map_traits<float, pathgraph_search::cost_map> {};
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
