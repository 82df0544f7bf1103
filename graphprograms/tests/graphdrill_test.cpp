// Tests of the delivered graphdrill run from outside: the passing run's exit
// status and last output, the order of the narration, the dump formats, the
// edge ids it hands out, repeatability, and the interleaving of both streams
// in one file.
#include <algorithm>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_util.h"

namespace {

const std::vector<std::string> kPhaseHeadings = {
    "Testing add_edge ...",
    "Testing remove_edge(u, v, g) ...",
    "Testing remove_edge(e, g) ...",
    "Testing add_vertex ...",
    "Testing add_edge after add_vertex ...",
    "Testing clear vertex ...",
    "Testing remove vertex ...",
};
constexpr unsigned kCycles = 10;

// What each line of standard output may be; print_vertices, print_graph,
// print_edges and print_edges2 lines, then the phase 1 report lines.
const std::regex kVerticesLine(R"((\d+ )*)");
const std::regex kGraphLine(R"(\d+ <--> (\d+ )*)");
const std::regex kEdgesLine(R"((\(\d+,\d+\) )*)");
const std::regex kEdgesWithIdsLine(R"((\d+\(\d+,\d+\) )*)");
const std::regex kInsertedLine(R"(inserted: [01])");
const std::regex kSourceLine(R"(source\(e,g\)0x[0-9a-f]+)");
const std::regex kTargetLine(R"(target\(e,g\)0x[0-9a-f]+)");
const std::regex kEdgeIdLine(R"(edge_id\[e\] = \d+)");

bool is_dump_line(const std::string& line) {
  for (const std::regex* format : {&kVerticesLine, &kGraphLine, &kEdgesLine, &kEdgesWithIdsLine,
                                   &kInsertedLine, &kSourceLine, &kTargetLine, &kEdgeIdLine}) {
    if (std::regex_match(line, *format)) {
      return true;
    }
  }
  return line == "finished printing" || line == "tests PASSSEDD!!!";
}

// Vertex handles are heap addresses, which move from run to run.
std::string mask_handles(const std::string& text) {
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x0");
}

class GraphdrillRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { first_ = new ProgramRun(run_program({GRAPHDRILL_PATH})); }
  static void TearDownTestSuite() {
    delete first_;
    first_ = nullptr;
  }
  static const ProgramRun& run() { return *first_; }
  static std::vector<std::string> out_lines() { return split_lines(first_->out); }
  static std::vector<std::string> err_lines() { return split_lines(first_->err); }

 private:
  static ProgramRun* first_;
};
ProgramRun* GraphdrillRun::first_ = nullptr;

TEST_F(GraphdrillRun, PassesAndEndsWithThePassLineAndNoNewline) {
  EXPECT_EQ(run().exit_status, 0);
  const std::string tail = "\ntests PASSSEDD!!!\nwuhooooo";
  ASSERT_GE(run().out.size(), tail.size());
  EXPECT_EQ(run().out.substr(run().out.size() - tail.size()), tail);
  EXPECT_EQ(run().err.find("Failed"), std::string::npos) << run().err;
}

TEST_F(GraphdrillRun, NarratesTenCyclesOfTheSevenPhasesInOrder) {
  std::vector<std::string> headings;
  for (const std::string& line : err_lines()) {
    if (line.rfind("Testing ", 0) == 0) {
      headings.push_back(line);
    }
  }
  std::vector<std::string> expected;
  for (unsigned cycle = 0; cycle < kCycles; ++cycle) {
    expected.insert(expected.end(), kPhaseHeadings.begin(), kPhaseHeadings.end());
  }
  EXPECT_EQ(headings, expected);
}

TEST_F(GraphdrillRun, EveryOutputLineHasADumpFormat) {
  const auto lines = out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "wuhooooo");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(is_dump_line(lines[i])) << "line " << i + 1 << ": \"" << lines[i] << "\"";
  }
}

// Phase 1 reports its adds in a fixed group of lines, and the ids it hands
// out come from a counter that grows at every attempt: six in phase 1 and
// four in phase 5 of each cycle.
TEST_F(GraphdrillRun, Phase1ReportsCarryTheCountersIds) {
  const auto lines = out_lines();
  unsigned reports = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("inserted: ", 0) != 0) {
      continue;
    }
    ASSERT_LT(i + 5, lines.size());
    EXPECT_TRUE(std::regex_match(lines[i + 1], kSourceLine)) << lines[i + 1];
    EXPECT_TRUE(std::regex_match(lines[i + 2], kTargetLine)) << lines[i + 2];
    EXPECT_TRUE(std::regex_match(lines[i + 4], kEdgesWithIdsLine)) << lines[i + 4];
    const unsigned long counter = 10 * (reports / 6) + reports % 6;
    const unsigned long id = std::stoul(lines[i + 3].substr(std::string("edge_id[e] = ").size()));
    if (lines[i] == "inserted: 1") {
      EXPECT_EQ(id, counter) << "report " << reports;
      // The new edge shows in the print_edges2 dump under its id.
      EXPECT_NE((" " + lines[i + 4]).find(" " + std::to_string(id) + "("), std::string::npos)
          << lines[i + 4];
    } else {
      EXPECT_LT(id, counter) << "report " << reports;
    }
    ++reports;
  }
  EXPECT_EQ(reports, 6 * kCycles);
}

// Five starting vertices, two more and one fewer per cycle: the graph's last
// dump, after the last removal, lists 15 distinct ids of at most 24.
TEST_F(GraphdrillRun, EndsWithFifteenVertices) {
  const auto lines = out_lines();
  ASSERT_GE(lines.size(), 3u);
  const std::size_t last = lines.size() - 3;  // the print_edges line before the pass line
  ASSERT_TRUE(std::regex_match(lines[last], kEdgesLine)) << lines[last];
  std::set<unsigned long> ids;
  for (std::size_t i = last; i-- > 0 && std::regex_match(lines[i], kGraphLine);) {
    ids.insert(std::stoul(lines[i]));
  }
  EXPECT_EQ(ids.size(), 15u);
  EXPECT_LE(*ids.rbegin(), 24u);
}

TEST_F(GraphdrillRun, SecondRunIsTheSame) {
  const ProgramRun again = run_program({GRAPHDRILL_PATH});
  EXPECT_EQ(again.exit_status, run().exit_status);
  EXPECT_EQ(again.err, run().err);
  EXPECT_EQ(mask_handles(again.out), mask_handles(run().out));
}

// Both streams to one file: the dumps are flushed as they end, so every line
// stays whole, each stream reads as when captured alone, and the narration
// sits between the dumps where the program wrote it.
TEST_F(GraphdrillRun, BothStreamsInOneFileReadInProgramOrder) {
  const ProgramRun merged = run_program({GRAPHDRILL_PATH}, Streams::kOneFile);
  EXPECT_EQ(merged.exit_status, 0);
  const auto lines = split_lines(mask_handles(merged.out));
  std::vector<std::string> dumps, narration;
  for (const std::string& line : lines) {
    (is_dump_line(line) || line == "wuhooooo" ? dumps : narration).push_back(line);
  }
  EXPECT_EQ(dumps, split_lines(mask_handles(run().out)));
  EXPECT_EQ(narration, err_lines());

  unsigned phase1_adds = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "Testing add_vertex ...") {
      EXPECT_TRUE(std::regex_match(lines[i + 1], kVerticesLine)) << "after line " << i + 1;
    }
    if (lines[i] == "Testing remove_edge(u, v, g) ...") {
      EXPECT_TRUE(std::regex_match(lines[i + 1], kEdgesLine)) << "after line " << i + 1;
    }
    if (lines[i].rfind("add_edge(", 0) == 0 && lines[i + 1].rfind("inserted: ", 0) == 0) {
      ++phase1_adds;
    }
  }
  EXPECT_EQ(phase1_adds, 6 * kCycles);
}

// Output that never arrived is a failure: with standard output closed, on a
// full device or on a pipe whose reader has gone, the run ends with status
// 255 and one line on the error stream naming the error, after the narration
// of a complete run. A closed pipe does not kill the program.
struct LostOutputCase {
  const char* name;
  Stdout target;
  const char* reason;
};

void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class GraphdrillLostOutput : public ::testing::TestWithParam<LostOutputCase> {};

TEST_P(GraphdrillLostOutput, ExitsWithFailureAndSaysWhy) {
  const LostOutputCase& c = GetParam();
  const ProgramRun run = run_program({GRAPHDRILL_PATH}, Streams::kSeparate, c.target);
  EXPECT_EQ(run.exit_status, 255);
  const auto lines = split_lines(run.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string("graphdrill: write error on standard output: ") + c.reason);
  unsigned error_lines = 0;
  for (const std::string& line : lines) {
    error_lines += line.find("write error") != std::string::npos;
  }
  EXPECT_EQ(error_lines, 1u);
  // The drill itself ran to its end; only the output went missing.
  EXPECT_EQ(run.err.find("Failed"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Testing remove vertex ..."),
            static_cast<long>(kCycles));
}

INSTANTIATE_TEST_SUITE_P(
    Graphdrill, GraphdrillLostOutput,
    ::testing::Values(
        LostOutputCase{"StdoutClosed", Stdout::kClosed, "Bad file descriptor"},
        LostOutputCase{"StdoutOnDevFull", Stdout::kFullDevice, "No space left on device"},
        LostOutputCase{"PipeReaderGone", Stdout::kPipeReaderGone, "Broken pipe"},
        LostOutputCase{"PipeReaderLeftAfterFirstLine", Stdout::kPipeFirstLineRead, "Broken pipe"}),
    [](const ::testing::TestParamInfo<LostOutputCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
