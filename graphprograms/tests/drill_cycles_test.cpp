// Tests of the drill's cycles run in process: with draws chosen by the test
// and with graphs whose counts are off, for the paths a run of the program
// does not take (removals on a graph without edges, failures that end the run
// and failures that let it go on), and with a standard output that only
// passes on what is flushed.
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/random/mersenne_twister.hpp>

#include "fault_graph_util.h"
#include "graph_drill.h"
#include "id_graph.h"
#include "program_util.h"
#include "capture_util.h"

namespace {

// Yields the lowest value and the middle of its range by turns. A uniform
// pick among n >= 5 vertices then lands on the first vertex and on one near
// the middle by turns, so phase 1 of the first cycle joins the same two
// vertices six times and leaves a single edge for four removal attempts.
struct AlternatingEngine {
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT32_MAX; }
  result_type operator()() {
    low_next_ = !low_next_;
    return low_next_ ? 0 : UINT32_C(0x80000000);
  }
  bool low_next_ = false;
};

struct DrillOutcome {
  int result;
  std::vector<std::string> narration;
  std::string dumps;
};

template <class Graph>
DrillOutcome run_drill_with_alternating_draws() {
  Graph g;
  AlternatingEngine gen;
  StreamCapture capture;
  const int result = graphdrill::drill_run(g, gen);
  return {result, split_lines(capture.err()), capture.out()};
}

// Lines from the one starting with `first` up to, not including, the next
// starting with `stop` (or the end).
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& first,
                                 const std::string& stop) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : lines) {
    if (inside && line.rfind(stop, 0) == 0) {
      break;
    }
    inside = inside || line == first;
    if (inside) {
      out.push_back(line);
    }
  }
  return out;
}

// Each line must match the pattern of the same index; both lists must be as long.
void expect_lines_match(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i << ": \"" << lines[i] << "\" against /" << patterns[i] << "/";
  }
}

std::size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

const char kNoEdgeLine[] = "no edge to remove, attempt skipped";

TEST(DrillOnEdgelessGraph, SkipsRemovalsWithoutFailing) {
  const DrillOutcome run = run_drill_with_alternating_draws<IdGraph>();
  EXPECT_EQ(run.result, graphdrill::kResultPassed);
  EXPECT_NE(run.dumps.find("tests PASSSEDD!!!\n"), std::string::npos);
  EXPECT_EQ(count_lines_starting(run.narration, "Testing "), 70u);

  // Phase 1 of the first cycle joins one pair six times; phase 2 removes that
  // edge and skips its second attempt, phase 3 skips both.
  const auto adds = section(run.narration, "Testing add_edge ...", "Testing remove_edge(u, v, g)");
  ASSERT_EQ(adds.size(), 7u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(adds[1], m, std::regex(R"(add_edge\((\d+),(\d+)\))")));
  const std::string pair = "(" + m[1].str() + "," + m[2].str() + ")";
  const std::string reversed = "(" + m[2].str() + "," + m[1].str() + ")";
  for (std::size_t i = 1; i < adds.size(); ++i) {
    EXPECT_TRUE(adds[i] == "add_edge" + pair || adds[i] == "add_edge" + reversed) << adds[i];
  }
  const auto removals =
      section(run.narration, "Testing remove_edge(u, v, g) ...", "Testing add_vertex");
  ASSERT_EQ(removals.size(), 8u) << ::testing::PrintToString(removals);
  EXPECT_TRUE(removals[1] == "remove_edge" + pair || removals[1] == "remove_edge" + reversed)
      << removals[1];
  const std::vector<std::string> rest(removals.begin() + 2, removals.end());
  EXPECT_EQ(rest, (std::vector<std::string>{kNoEdgeLine, "           Passed.",
                                            "Testing remove_edge(e, g) ...", kNoEdgeLine,
                                            kNoEdgeLine, "           Passed."}));
}

// The library's edge count is always wrong: phase 1 and phase 5 stop at their
// first check, phase 2 stops after its first removal, phase 3 still runs, and
// phase 6 ends the run in the first cycle.
TEST(DrillOnMiscountedEdges, StopsWhereEachFailureSays) {
  const DrillOutcome run = run_drill_with_alternating_draws<faultgraphs::EdgeMiscountGraph>();
  EXPECT_EQ(run.result, graphdrill::kResultFailed);
  EXPECT_EQ(run.dumps.find("tests PASSSEDD!!!"), std::string::npos);
  expect_lines_match(run.narration, {
                                        R"(Testing add_edge \.\.\.)",
                                        R"(add_edge\(\d+,\d+\))",
                                        R"(    Failed, invalid number of edges\.)",
                                        R"(Testing remove_edge\(u, v, g\) \.\.\.)",
                                        R"(remove_edge\(\d+,\d+\))",
                                        R"(    Failed\.)",
                                        R"(Testing remove_edge\(e, g\) \.\.\.)",
                                        kNoEdgeLine,
                                        kNoEdgeLine,
                                        R"(           Passed\.)",
                                        R"(Testing add_vertex \.\.\.)",
                                        R"(           Passed\.)",
                                        R"(Testing add_edge after add_vertex \.\.\.)",
                                        R"(add_edge\(5,\d+\))",
                                        R"(    Failed, invalid number of edges\.)",
                                        R"(Testing clear vertex \.\.\.)",
                                        R"(clearing vertex \d+)",
                                        R"(\*\*\*\* Failed)",
                                    });
}

// The library's vertex count is one short throughout. Phase 4 compares two
// library counts and passes; phase 7 compares a walk with the library count:
// the walk disagrees, the library count agrees, both lines are written and
// every cycle still runs.
TEST(DrillOnMiscountedVertices, WalkedCountFailsButTheRunGoesOn) {
  const DrillOutcome run = run_drill_with_alternating_draws<faultgraphs::VertexMiscountGraph>();
  EXPECT_EQ(run.result, graphdrill::kResultFailed);
  EXPECT_EQ(run.dumps.find("tests PASSSEDD!!!"), std::string::npos);
  EXPECT_EQ(count_lines_starting(run.narration, "Testing "), 70u);

  std::vector<std::string> verdicts;
  for (unsigned cycle = 1; cycle <= graphdrill::kCycles; ++cycle) {
    // After cycle r the graph holds 5 + r vertices and reports one fewer.
    const unsigned stored = 5 + cycle;
    verdicts.push_back("    Failed. N = " + std::to_string(stored) + " but should be " +
                       std::to_string(stored - 1));
    verdicts.push_back("           Passed.");
  }
  std::vector<std::string> seen;
  for (std::size_t i = 0; i + 1 < run.narration.size(); ++i) {
    if (run.narration[i].rfind("removing vertex ", 0) == 0) {
      seen.push_back(run.narration[i + 1]);
      if (i + 2 < run.narration.size()) {
        seen.push_back(run.narration[i + 2]);
      }
    }
  }
  EXPECT_EQ(seen, verdicts);
  EXPECT_EQ(count_lines_starting(run.narration, "    Failed"), graphdrill::kCycles);
}

// Every dump is flushed as it ends, so it is out before the next narration
// line even when nothing else would flush standard output.
TEST(DrillDumps, AreFlushedBeforeTheNextNarrationLine) {
  std::vector<std::string> lines;
  {
    IdGraph g;
    boost::random::mt19937 gen;
    FlushedOrderCapture capture;
    ASSERT_EQ(graphdrill::drill_run(g, gen), graphdrill::kResultPassed);
    lines = split_lines(capture.log());
  }
  // Narration lines that a dump follows, and the dump line expected next.
  const std::vector<std::pair<std::string, std::regex>> followed_by_dump = {
      {"Testing remove_edge(u, v, g) ...", std::regex(R"((\(\d+,\d+\) )*)")},
      {"Testing remove_edge(e, g) ...", std::regex(R"((\(\d+,\d+\) )*)")},
      {"Testing add_vertex ...", std::regex(R"((\d+ )+)")},
      {"Testing clear vertex ...", std::regex(R"(\d+ <--> (\d+ )*)")},
      {"clearing vertex ", std::regex(R"(\d+ <--> (\d+ )*)")},
      {"removing vertex ", std::regex(R"(\d+ <--> (\d+ )*)")},
  };
  unsigned checked = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    for (const auto& rule : followed_by_dump) {
      if (lines[i].rfind(rule.first, 0) == 0) {
        EXPECT_TRUE(std::regex_match(lines[i + 1], rule.second))
            << "line " << i + 1 << " \"" << lines[i] << "\" is followed by \"" << lines[i + 1]
            << "\"";
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, followed_by_dump.size() * graphdrill::kCycles);
}

}  // namespace
