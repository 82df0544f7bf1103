// Readiness: poll counts tracked sockets whose queues can grant a byte now,
// sleeps one second before long waits and passes what is left of the timeout
// to the kernel; waits without limit (poll and select) never block past the
// end of the second on bytes already queued. Each case has a bounded wait.
#include "driver_util.h"

namespace {

constexpr double kClientTimeout = 20.0;

driver::Run readiness(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return driver::run_client(POLL_CLIENT, std::move(args), env, kClientTimeout);
}

using driver::num;

struct Wait {
  const char *name;
  int timeout;
  int send_after;  // ms until the peer sends a byte; negative: never
  int result;
  double min_ms, max_ms;
  int kernel_timeout;  // the timeout the trace shows for the kernel call
};

void PrintTo(const Wait &w, std::ostream *os) { *os << w.name; }

class PollTimeout : public ::testing::TestWithParam<Wait> {};

// Nothing queued: only the sleep rule and the kernel decide.
TEST_P(PollTimeout, SleepsThenLeavesTheRestToTheKernel) {
  const Wait &w = GetParam();
  driver::Run run = readiness({"timeout", std::to_string(w.timeout), std::to_string(w.send_after)});
  EXPECT_EQ(num(run, "result"), w.result);
  EXPECT_EQ(num(run, "revents"), w.result == 1 ? 1 : 0);
  EXPECT_GE(num(run, "ms"), w.min_ms);
  EXPECT_LE(num(run, "ms"), w.max_ms);
  const size_t sleeps = driver::lines_matching(
      run.err, driver::fmt("        >> do_poll sleeping for %d milliseconds", w.timeout));
  EXPECT_EQ(sleeps, w.timeout >= 1000 ? 1u : 0u);
  EXPECT_EQ(driver::lines_matching(
                run.err, driver::fmt("      >> poll({P}, 1, %d) = %d", w.kernel_timeout, w.result)),
            1u)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, PollTimeout,
    ::testing::Values(Wait{"zero", 0, -1, 0, 0, 300, 0},
                      Wait{"just_below_a_second", 999, -1, 0, 900, 1700, 999},
                      Wait{"one_second", 1000, -1, 0, 950, 1700, 0},
                      Wait{"five_seconds_data_at_1500ms", 5000, 1500, 1, 1400, 2600, 4000},
                      Wait{"five_seconds_nothing", 5000, -1, 0, 4800, 6800, 4000},
                      Wait{"no_limit_data_at_300ms", -1, 300, 1, 250, 2000, -1}),
    [](const ::testing::TestParamInfo<Wait> &c) { return std::string(c.param.name); });

TEST(Poll, QueuedBytesWithBudgetAreReadableWithoutAKernelCall) {
  driver::Run run = readiness({"queued"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_EQ(num(run, "revents"), 1);
  EXPECT_LT(num(run, "ms"), 200);
  EXPECT_EQ(driver::lines_matching(run.err, "      >> do_poll({P}, 1, 0) = 1"), 1u);
  EXPECT_EQ(driver::lines_matching(run.err, "      >> poll({P}, 1, 0) = {N}"), 0u);
}

struct SpentWait {
  const char *name;
  int timeout;
  int result;
  double min_ms, max_ms;
  const char *kernel_line;  // a kernel poll line and how often it must appear
  size_t kernel_calls;
};

void PrintTo(const SpentWait &w, std::ostream *os) { *os << w.name; }

class PollSpentWindow : public ::testing::TestWithParam<SpentWait> {};

// Bytes queued in a window whose budget is spent (4 of 10 granted early in a
// second): below one second the kernel decides; from one second on the sleep
// brings a new window; without a limit the wait ends with the second.
TEST_P(PollSpentWindow, QueuedBytesCountOnceTheWindowTurns) {
  const SpentWait &w = GetParam();
  driver::Run run = readiness({"spent", std::to_string(w.timeout)}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), w.result);  // never 0 for a call without a time limit
  EXPECT_EQ(num(run, "revents"), w.result);
  EXPECT_GE(num(run, "ms"), w.min_ms);
  EXPECT_LT(num(run, "ms"), w.max_ms);
  EXPECT_EQ(driver::lines_matching(run.err, w.kernel_line), w.kernel_calls) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, PollSpentWindow,
    ::testing::Values(
        SpentWait{"below_one_second", 500, 0, 450, 1000, "      >> poll({P}, 1, 500) = 0", 1},
        SpentWait{"one_second", 1000, 1, 950, 1700, "      >> poll({P}, 1, {I}) = {I}", 0},
        SpentWait{"no_limit", -1, 1, 0, 1500, "      >> poll({P}, 1, -1) = {I}", 0}),
    [](const ::testing::TestParamInfo<SpentWait> &c) { return std::string(c.param.name); });

TEST(Poll, OnlyQueueReadableEntriesAreReportedWhenAnyIs) {
  driver::Run run = readiness({"mixed"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "mixed"), 2);
  // a, writable-only, negative, file, b
  EXPECT_EQ(run.values["revents"], "1,0,0,0,1");
  EXPECT_EQ(num(run, "writable"), 1);
  EXPECT_EQ(num(run, "writable_revents"), 4);  // POLLOUT, from the kernel
}

TEST(Select, QueuedBytesAreReadableAtOnce) {
  driver::Run run = readiness({"select-queued"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_EQ(num(run, "isset"), 1);
  EXPECT_EQ(num(run, "wset"), 0);  // the answer describes the queues alone, as poll's
  EXPECT_LT(num(run, "ms"), 200);
}

TEST(Select, NoLimitWaitsOnlyToTheEndOfTheSecondForQueuedBytes) {
  driver::Run run = readiness({"select-spent", "-1"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_EQ(num(run, "isset"), 1);
  EXPECT_LT(num(run, "ms"), 1500);
  EXPECT_EQ(num(run, "then_read"), 4);
}

TEST(Select, ATimeLimitStillBoundsTheWait) {
  driver::Run run = readiness({"select-spent", "300"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 0);
  EXPECT_EQ(num(run, "isset"), 0);
  EXPECT_GE(num(run, "ms"), 250);
  EXPECT_LT(num(run, "ms"), 900);
  EXPECT_EQ(num(run, "left_us"), 0);
  EXPECT_EQ(num(run, "then_read"), 4);
}

}  // namespace
