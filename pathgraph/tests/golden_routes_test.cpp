// Routes on graphs full of equal-cost alternatives, compared byte for byte
// with golden_routes.expected: which of several shortest routes a search
// returns depends on the order in which it opens and closes vertices, so any
// change to that order shows here. Lengths are written as hexadecimal floats.
// PATHGRAPH_GOLDEN_OUT=<file> also writes what this build gives to that file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pathgraph_test_util.h"

using pathgraph_test::Graph;
using pathgraph_test::Point;

namespace {

constexpr int kSearchesPerGraph = 120;

// A side x side grid of unit squares; with diagonals every cell is also
// crossed both ways. Integer positions make many routes exactly as long.
void add_grid(Graph& g, uint32_t side, bool diagonals, float z_step) {
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col)
      g.vertex({static_cast<float>(col), static_cast<float>(row),
                z_step * static_cast<float>((row + col) % 2)});
  for (uint32_t row = 0; row < side; ++row)
    for (uint32_t col = 0; col < side; ++col) {
      const uint32_t id = row * side + col;
      if (col + 1 < side) g.edge(id, id + 1);
      if (row + 1 < side) g.edge(id + side, id);
      if (diagonals && col + 1 < side && row + 1 < side) {
        g.edge(id, id + side + 1);
        g.edge(id + 1, id + side);
      }
    }
}

// Random 3-D points on a coarse lattice, so that lengths repeat, with
// parallel edges, self-loops and vertices at the same place.
void add_lattice_graph(Graph& g, std::mt19937& rng) {
  constexpr uint32_t kVertices = 60;
  std::uniform_int_distribution<int> cell(0, 4);
  for (uint32_t i = 0; i < kVertices; ++i)
    g.vertex({static_cast<float>(cell(rng)), static_cast<float>(cell(rng)),
              static_cast<float>(cell(rng) % 2)});
  std::uniform_int_distribution<uint32_t> id(0, kVertices - 1);
  for (uint32_t i = 0; i < 3 * kVertices; ++i) {
    const uint32_t a = id(rng), b = id(rng);
    g.edge(a, b);
    if (i % 17 == 0) g.edge(b, a);
    if (i % 23 == 0) g.edge(a, a);
  }
}

void describe_searches(const Graph& g, uint32_t vertices, std::mt19937& rng, const char* name,
                       std::ostringstream& out) {
  std::uniform_int_distribution<uint32_t> id(0, vertices - 1);
  for (int i = 0; i < kSearchesPerGraph; ++i) {
    const uint32_t start = id(rng), goal = id(rng);
    const auto r = g.route(start, goal);
    char length[32];
    std::snprintf(length, sizeof length, "%a", static_cast<double>(r.length));
    out << name << ' ' << start << " -> " << goal << ": " << r.count << ' ' << length;
    for (uint32_t v : r.ids) out << ' ' << v;
    out << '\n';
  }
}

std::string golden_text() {
  std::ostringstream out;
  std::mt19937 rng(1220);
  {
    Graph g;
    add_grid(g, 14, false, 0.0f);
    g.build();
    describe_searches(g, 14 * 14, rng, "grid", out);
  }
  {
    Graph g;
    add_grid(g, 11, true, 0.0f);
    g.build();
    describe_searches(g, 11 * 11, rng, "diagonal-grid", out);
  }
  {
    Graph g;
    add_grid(g, 9, true, 1.0f);
    g.build();
    describe_searches(g, 9 * 9, rng, "ridged-grid", out);
  }
  for (int k = 0; k < 4; ++k) {
    Graph g;
    add_lattice_graph(g, rng);
    g.build();
    describe_searches(g, 60, rng, ("lattice-" + std::to_string(k)).c_str(), out);
  }
  return out.str();
}

TEST(GoldenRoutes, TiesAreBrokenAsBefore) {
  const std::string actual = golden_text();
  if (const char* path = std::getenv("PATHGRAPH_GOLDEN_OUT")) {
    std::ofstream(path) << actual;
  }
  std::ifstream file(PATHGRAPH_GOLDEN_FILE);
  ASSERT_TRUE(file) << "cannot read " << PATHGRAPH_GOLDEN_FILE;
  std::stringstream expected;
  expected << file.rdbuf();
  // Line by line, so that a failure names the search.
  std::istringstream want(expected.str()), got(actual);
  std::string want_line, got_line;
  int line = 0, differing = 0;
  while (std::getline(want, want_line)) {
    ++line;
    ASSERT_TRUE(std::getline(got, got_line)) << "output ends before line " << line;
    if (want_line != got_line && ++differing <= 10) {
      ADD_FAILURE() << "line " << line << "\n  expected: " << want_line
                    << "\n  actual:   " << got_line;
    }
  }
  EXPECT_FALSE(std::getline(got, got_line)) << "output has more lines than the golden file";
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(line, 7 * kSearchesPerGraph);
}

}  // namespace
