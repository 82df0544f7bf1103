// The route search's per-vertex slots: a slot written in one search reads
// as untouched in the next, also across the point where the search numbers
// run out and start again, and searches that cross the wrap give the same
// routes as searches that never reach it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "route_mirror.h"

namespace {

using pathgraph_route::mirror;

struct Position {
  float x, y, z;
};
struct Record {
  uint32_t source, target;
};

float weigh(const std::vector<Position>& p, uint32_t a, uint32_t b) {
  return pathgraph_distance::straight_line_distance(p[a], p[b]);
}

void build(mirror& m, const std::vector<Position>& points, const std::vector<Record>& records) {
  m.build(points.data(), points.size(), records,
          [&points](uint32_t a, uint32_t b) { return weigh(points, a, b); });
}

void expect_untouched(const mirror& m, uint32_t v) {
  EXPECT_EQ(m.distance(v), pathgraph_route::kInfinity) << v;
  EXPECT_EQ(m.predecessor(v), v) << v;
  EXPECT_EQ(m.colour(v), pathgraph_route::kWhite) << v;
}

const std::vector<Position> kFive = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};

TEST(RouteSlots, FirstTouchStartsFromTheUntouchedValues) {
  mirror m;
  build(m, kFive, {});
  m.begin_search();
  for (uint32_t v = 0; v < 5; ++v) expect_untouched(m, v);
  m.touch(2).distance = 3.0f;
  m.touch(3).predecessor = 1;
  EXPECT_EQ(m.distance(2), 3.0f);
  EXPECT_EQ(m.predecessor(2), 2u);
  EXPECT_EQ(m.colour(2), pathgraph_route::kWhite);
  EXPECT_EQ(m.predecessor(3), 1u);
  EXPECT_EQ(m.distance(3), pathgraph_route::kInfinity);
  // A second touch keeps what the first wrote.
  EXPECT_EQ(m.touch(2).distance, 3.0f);
  expect_untouched(m, 0);
}

// A last search number of 3 makes the wrap come every third search.
TEST(RouteSlots, NothingSurvivesIntoTheNextSearchAcrossTheWrap) {
  mirror m(3);
  build(m, kFive, {});
  for (int search = 0; search < 12; ++search) {
    SCOPED_TRACE(testing::Message() << "search " << search);
    m.begin_search();
    for (uint32_t v = 0; v < 5; ++v) expect_untouched(m, v);
    const uint32_t v = static_cast<uint32_t>(search % 5);
    m.touch(v).distance = 1.0f + static_cast<float>(search);
    m.touch((v + 1) % 5).predecessor = v;
    EXPECT_EQ(m.distance(v), 1.0f + static_cast<float>(search));
  }
}

// The real limit: every slot written before the wrap reads as untouched
// after it, also one stamped by search 1 when the numbers reach 1 again.
TEST(RouteSlots, NothingSurvivesTheWrapAtTheRealLimit) {
  mirror m;
  build(m, kFive, {});
  m.begin_search();
  m.touch(3).distance = 1.0f;
  m.touch(3).predecessor = 2;
  while (m.search_number() < mirror::kLastSearchNumber - 3) m.begin_search();
  for (int search = 0; search < 7; ++search) {
    m.begin_search();
    SCOPED_TRACE(testing::Message() << "search number " << m.search_number());
    for (uint32_t v = 0; v < 5; ++v) expect_untouched(m, v);
    m.touch(static_cast<uint32_t>(search % 3)).distance = 2.0f;
  }
}

// A 6 x 6 grid with its diagonals, integer coordinates (ties everywhere):
// a mirror whose numbers wrap every other search gives every route and
// length a mirror that never wraps gives, in the same sequence of searches.
TEST(RouteSlots, SearchesAcrossTheWrapGiveTheSameRoutes) {
  std::vector<Position> points;
  std::vector<Record> records;
  const uint32_t side = 6;
  for (uint32_t r = 0; r < side; ++r)
    for (uint32_t c = 0; c < side; ++c) points.push_back({float(c), float(r), 0.0f});
  for (uint32_t r = 0; r < side; ++r)
    for (uint32_t c = 0; c < side; ++c) {
      const uint32_t id = r * side + c;
      if (c + 1 < side) records.push_back({id, id + 1});
      if (r + 1 < side) records.push_back({id, id + side});
      if (c + 1 < side && r + 1 < side) records.push_back({id + side + 1, id});
    }
  mirror wrapping(2), plain;
  build(wrapping, points, records);
  build(plain, points, records);
  for (uint32_t start = 0; start < points.size(); start += 5)
    for (uint32_t goal = 0; goal < points.size(); ++goal) {
      if (goal == start) continue;
      SCOPED_TRACE(testing::Message() << start << " -> " << goal);
      ASSERT_TRUE(plain.search(start, goal));
      ASSERT_TRUE(wrapping.search(start, goal));
      for (uint32_t v = 0; v < points.size(); ++v) {
        EXPECT_EQ(wrapping.predecessor(v), plain.predecessor(v)) << v;
        EXPECT_EQ(wrapping.distance(v), plain.distance(v)) << v;
        EXPECT_EQ(wrapping.colour(v), plain.colour(v)) << v;
      }
    }
}

TEST(RouteSlots, RebuildForgetsEverything) {
  mirror m;
  build(m, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1}});
  m.begin_search();
  m.touch(1).distance = 2.0f;
  build(m, kFive, {});
  EXPECT_EQ(m.vertex_count(), 5u);
  m.begin_search();
  for (uint32_t v = 0; v < 5; ++v) expect_untouched(m, v);
}

}  // namespace
