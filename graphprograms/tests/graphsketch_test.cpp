// Tests of the delivered graphsketch: its banner is its whole output.
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "program_util.h"

namespace {

TEST(Graphsketch, WritesOnlyItsBannerAndExitsZero) {
  std::ifstream expected_file(GRAPHSKETCH_EXPECTED, std::ios::binary);
  ASSERT_TRUE(expected_file) << GRAPHSKETCH_EXPECTED;
  std::ostringstream expected;
  expected << expected_file.rdbuf();

  const ProgramRun run = run_program({GRAPHSKETCH_PATH});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, expected.str());
  EXPECT_EQ(run.err, "");
}

// Its exit status is 0 whatever happens to its one line, a pipe without a
// reader included.
TEST(Graphsketch, ExitsZeroAlsoWhenItsOutputIsLost) {
  const std::pair<Stdout, const char*> targets[] = {
      {Stdout::kClosed, "standard output closed"},
      {Stdout::kFullDevice, "standard output on /dev/full"},
      {Stdout::kPipeReaderGone, "a pipe whose reader has gone"},
  };
  for (const auto& [target, name] : targets) {
    SCOPED_TRACE(name);
    const ProgramRun run = run_program({GRAPHSKETCH_PATH}, Streams::kSeparate, target);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
