// Real jobs under the ratewall command at 64 KiB/s, measured at the server:
// each job as a whole keeps its budget (never more than 2 % over it, and,
// given a machine that is not starved, close under it), every file arrives
// byte for byte, equal transfers end close together, and an upload beside
// a download keeps its own budget. SIGTERM to the command ends every curl
// of a job.
#include <gtest/gtest.h>

#include "command_util.h"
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

// A shell with a curl in the background and one in the foreground, the
// command sent SIGTERM halfway: both curls end with the job.
TEST(RealJobSignals, TermToTheCommandEndsEveryCurl) {
  char dir[] = "/tmp/ratewall-jobs-signal-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string root = dir;
  jobs::sh("mkdir -p '" + root + "/www'");
  jobs::write_random(root + "/www/f", 1024 * 1024);  // 16 s each at 64 KiB/s
  jobs::Server server(root);
  ASSERT_GT(server.port(), 0);
  const std::string url = server.url("f");
  const std::string script =
      "curl -sf -o /dev/null " + url + " & curl -sf -o /dev/null " + url + "; wait";
  const pid_t pid = command::start({"-d", "64k", "--", "/bin/sh", "-c", script}, {}, 3);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> curls;
  ASSERT_TRUE(command::eventually([&] {
    curls.clear();
    for (pid_t p : command::descendants(pid))
      if (driver::slurp(driver::fmt("/proc/%d/comm", p)) == "curl\n") curls.push_back(p);
    return curls.size() == 2;
  })) << "the two curls did not start";
  const std::vector<pid_t> job = command::descendants(pid);
  usleep(500000);  // both mid-transfer
  kill(pid, SIGTERM);
  const int status = command::wait_started(pid);
  const bool all_gone = command::eventually([&] {
    for (pid_t p : job)
      if (!command::gone(p)) return false;
    return true;
  });
  for (pid_t p : job)
    if (!command::gone(p)) kill(p, SIGKILL);
  server.stop();
  jobs::sh("rm -rf '" + root + "'");
  ASSERT_NE(status, -1) << "the command did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(all_gone) << "a curl outlived the job";
}

}  // namespace
