// The grant logic alone, built from buffers.cpp with a fake clock: windows,
// sleeps and grants to the microsecond, without real time passing. The rest
// of the library is replaced by the few stubs buffers.cpp needs.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "grant_fakes.h"

namespace {

class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    RatelimClock = &kGrantClock;
    g_grant_clock = GrantClock();
    g_grant_clock.micros = 100 * 1000000L + 20000;  // 20 ms into second 100
    MaxBytesPerSec = 256;
    record = trackedsocket();
  }
  void TearDown() override { ratelim_destroy(&record.read_queue); }

  // Queues n bytes 0, 1, 2, ... as a kernel read would.
  void put(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(offset_ + i));
    offset_ += n;
    ratelim_put(&record.read_queue, bytes.data(), n);
  }
  // One grant of up to max bytes; checks the bytes are the next of the stream.
  size_t get(size_t max, int flags = 0) {
    const unsigned char *out = nullptr;
    ratelim_outcome outcome;
    size_t grant = ratelim_get(&record, &record.read_queue, &out, max, flags, &outcome);
    refused = outcome.refused;
    for (size_t i = 0; i < grant; ++i)
      EXPECT_EQ(out[i], static_cast<unsigned char>(taken_ + i)) << "byte " << taken_ + i;
    if (!(flags & kFlagPeek)) taken_ += grant;
    free(outcome.drained);
    return grant;
  }

  trackedsocket record;
  bool refused = false;

 private:
  size_t offset_ = 0, taken_ = 0;
};

TEST_F(Grants, ThousandBytesAtBudget256OnABlockingSocket) {
  put(1000);
  EXPECT_EQ(get(4096), 256u);
  EXPECT_TRUE(g_grant_clock.sleeps.empty());
  EXPECT_EQ(get(4096), 256u);
  // The window began 20 ms into the second: the sleep runs to its end.
  ASSERT_EQ(g_grant_clock.sleeps.size(), 1u);
  EXPECT_EQ(g_grant_clock.sleeps[0], 980000u);
  EXPECT_EQ(get(4096), 256u);  // a later second: a fresh window, no sleep
  EXPECT_EQ(g_grant_clock.sleeps.size(), 1u);
  EXPECT_EQ(get(4096), 232u);
  ASSERT_EQ(g_grant_clock.sleeps.size(), 2u);
  EXPECT_EQ(record.read_queue, nullptr);
}

TEST_F(Grants, NonBlockingSocketIsRefusedWithEagainUntilTheSecondChanges) {
  record.nonblocking = 1;
  put(1000);
  EXPECT_EQ(get(4096), 256u);
  errno = 0;
  EXPECT_EQ(get(4096), 0u);
  EXPECT_TRUE(refused);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(g_grant_clock.sleeps.size(), 1u);
  EXPECT_EQ(g_grant_clock.sleeps[0], kRefusalPauseMicros);
  g_grant_clock.micros += 1000000;
  EXPECT_EQ(get(4096), 256u);
  EXPECT_FALSE(refused);
}

TEST_F(Grants, PeeksNeverSleepNorConsume) {
  put(10);
  EXPECT_EQ(get(4, kFlagPeek), 4u);
  EXPECT_EQ(get(4), 4u);
  EXPECT_EQ(get(100, kFlagPeek), 6u);
  MaxBytesPerSec = 4;
  EXPECT_EQ(get(100, kFlagPeek), 0u);  // the window's 4 are spent
  EXPECT_TRUE(g_grant_clock.sleeps.empty());
  EXPECT_FALSE(refused);
}

TEST_F(Grants, EveryNewHeadStartsWithAWholeBudget) {
  put(200);
  put(200);
  EXPECT_EQ(get(4096), 200u);
  EXPECT_EQ(get(4096), 200u);
  EXPECT_TRUE(g_grant_clock.sleeps.empty());
}

TEST_F(Grants, NoCapHandsOutWhatIsAsked) {
  MaxBytesPerSec = 0;
  put(3000);
  EXPECT_EQ(get(1000), 1000u);
  EXPECT_EQ(get(4096), 2000u);
  EXPECT_TRUE(g_grant_clock.sleeps.empty());
}

TEST_F(Grants, AClockSetBackOpensNoWindow) {
  put(1000);
  EXPECT_EQ(get(4096), 256u);
  g_grant_clock.micros -= 5 * 1000000L;
  record.nonblocking = 1;
  EXPECT_EQ(get(4096), 0u);
  EXPECT_TRUE(refused);
}

struct DatagramCase {
  const char *name;
  uint64_t budget;
  std::vector<size_t> sizes;  // datagrams in one second, in order
  std::vector<bool> fit;      // whether each fits the window when it comes
};
void PrintTo(const DatagramCase &c, std::ostream *os) { *os << c.name; }

class DatagramWindow : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramWindow, TakesWholeDatagramsThatFit) {
  const DatagramCase &c = GetParam();
  RatelimClock = &kGrantClock;
  g_grant_clock = GrantClock();
  g_grant_clock.micros = 7 * 1000000L + 250000;
  MaxBytesPerSec = c.budget;
  ratelim_window window = {};
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    const bool fits = ratelim_window_fits(&window, c.sizes[i]);
    EXPECT_EQ(fits, c.fit[i]) << "datagram " << i;
    if (!fits) {
      ratelim_window_wait(&window);
      EXPECT_EQ(g_grant_clock.micros % 1000000, 0) << "slept to the change of second";
      EXPECT_TRUE(ratelim_window_fits(&window, c.sizes[i])) << "a fresh window takes any";
    }
    ratelim_window_count(&window, c.sizes[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, DatagramWindow,
    ::testing::Values(
        DatagramCase{"larger_than_the_budget_goes_alone", 256, {1000, 1}, {true, false}},
        DatagramCase{"two_that_fit", 256, {100, 156}, {true, true}},
        DatagramCase{"one_byte_too_many", 256, {100, 157}, {true, false}},
        DatagramCase{"no_cap", 0, {70000, 70000}, {true, true}},
        DatagramCase{"after_a_wait_the_window_is_fresh",
                     256,
                     {200, 200, 56, 1},
                     {true, false, true, false}}),
    [](const ::testing::TestParamInfo<DatagramCase> &c) { return std::string(c.param.name); });

TEST(DatagramWindowTime, ANewSecondOpensAFreshWindow) {
  RatelimClock = &kGrantClock;
  g_grant_clock = GrantClock();
  g_grant_clock.micros = 9 * 1000000L + 900000;
  MaxBytesPerSec = 256;
  ratelim_window window = {};
  EXPECT_TRUE(ratelim_window_fits(&window, 256));
  ratelim_window_count(&window, 256);
  EXPECT_FALSE(ratelim_window_fits(&window, 1));
  g_grant_clock.micros += 100000;  // second 10
  EXPECT_TRUE(ratelim_window_fits(&window, 256));
}

}  // namespace
