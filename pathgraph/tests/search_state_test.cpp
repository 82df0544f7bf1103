// The search's per-vertex slots: a slot written in one search reads as
// untouched in the next, also across the point where the search numbers run
// out and start again, and reads as the values a fresh search starts from.
#include <gtest/gtest.h>

#include <cstdint>

#include "search_state.h"

namespace {

using namespace pathgraph_search;

void expect_untouched(const view& w, uint32_t v) {
  EXPECT_EQ(get(distance_map{w}, v), kInfinity) << v;
  EXPECT_EQ(get(predecessor_map{w}, v), v) << v;
  EXPECT_EQ(get(color_map{w}, v), boost::white_color) << v;
}

TEST(SearchSlots, FirstWriteStartsFromTheUntouchedValues) {
  state s;
  s.reset(4);
  const view w = s.begin_search();
  for (uint32_t v = 0; v < 4; ++v) expect_untouched(w, v);
  put(cost_map{w}, 2, 7.5f);
  EXPECT_EQ(get(cost_map{w}, 2), 7.5f);
  put(distance_map{w}, 1, 3.0f);
  EXPECT_EQ(get(cost_map{w}, 1), kInfinity);
  EXPECT_EQ(get(distance_map{w}, 2), kInfinity);
  EXPECT_EQ(get(predecessor_map{w}, 2), 2u);
  EXPECT_EQ(get(color_map{w}, 2), boost::white_color);
  put(color_map{w}, 2, boost::gray_color);
  EXPECT_EQ(get(color_map{w}, 2), boost::gray_color);
  EXPECT_EQ(get(cost_map{w}, 2), 7.5f);
  put(color_map{w}, 2, boost::black_color);
  EXPECT_EQ(get(color_map{w}, 2), boost::black_color);
  put(predecessor_map{w}, 3, 1);
  put(heap_index_map{w}, 3, 9);
  EXPECT_EQ(get(predecessor_map{w}, 3), 1u);
  EXPECT_EQ(get(heap_index_map{w}, 3), 9u);
  expect_untouched(w, 0);
}

// A last search number of 3 makes the wrap come every third search.
TEST(SearchSlots, NothingSurvivesIntoTheNextSearchAcrossTheWrap) {
  state s(3);
  s.reset(5);
  for (int search = 0; search < 12; ++search) {
    SCOPED_TRACE(testing::Message() << "search " << search);
    const view w = s.begin_search();
    for (uint32_t v = 0; v < 5; ++v) expect_untouched(w, v);
    const uint32_t v = static_cast<uint32_t>(search % 5);
    put(distance_map{w}, v, 1.0f + static_cast<float>(search));
    put(color_map{w}, v, boost::black_color);
    put(predecessor_map{w}, (v + 1) % 5, v);
    EXPECT_EQ(get(distance_map{w}, v), 1.0f + static_cast<float>(search));
  }
}

// The real limit: the numbers must start again before a stamp's search bits
// run out, and every slot written before the wrap must read as untouched
// after it, also vertex 3's, stamped by search 1, when the numbers reach 1
// again.
TEST(SearchSlots, NothingSurvivesTheWrapAtTheRealLimit) {
  state s;
  s.reset(4);
  const view first = s.begin_search();
  put(distance_map{first}, 3, 1.0f);
  put(color_map{first}, 3, boost::black_color);
  put(predecessor_map{first}, 3, 2);
  // Two searches before the last number, the last, and four past the wrap.
  while (s.begin_search().search < state::kLastSearchNumber - 3) {
  }
  for (int search = 0; search < 7; ++search) {
    const view w = s.begin_search();
    SCOPED_TRACE(testing::Message() << "search number " << w.search);
    for (uint32_t v = 0; v < 4; ++v) expect_untouched(w, v);
    const uint32_t v = static_cast<uint32_t>(search % 3);
    put(distance_map{w}, v, 2.0f);
    put(color_map{w}, v, boost::gray_color);
    EXPECT_EQ(get(distance_map{w}, v), 2.0f);
    EXPECT_EQ(get(color_map{w}, v), boost::gray_color);
  }
}

TEST(SearchSlots, ResetForgetsEverything) {
  state s;
  s.reset(3);
  put(distance_map{s.begin_search()}, 1, 2.0f);
  s.reset(6);
  EXPECT_EQ(s.size(), 6u);
  const view w = s.begin_search();
  for (uint32_t v = 0; v < 6; ++v) expect_untouched(w, v);
}

}  // namespace
