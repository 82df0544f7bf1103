// The pairs of calls that the header's thread table allows to overlap, each
// run from several threads at once on one dictionary: releases and removals
// that remove entries, against each other and against enumerators; the last
// two releases of one marked entry; a removal request against a release of
// the same entry; enumerators created, stepped and disposed in several
// threads; lookups beside enumerator steps. Each case ends by checking the
// dictionary's links and counts (check_index); under ThreadSanitizer a race
// report ends the run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dd_table.h"
#include "dd_test_util.h"

namespace {

// Runs body(t) in n threads started together and waits for all of them.
template <typename Body>
void in_threads(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(t);
    });
  for (auto &thread : threads) thread.join();
}

// A two-thread meeting point reused round after round: both threads leave
// each call of arrive() together, so their next calls into the library
// overlap as closely as the scheduler allows. The one that waits spins a
// little, then yields its core, so that on a machine with fewer cores than
// runnable threads (two cores, tests in parallel, ThreadSanitizer) the other
// thread gets to arrive.
constexpr int kSpinsBeforeYield = 1000;

class Rendezvous {
 public:
  void arrive() {
    const int round = round_.load();
    if (waiting_.fetch_add(1) == 1) {
      waiting_.store(0);
      round_.fetch_add(1);
      return;
    }
    for (int spins = 0; round_.load() == round; ++spins) {
      if (spins >= kSpinsBeforeYield) std::this_thread::yield();
    }
  }

 private:
  std::atomic<int> waiting_{0};
  std::atomic<int> round_{0};
};

std::atomic<int> removals_seen{0};
void count_removal(void *) { removals_seen.fetch_add(1); }

std::string key_of(int i) { return "contract-key-" + std::to_string(i); }

// Adds count keys from first on, each retained once (count 2) and marked, so
// that the next release of each removes it.
void add_retained_marked(dd_dictionary *d, int first, int count, int *object) {
  for (int i = first; i < first + count; ++i) {
    const std::string key = key_of(i);
    ASSERT_EQ(dd_add_object_for_key(d, key.c_str(), object), DD_STATUS_OK);
    ASSERT_EQ(dd_object_for_key(d, key.c_str(), true), object);
    ASSERT_EQ(dd_remove_object_for_key(d, key.c_str()), DD_STATUS_OK);
  }
}

void expect_consistent(dd_dictionary *d) {
  const char *fault = dd_table::check_index(d);
  EXPECT_EQ(fault, nullptr) << fault;
}

// ---- Releases that remove, from several threads ---------------------------------

// Two threads each release retains that remove entries of their own, in a
// dictionary of 257 buckets (long shared chains) and in a sized one.
class RemovingReleases : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RemovingReleases, FromTwoThreadsLeaveTheDictionaryExact) {
  constexpr int kRounds = 5;
  constexpr int kPerThread = 20000;
  int object = 0, kept = 0;
  for (int round = 0; round < kRounds; ++round) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(GetParam());
    ASSERT_NE(d, nullptr);
    removals_seen = 0;
    ASSERT_EQ(
        dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_REMOVE_OBJECT, count_removal),
        DD_STATUS_OK);
    ASSERT_EQ(dd_add_object_for_key(d, "stays", &kept), DD_STATUS_OK);
    add_retained_marked(d, 0, 2 * kPerThread, &object);
    in_threads(2, [&](int t) {
      for (int i = t; i < 2 * kPerThread; i += 2) dd_release_object_for_key(d, key_of(i).c_str());
    });
    EXPECT_EQ(removals_seen.load(), 2 * kPerThread) << "round " << round;
    EXPECT_EQ(dd_object_count(d), 1) << "round " << round;
    EXPECT_EQ(d->first_entry, d->last_entry);
    expect_consistent(d);
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Buckets, RemovingReleases, ::testing::Values(0u, 40000u),
                         [](const auto &c) {
                           return c.param == 0 ? std::string("Default257")
                                               : "Sized" + std::to_string(c.param);
                         });

// The last two retains of one marked entry, given back by two threads at
// once: exactly one of the releases removes it.
TEST(ThreadContract, LastTwoReleasesOfOneMarkedEntryRemoveItOnce) {
  constexpr int kRounds = 20000;
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  removals_seen = 0;
  ASSERT_EQ(
      dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_REMOVE_OBJECT, count_removal),
      DD_STATUS_OK);
  int object = 0;
  Rendezvous meet;
  std::atomic<int> wrong_rounds{0};
  std::thread second([&] {
    for (int round = 0; round < kRounds; ++round) {
      meet.arrive();  // the entry is ready
      dd_release_object_for_key(d, "shared");
      meet.arrive();  // both released
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(dd_add_object_for_key(d, "shared", &object), DD_STATUS_OK);
    dd_object_for_key(d, "shared", true);
    dd_object_for_key(d, "shared", true);
    dd_remove_object_for_key(d, "shared");  // count 3: only marked
    const int before = removals_seen.load();
    meet.arrive();
    dd_release_object_for_key(d, "shared");
    meet.arrive();
    if (removals_seen.load() != before + 1 || dd_object_count(d) != 0) {
      // Counted, and the round ended in step with the other thread, which
      // would otherwise wait at its next meeting for ever.
      wrong_rounds.fetch_add(1);
      while (dd_object_count(d) != 0) {
        dd_release_object_for_key(d, "shared");
        dd_remove_object_for_key(d, "shared");
      }
      removals_seen = before + 1;
    }
  }
  second.join();
  EXPECT_EQ(wrong_rounds.load(), 0);
  EXPECT_EQ(removals_seen.load(), kRounds);
  expect_consistent(d);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// A removal request and the release that brings the entry to 1, in two
// threads at once: whichever comes second removes it, never both, never
// neither.
TEST(ThreadContract, RemovalRequestBesideTheLastReleaseRemovesOnce) {
  constexpr int kRounds = 20000;
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  removals_seen = 0;
  ASSERT_EQ(
      dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_REMOVE_OBJECT, count_removal),
      DD_STATUS_OK);
  int object = 0;
  Rendezvous meet;
  int failed_round = -1;
  std::thread releaser([&] {
    for (int round = 0; round < kRounds; ++round) {
      meet.arrive();
      dd_release_object_for_key(d, "shared");
      meet.arrive();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(dd_add_object_for_key(d, "shared", &object), DD_STATUS_OK);
    dd_object_for_key(d, "shared", true);  // count 2
    meet.arrive();
    dd_remove_object_for_key(d, "shared");
    meet.arrive();
    if (failed_round < 0 && (removals_seen.load() != round + 1 || dd_object_count(d) != 0)) {
      failed_round = round;
      // Leave the dictionary as the next round expects it.
      while (dd_object_count(d) != 0) {
        dd_release_object_for_key(d, "shared");
        dd_remove_object_for_key(d, "shared");
      }
      removals_seen = round + 1;
    }
  }
  releaser.join();
  EXPECT_EQ(failed_round, -1) << "the entry was removed twice or left marked at count 1";
  expect_consistent(d);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- Enumerators in several threads -------------------------------------------

// Four threads each create, step and dispose enumerators of one dictionary:
// creation and steps are reads, and the list of live enumerators takes
// creation and disposal from any thread.
TEST(ThreadContract, EnumeratorsCreatedSteppedAndDisposedInFourThreads) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 64;
  constexpr int kWalksPerThread = 3000;
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int objects[kKeys] = {};
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(dd_add_object_for_key(d, key_of(i).c_str(), &objects[i]), DD_STATUS_OK);
  std::vector<int> short_walks(kThreads, 0);
  in_threads(kThreads, [&](int t) {
    for (int walk = 0; walk < kWalksPerThread; ++walk) {
      dd_enumerator *en = dd_new_enumerator_for_dictionary(d, (walk + t) % 2 == 1);
      if (en == nullptr) continue;
      const int steps = walk % 5;  // some are disposed while standing on an entry
      int delivered = 0;
      const char *key;
      void *object;
      while (delivered < steps &&
             dd_next_key_and_object_in_enumeration(en, &key, &object, false) == DD_STATUS_OK &&
             key != nullptr)
        ++delivered;
      if (delivered != steps) ++short_walks[t];
      dd_dispose_enumerator(en);
    }
  });
  EXPECT_EQ(short_walks, std::vector<int>(kThreads, 0));
  for (int i = 0; i < kKeys; ++i)
    EXPECT_EQ(dd_retain_count_for_key(d, key_of(i).c_str()), 1) << "an enumerator's reference";
  expect_consistent(d);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// Enumerators walking with keep false in two threads while two others give
// back retains that remove marked entries: every walk sees a sound list, and
// every marked entry goes exactly once.
TEST(ThreadContract, RemovingReleasesBesideEnumeratorWalks) {
  constexpr int kKeys = 4000;
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  removals_seen = 0;
  ASSERT_EQ(
      dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_REMOVE_OBJECT, count_removal),
      DD_STATUS_OK);
  int object = 0;
  add_retained_marked(d, 0, kKeys, &object);
  std::atomic<int> releasers_left{2};
  std::atomic<int> bad_objects{0};
  in_threads(4, [&](int t) {
    if (t < 2) {
      for (int i = t; i < kKeys; i += 2) dd_release_object_for_key(d, key_of(i).c_str());
      releasers_left.fetch_sub(1);
      return;
    }
    do {
      dd_enumerator *en = dd_new_enumerator_for_dictionary(d, t == 3);
      if (en == nullptr) continue;
      const char *key;
      void *found;
      while (dd_next_key_and_object_in_enumeration(en, &key, &found, false) == DD_STATUS_OK &&
             key != nullptr)
        if (found != &object) bad_objects.fetch_add(1);
      dd_dispose_enumerator(en);
    } while (releasers_left.load() != 0);
  });
  EXPECT_EQ(bad_objects.load(), 0);
  EXPECT_EQ(removals_seen.load(), kKeys);
  EXPECT_EQ(dd_object_count(d), 0);
  expect_consistent(d);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// Lookups with and without retain, reverse lookups and counts in two threads
// while two others walk enumerators: all are reads.
TEST(ThreadContract, LookupsBesideEnumeratorWalks) {
  constexpr int kKeys = 500;
  constexpr int kRounds = 200;
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int objects[kKeys] = {};
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(dd_add_object_for_key(d, key_of(i).c_str(), &objects[i]), DD_STATUS_OK);
  std::vector<int> wrong(4, 0);
  in_threads(4, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      if (t < 2) {
        for (int i = 0; i < kKeys; ++i) {
          const std::string key = key_of(i);
          if (dd_object_for_key(d, key.c_str(), true) != &objects[i]) ++wrong[t];
          if (dd_retain_count_for_key(d, key.c_str()) < 2) ++wrong[t];
          dd_release_object_for_key(d, key.c_str());
          const uint32_t hash = static_cast<uint32_t>(dd_SDBM_hash_string(key.c_str()));
          if (key != dd_key_for_hash(d, hash, false)) ++wrong[t];
        }
      } else {
        dd_enumerator *en = dd_new_enumerator_for_dictionary(d, t == 3);
        int delivered = 0;
        const char *key;
        void *found;
        while (dd_next_key_and_object_in_enumeration(en, &key, &found, round % 2 == 0) ==
                   DD_STATUS_OK &&
               key != nullptr) {
          ++delivered;
          if (round % 2 == 0) dd_release_object_for_key(d, key);
        }
        if (delivered != kKeys) ++wrong[t];
        dd_dispose_enumerator(en);
      }
    }
  });
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(dd_retain_count_for_key(d, key_of(i).c_str()), 1);
  expect_consistent(d);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

}  // namespace
