// The tree scope's reservation clock, exactly, at moments the test chooses:
// what a budget holds and costs to the nanosecond, the one-second cap, turns
// taken in the order they were reserved, bytes given back, the bound over
// random grants, and no byte granted twice when threads race for one budget.
// Built from the budget's source with fakes for the rest of the library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "internal.h"

// Fakes of what the budget's source needs from the rest of the library.
void karvel_log(const char *, ...) {}
trackedsocket Socket[RATEWALL_TABLE_SIZE];
bool trackedsocket_nonblocking(const trackedsocket *) { return false; }
uint64_t pace_quantum(uint64_t rate) { return rate < 512 ? rate : 512; }
namespace {
void no_now(struct timeval *now) { *now = timeval(); }
void no_sleep(unsigned long) {}
const ratelim_clock kNoClock = {no_now, no_sleep};
}  // namespace
const ratelim_clock *RatelimClock = &kNoClock;

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kStart = 5000 * kSecond;  // the segment was made here

TEST(TreeBudget, CostsItsShareRoundedUp) {
  EXPECT_EQ(tree_cost(0, 1000), 0);
  EXPECT_EQ(tree_cost(1000, 1000), kSecond);
  EXPECT_EQ(tree_cost(1, 3), 333333334);
  EXPECT_EQ(tree_cost(65536, 65536 * 2), kSecond / 2);
  EXPECT_EQ(tree_cost(1, UINT64_MAX), 1);  // never free
  // Near 2^64 nothing wraps.
  EXPECT_EQ(tree_cost(UINT64_MAX - 1, UINT64_MAX), kSecond);
  EXPECT_GT(tree_cost(UINT64_MAX, 1), 0);
}

TEST(TreeBudget, StartsEmptyAndFillsAtTheRateUpToOneSecond) {
  EXPECT_EQ(tree_available(kStart, 1000, kStart), 0u);
  EXPECT_EQ(tree_available(kStart, 1000, kStart + kSecond / 4), 250u);
  EXPECT_EQ(tree_available(kStart, 1000, kStart + kSecond), 1000u);
  EXPECT_EQ(tree_available(kStart, 1000, kStart + 60 * kSecond),
            1000u);                                               // idle: one second's worth
  EXPECT_EQ(tree_available(kStart + kSecond, 1000, kStart), 0u);  // spent ahead
  EXPECT_EQ(tree_available(kStart, UINT64_MAX, kStart + kSecond),
            UINT64_MAX / 1000000000 * 1000000000 + UINT64_MAX % 1000000000);
  EXPECT_EQ(tree_ready_at(kStart, 1000, 250, kStart), kStart + kSecond / 4);
  EXPECT_EQ(tree_ready_at(kStart, 1000, 5000, kStart), kStart + kSecond);  // at most a budget
  EXPECT_EQ(tree_ready_at(kStart, 1000, 1, kStart + kSecond), kStart + kSecond);
}

TEST(TreeBudget, TakesWhatIsThereOnlyWhenTheNeedIsMet) {
  tree_budget b{kStart};
  const int64_t now = kStart + kSecond / 2;  // 500 there
  EXPECT_EQ(tree_try_take(&b, 1000, 800, 600, now), 0u);
  EXPECT_EQ(b.next_free, kStart) << "a refusal takes nothing";
  EXPECT_EQ(tree_try_take(&b, 1000, 800, 100, now), 500u);
  EXPECT_EQ(b.next_free, now);
  EXPECT_EQ(tree_try_take(&b, 1000, 800, 1, now), 0u);
  EXPECT_EQ(tree_try_take(&b, 1000, 100, 1, now + kSecond / 10), 100u);
}

TEST(TreeBudget, ReservationsAreServedInTheOrderTheyWereMade) {
  tree_budget b{kStart};
  // Three callers at one moment: each waits for the one before.
  EXPECT_EQ(tree_reserve(&b, 1000, 100, kStart), kStart + kSecond / 10);
  EXPECT_EQ(tree_reserve(&b, 1000, 100, kStart), kStart + 2 * kSecond / 10);
  EXPECT_EQ(tree_reserve(&b, 1000, 300, kStart), kStart + 5 * kSecond / 10);
  // One that comes after an idle spell gets at most a second's worth free.
  tree_budget idle{kStart};
  EXPECT_EQ(tree_reserve(&idle, 1000, 1500, kStart + 10 * kSecond),
            kStart + 10 * kSecond + kSecond / 2);
}

TEST(TreeBudget, BytesGivenBackAreThereAgainUpToOneSecondsWorth) {
  tree_budget b{kStart};
  const int64_t now = kStart + kSecond;
  EXPECT_EQ(tree_try_take(&b, 1000, 1000, 1, now), 1000u);
  tree_give_back(&b, 1000, 400, now);
  EXPECT_EQ(tree_available(b.next_free, 1000, now), 400u);
  tree_give_back(&b, 1000, 5000, now);
  EXPECT_EQ(tree_available(b.next_free, 1000, now), 1000u);
}

// Random grants and reservations at random moments: the bytes granted by any
// moment t never exceed rate * (t - start) + rate.
TEST(TreeBudget, RandomGrantsNeverExceedTheBound) {
  unsigned seed = 2024;
  if (const char *s = getenv("TREE_SEED")) seed = static_cast<unsigned>(strtoul(s, nullptr, 10));
  std::mt19937_64 random(seed);
  for (int round = 0; round < 50; ++round) {
    const uint64_t rate = 1 + random() % 1000000;
    tree_budget b{kStart};
    int64_t now = kStart;
    uint64_t granted = 0;
    for (int i = 0; i < 2000; ++i) {
      now += static_cast<int64_t>(random() % (kSecond / 20));
      const uint64_t want = 1 + random() % (2 * rate);
      if (random() % 2) {
        granted += tree_try_take(&b, rate, want, 1 + random() % want, now);
      } else {
        const uint64_t bytes = want < rate ? want : rate;
        const int64_t until = tree_reserve(&b, rate, bytes, now);
        if (until > now) now = until;  // the caller waits its turn
        granted += bytes;
      }
      const long double bound =
          static_cast<long double>(rate) * static_cast<long double>(now - kStart) / kSecond + rate;
      ASSERT_LE(static_cast<long double>(granted), bound + 1)
          << "seed " << seed << " round " << round << " grant " << i;
    }
  }
}

// Threads racing at one moment for a budget that holds one second's worth
// get exactly that between them, none of it twice.
TEST(TreeBudget, RacingTakesShareWhatIsThereExactly) {
  constexpr uint64_t kRate = 1000000;
  tree_budget b{kStart};
  const int64_t now = kStart + 2 * kSecond;
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) total += tree_try_take(&b, kRate, 7, 1, now);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(total.load(), kRate);
}

}  // namespace
