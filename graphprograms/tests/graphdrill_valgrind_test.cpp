// graphdrill under valgrind's memory checker: no invalid access, no use of
// uninitialised values and no leak, with the passing run's result intact.
#include <string>

#include <gtest/gtest.h>

#include "program_util.h"

namespace {

constexpr char kValgrindErrorStatus[] = "99";

TEST(GraphdrillUnderValgrind, RunsCleanAndPasses) {
  const ProgramRun run = run_program(
      {VALGRIND_PATH, "--quiet", std::string("--error-exitcode=") + kValgrindErrorStatus,
       "--leak-check=full", "--errors-for-leak-kinds=definite,indirect,possible", GRAPHDRILL_PATH});
  EXPECT_EQ(run.exit_status, 0) << run.err.substr(0, 4000);
  // With --quiet, valgrind writes only its error reports, each line marked
  // with "==<pid>==".
  EXPECT_EQ(run.err.find("=="), std::string::npos) << run.err.substr(0, 4000);
  const std::string tail = "tests PASSSEDD!!!\nwuhooooo";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

}  // namespace
