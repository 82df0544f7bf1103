// Checks of the graph library behaviour the drill is built on, so that a
// library update that changes it shows here rather than as a different run:
// random picks draw only among two or more candidates, and adding an edge
// between vertices already joined stores nothing and hands back the old edge.
#include <cstdint>

#include <boost/graph/random.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/tuple/tuple.hpp>
#include <gtest/gtest.h>

#include "id_graph.h"

namespace {

// A generator that counts how often it is asked for a number.
struct CountingEngine {
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT32_MAX; }
  result_type operator()() {
    ++draws;
    return engine();
  }
  boost::random::mt19937 engine;
  unsigned draws = 0;
};

TEST(LibraryRandomPicks, DrawOnlyAmongTwoOrMoreCandidates) {
  IdGraph g;
  CountingEngine gen;
  const auto a = add_vertex(g);
  EXPECT_EQ(boost::random_vertex(g, gen), a);
  EXPECT_EQ(gen.draws, 0u);

  const auto b = add_vertex(g);
  const auto ab = add_edge(a, b, g).first;
  EXPECT_EQ(boost::random_edge(g, gen), ab);
  EXPECT_EQ(gen.draws, 0u);

  boost::random_vertex(g, gen);
  EXPECT_EQ(gen.draws, 1u);
  add_edge(b, add_vertex(g), g);
  boost::random_edge(g, gen);
  EXPECT_EQ(gen.draws, 2u);
}

TEST(LibraryAddEdge, RepeatedPairReturnsTheStoredEdgeInTheOrderPassed) {
  IdGraph g;
  const auto a = add_vertex(g), b = add_vertex(g);
  add_edge(a, b, IdGraph::edge_property_type(40), g);
  IdGraph::edge_descriptor e;
  bool inserted = true;
  boost::tuples::tie(e, inserted) = add_edge(b, a, IdGraph::edge_property_type(41), g);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(source(e, g), b);
  EXPECT_EQ(target(e, g), a);
  EXPECT_EQ(get(edge_id, g, e), 40u);
  EXPECT_EQ(num_edges(g), 1u);
}

}  // namespace
