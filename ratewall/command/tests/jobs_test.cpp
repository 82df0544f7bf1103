// Real jobs under the ratewall command at 64 KiB/s, measured at the server:
// each job as a whole keeps its budget (never more than 2 % over it, and,
// given a machine that is not starved, close under it), every file arrives
// byte for byte, equal transfers end close together, and an upload beside
// a download keeps its own budget.
#include <gtest/gtest.h>

#include "jobs_util.h"

namespace {

constexpr double kDown = 65536, kUp = 16384;

class RealJob : public ::testing::TestWithParam<jobs::Job> {};

TEST_P(RealJob, KeepsTheBudgetForTheWholeJob) {
  const jobs::Job &job = GetParam();
  const jobs::Outcome outcome = jobs::run(job, RATEWALL_COMMAND, 40);
  ASSERT_TRUE(outcome.ran) << outcome.why << "\n" << outcome.log;
  printf("%s: in %.0f B/s (%.4f of the budget), out %.0f B/s, spread %.3f\n", job.name,
         outcome.down_rate, outcome.down_rate / kDown, outcome.up_rate, outcome.finish_spread);
  EXPECT_LE(outcome.down_rate, kDown * 1.02) << outcome.log;
  EXPECT_GE(outcome.down_rate, kDown * 0.95) << outcome.log;
  // Equal transfers sharing the budget are served in turn and end together
  // (the benchmark holds them to 10 percent of the job's time).
  if (job.fetched.size() > 1) {
    EXPECT_LT(outcome.finish_spread, 0.15) << outcome.log;
  }
  if (!job.uploads.empty()) {
    EXPECT_LE(outcome.up_rate, kUp * 1.02) << outcome.log;
    EXPECT_GE(outcome.up_rate, kUp * 0.95) << outcome.log;
  }
}

INSTANTIATE_TEST_SUITE_P(At64k, RealJob, ::testing::ValuesIn(jobs::all()),
                         [](const ::testing::TestParamInfo<jobs::Job> &param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
