// The per-second budget on tracked sockets: grant sizes and sleeps of reads
// on blocking and non-blocking sockets, budgets taken from KARVEL_BPS, peeks
// in a spent window, limited writes, allocation failure, and byte-exact
// transfers at several budgets. Time bounds are generous: the windows follow
// the wall clock's seconds.
#include "driver_util.h"

namespace {

constexpr double kClientTimeout = 25.0;
// The line of a blocking sleep; its count of microseconds varies.
const char *const kSleepLine = "      >> sleeping for {N} microseconds on blocking socket...";

driver::Run budget(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return driver::run_client(BUDGET_CLIENT, std::move(args), env, kClientTimeout);
}

using driver::num;

TEST(Budget, BlockingReadsSleepToTheNextWindow) {
  // KARVEL_BPS unset: 256 bytes per window.
  driver::Run run = budget({"reads-blocking"});
  EXPECT_EQ(num(run, "r1"), 256);
  EXPECT_EQ(num(run, "r2"), 256);
  EXPECT_EQ(num(run, "r3"), 256);
  EXPECT_EQ(num(run, "r4"), 232);
  EXPECT_LT(num(run, "d1"), 300);
  EXPECT_GT(num(run, "d2"), 600);  // started early in a second: most of it is slept
  EXPECT_LT(num(run, "d2"), 1400);
  EXPECT_LT(num(run, "d3"), 300);  // a later second: granted at once
  EXPECT_GT(num(run, "d4"), 600);
  EXPECT_LT(num(run, "d4"), 1400);
  EXPECT_EQ(driver::lines_matching(run.err, kSleepLine), 2u);
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "received"), 1000);
  EXPECT_EQ(num(run, "queue_empty"), 1);
}

TEST(Budget, NonBlockingReadsFailWithEagainUntilTheSecondChanges) {
  driver::Run run = budget({"reads-nonblocking"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "r1"), 256);
  EXPECT_LT(num(run, "d1"), 300);
  EXPECT_EQ(num(run, "r2"), -1);
  EXPECT_EQ(num(run, "e2"), 11);
  EXPECT_GE(num(run, "d2"), 15);  // the 20 ms pause
  EXPECT_LT(num(run, "d2"), 500);
  EXPECT_EQ(num(run, "later"), 256);
  EXPECT_EQ(num(run, "later_second_changed"), 1);
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(driver::lines_matching(run.err, kSleepLine), 0u);
}

struct BudgetValue {
  const char *name;
  const char *env;  // nullptr: KARVEL_BPS unset
  double first_grant;
};

void PrintTo(const BudgetValue &c, std::ostream *os) { *os << c.name; }

class BudgetFromEnvironment : public ::testing::TestWithParam<BudgetValue> {};

// 3000 bytes queued by the peer; the first read of 4096 is granted at most
// the budget, at once.
TEST_P(BudgetFromEnvironment, FirstReadIsGrantedTheBudget) {
  const BudgetValue &c = GetParam();
  std::vector<std::string> env;
  if (c.env) env.push_back(std::string("KARVEL_BPS=") + c.env);
  driver::Run run = budget({"first", "3000", "4096"}, env);
  EXPECT_EQ(num(run, "r1"), c.first_grant);
  EXPECT_LT(num(run, "d1"), 500);
  EXPECT_EQ(num(run, "intact"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BudgetFromEnvironment,
    ::testing::Values(
        BudgetValue{"unset", nullptr, 256}, BudgetValue{"thousand", "1000", 1000},
        BudgetValue{"zero_is_no_cap", "0", 3000}, BudgetValue{"text_is_no_cap", "abc", 3000},
        BudgetValue{"leading_blanks", "  300", 300}, BudgetValue{"plus_sign", "+77", 77},
        BudgetValue{"trailing_text", "12abc", 12}, BudgetValue{"minus_one_wraps", "-1", 3000},
        BudgetValue{"beyond_64_bits", "99999999999999999999999", 3000}),
    [](const ::testing::TestParamInfo<BudgetValue> &c) { return std::string(c.param.name); });

TEST(Budget, MessagesWithinTheBudgetAreNeverDelayed) {
  driver::Run run = budget({"messages"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_LT(num(run, "total_ms"), 800);  // 2000 bytes at 256 per window
  EXPECT_EQ(driver::lines_matching(run.err, kSleepLine), 0u);
}

TEST(Budget, PeekInASpentWindowWaitsOnABlockingSocket) {
  driver::Run run = budget({"peek-spent-blocking"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(run.values["first"], "0123");
  EXPECT_EQ(num(run, "peek"), 4);  // never 0, which callers take for end of stream
  EXPECT_EQ(run.values["peeked"], "4567");
  EXPECT_GT(num(run, "peek_ms"), 500);
  EXPECT_LT(num(run, "peek_ms"), 1400);
  EXPECT_EQ(run.values["next"], "4567");
}

TEST(Budget, PeekInASpentWindowFailsWithEagainOnANonBlockingSocket) {
  driver::Run run = budget({"peek-spent-nonblocking"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(run.values["first"], "0123");
  EXPECT_EQ(num(run, "peek"), -1);
  EXPECT_EQ(num(run, "peek_errno"), 11);
  EXPECT_LT(num(run, "peek_ms"), 500);
  EXPECT_EQ(run.values["next"], "4567");
}

TEST(Budget, BlockingWriteSendsEverythingWindowByWindow) {
  driver::Run run = budget({"write-blocking", "1000"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "w1"), 1000);
  EXPECT_EQ(num(run, "calls"), 1);
  EXPECT_GT(num(run, "write_ms"), 800);
  EXPECT_LT(num(run, "write_ms"), 3000);
  EXPECT_EQ(driver::lines_matching(run.err, kSleepLine), 2u);
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "extra"), -1);  // nothing beyond the reported count
  EXPECT_EQ(num(run, "write_queue_empty"), 1);
}

TEST(Budget, NonBlockingWriteTakesOneGrantAndKeepsNothing) {
  driver::Run run = budget({"write-nonblocking", "1000"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "w1"), 256);
  EXPECT_EQ(num(run, "sent"), 1000);
  EXPECT_EQ(num(run, "calls"), 4);  // 256, 256, 256, 232: the caller sends the rest again
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "extra"), -1);  // no byte sent twice
  EXPECT_EQ(num(run, "write_queue_empty"), 1);
}

TEST(Budget, SendAndSendtoAreNeverDelayed) {
  driver::Run run = budget({"send", "1000"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "send"), 1000);
  EXPECT_EQ(num(run, "sendto"), 1000);
  EXPECT_LT(num(run, "send_ms"), 300);
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(driver::lines_matching(run.err, "      >> ratelim_put(len={N})"), 0u);
}

TEST(Budget, NoMemoryForABufferHandsTheBytesOverUnlimited) {
  if (RATEWALL_SANITIZED) GTEST_SKIP() << "the client replaces malloc, which ASan owns";
  driver::Run run = budget({"no-memory"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "read"), 1000);
  EXPECT_EQ(num(run, "read_intact"), 1);
  EXPECT_EQ(num(run, "write"), 1000);
  EXPECT_EQ(num(run, "write_intact"), 1);
}

struct Transfer {
  const char *name;
  const char *bps;
  const char *sockets;
  const char *bytes;
  const char *read_size;
  const char *mode;  // blocking, poll (non-blocking sockets) or peek
  bool may_sleep;
};

void PrintTo(const Transfer &t, std::ostream *os) { *os << t.name; }

class Integrity : public ::testing::TestWithParam<Transfer> {};

TEST_P(Integrity, BytesArriveWholeAndInOrder) {
  const Transfer &t = GetParam();
  driver::Run run = budget({"integrity", t.sockets, t.bytes, t.read_size, t.mode},
                           {std::string("KARVEL_BPS=") + t.bps});
  EXPECT_EQ(num(run, "complete"), 1);
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "peeks_match"), 1);
  if (!t.may_sleep) {
    EXPECT_EQ(driver::lines_matching(run.err, kSleepLine), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, Integrity,
    ::testing::Values(
        Transfer{"uncapped_blocking", "0", "3", "65536", "4096", "blocking", false},
        Transfer{"reads_within_budget", "8192", "3", "65536", "4096", "blocking", false},
        Transfer{"capped_polled_nonblocking", "1000", "3", "3000", "1500", "poll", true},
        Transfer{"capped_blocking_with_peeks", "300", "1", "1200", "400", "peek", true},
        Transfer{"uncapped_peeks", "0", "2", "20000", "700", "peek", false}),
    [](const ::testing::TestParamInfo<Transfer> &c) { return std::string(c.param.name); });

}  // namespace
