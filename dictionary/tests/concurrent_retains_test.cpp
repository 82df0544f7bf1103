// Retain counts changed from several threads at once: lookups with retain,
// releases, and both mixed on one entry. Every change must count exactly,
// which only atomic updates give (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dd_test_util.h"

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 1000000;

// Runs body(t) in kThreads threads and waits for all of them.
template <typename Body>
void in_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto &thread : threads) thread.join();
}

TEST(ConcurrentRetains, EveryRetainAndEveryReleaseCounts) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int shared = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "shared", &shared), DD_STATUS_OK);

  std::vector<int> wrong(kThreads, 0);
  in_threads([&](int t) {
    for (int i = 0; i < kPerThread; ++i)
      if (dd_object_for_key(d, "shared", true) != &shared) ++wrong[t];
  });
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(dd_retain_count_for_key(d, "shared"), kThreads * kPerThread + 1);

  // Half the threads give references back while the other half take more.
  in_threads([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (t % 2 == 0)
        dd_release_object_for_key(d, "shared");
      else
        dd_object_for_key(d, "shared", true);
    }
  });
  EXPECT_EQ(dd_retain_count_for_key(d, "shared"), kThreads * kPerThread + 1);

  in_threads([&](int) {
    for (int i = 0; i < 2 * kPerThread; ++i) dd_release_object_for_key(d, "shared");
  });
  EXPECT_EQ(dd_retain_count_for_key(d, "shared"), 1);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

}  // namespace
