// Reference counts and removal: retain/release life cycles, deferred removal
// of a retained entry, removal inside a shared bucket chain and at the ends
// of the insertion order, reverse lookup by hash, and the size queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dd_table.h"
#include "dd_test_util.h"

namespace {

using ddtest::calls;
using ddtest::ev;
using ddtest::insertion_order;
using ddtest::RecordedDictionary;

TEST_F(RecordedDictionary, ReleaseNeverDropsBelowOne) {
  ASSERT_EQ(dd_add_object_for_key(d, "k", &objects[0]), DD_STATUS_OK);
  EXPECT_EQ(dd_retain_count_for_key(d, "k"), 1);
  ASSERT_EQ(dd_object_for_key(d, "k", true), &objects[0]);
  EXPECT_EQ(dd_retain_count_for_key(d, "k"), 2);
  EXPECT_EQ(dd_release_object_for_key(d, " k"), DD_STATUS_OK);
  EXPECT_EQ(dd_retain_count_for_key(d, "k"), 1);
  EXPECT_EQ(dd_release_object_for_key(d, "k"), DD_STATUS_OK);
  EXPECT_EQ(dd_retain_count_for_key(d, "k"), 1);
  EXPECT_EQ(dd_release_object_for_key(d, "missing"), DD_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(dd_retain_count_for_key(d, "missing"), 0);
}

TEST_F(RecordedDictionary, RemovingAnUnretainedEntryRemovesItAtOnce) {
  ASSERT_EQ(dd_add_object_for_key(d, "k", &objects[0]), DD_STATUS_OK);
  calls().clear();
  EXPECT_EQ(dd_remove_object_for_key(d, "k "), DD_STATUS_OK);
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_remove", &objects[0]),
                                                ev("after_remove", &objects[0])}));
  EXPECT_EQ(dd_retain_count_for_key(d, "k"), 0);
  EXPECT_EQ(dd_object_for_key(d, "k", false), nullptr);
  EXPECT_EQ(dd_release_object_for_key(d, "k"), DD_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(dd_remove_object_for_key(d, "k"), DD_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(d->first_entry, nullptr);
  EXPECT_EQ(d->last_entry, nullptr);
  EXPECT_EQ(d->occupied_buckets, 0);
  EXPECT_EQ(dd_object_count(d), 0);
}

TEST_F(RecordedDictionary, RemovingARetainedEntryWaitsForTheLastRelease) {
  ASSERT_EQ(dd_add_object_for_key(d, "k", &objects[0]), DD_STATUS_OK);
  ASSERT_EQ(dd_object_for_key(d, "k", true), &objects[0]);
  ASSERT_EQ(dd_object_for_key(d, "k", true), &objects[0]);  // count 3
  calls().clear();
  EXPECT_EQ(dd_remove_object_for_key(d, "k"), DD_STATUS_OK);
  EXPECT_EQ(dd_remove_object_for_key(d, "k"), DD_STATUS_OK);  // again: no change
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(dd_object_for_key(d, "k", false), &objects[0]);
  EXPECT_EQ(dd_object_count(d), 1);
  EXPECT_EQ(dd_retain_count_for_key(d, "k"), 3);

  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  const char *key = nullptr;
  void *object = nullptr;
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  EXPECT_STREQ(key, "k");
  EXPECT_EQ(object, &objects[0]);
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);

  EXPECT_EQ(dd_release_object_for_key(d, "k"), DD_STATUS_OK);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(dd_release_object_for_key(d, "k"), DD_STATUS_OK);
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_remove", &objects[0]),
                                                ev("after_remove", &objects[0])}));
  EXPECT_EQ(dd_object_count(d), 0);
}

// Keys whose SDBM hashes fall into bucket 3 of a table of the given size.
std::vector<std::string> keys_in_one_bucket(uint32_t buckets, size_t count) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < count; ++i) {
    std::string key = "key" + std::to_string(i);
    if (static_cast<uint32_t>(dd_SDBM_hash_string(key.c_str())) % buckets == 3) keys.push_back(key);
  }
  return keys;
}

struct ChainCase {
  const char *label;
  std::vector<int> removal_order;  // indices into the three shared-bucket keys
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.label; }

class SharedBucket : public RecordedDictionary, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(SharedBucket, RemovalKeepsTheRestOfTheChainAndTheOrder) {
  Make(1);  // 7 buckets
  ASSERT_EQ(dd_hashtable_size(d), 7);
  const std::vector<std::string> keys = keys_in_one_bucket(7, 3);
  int filler = 0;
  ASSERT_EQ(dd_add_object_for_key(d, keys[0].c_str(), &objects[0]), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, "other", &filler), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, keys[1].c_str(), &objects[1]), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, keys[2].c_str(), &objects[2]), DD_STATUS_OK);
  ASSERT_EQ(dd_remove_object_for_key(d, "other"), DD_STATUS_OK);
  ASSERT_EQ(d->occupied_buckets, 1);

  std::vector<bool> present(3, true);
  for (int victim : GetParam().removal_order) {
    ASSERT_EQ(dd_remove_object_for_key(d, keys[victim].c_str()), DD_STATUS_OK);
    present[victim] = false;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(dd_object_for_key(d, keys[i].c_str(), false), present[i] ? &objects[i] : nullptr);
      if (present[i]) expected.push_back(keys[i]);
    }
    EXPECT_EQ(insertion_order(d), expected);
    const bool empty = expected.empty();
    EXPECT_EQ(d->occupied_buckets, empty ? 0 : 1);
    EXPECT_EQ(dd_set_hash_function_for_dictionary(d, dd_SDBM_hash_string),
              empty ? DD_STATUS_OK : DD_STATUS_DICTIONARY_NOT_EMPTY);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, SharedBucket,
                         ::testing::Values(ChainCase{"head_first", {0, 1, 2}},
                                           ChainCase{"middle_first", {1, 0, 2}},
                                           ChainCase{"tail_first", {2, 1, 0}}),
                         [](const ::testing::TestParamInfo<ChainCase> &p) {
                           return std::string(p.param.label);
                         });

// A before-add handler may change the bucket the new entry goes to; the new
// entry must still be linked at the end of the chain as it is then.
dd_dictionary *handler_dictionary = nullptr;
const char *handler_victim = nullptr;
void remove_victim(void *) { dd_remove_object_for_key(handler_dictionary, handler_victim); }

TEST(AddHandler, ChangingTheChainFromTheBeforeAddHandler) {
  const std::vector<std::string> keys = keys_in_one_bucket(7, 3);
  dd_dictionary *d = dd_new_dictionary_with_capacity(1);
  ASSERT_NE(d, nullptr);
  handler_dictionary = d;
  handler_victim = keys[1].c_str();
  ASSERT_EQ(
      dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_ADD_OBJECT, remove_victim),
      DD_STATUS_OK);
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(dd_add_object_for_key(d, keys[0].c_str(), &a), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, keys[1].c_str(), &b), DD_STATUS_OK);  // removes nothing yet
  // Adding the third removes the second, the tail of the chain, first.
  ASSERT_EQ(dd_add_object_for_key(d, keys[2].c_str(), &c), DD_STATUS_OK);
  EXPECT_EQ(insertion_order(d), (std::vector<std::string>{keys[0], keys[2]}));
  const dd_entry *head = d->buckets[3];
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->key, keys[0].c_str());
  ASSERT_NE(head->chain_next, nullptr);
  EXPECT_STREQ(head->chain_next->key, keys[2].c_str());
  EXPECT_EQ(head->chain_next->chain_next, nullptr);
  EXPECT_EQ(dd_object_for_key(d, keys[2].c_str(), false), &c);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// A count that reaches INT_MAX stays there: no retain wraps it, no release
// lowers it, and the entry then lives until the dictionary is disposed. Two
// billion retains take too long for a test, so the count is set close to the
// top through the public entry record, then driven by every way of retaining.
TEST_F(RecordedDictionary, RetainCountSaturatesAtIntMax) {
  constexpr uint32_t kIntMax = 0x7FFFFFFF;
  ASSERT_EQ(dd_add_object_for_key(d, "held", &objects[0]), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, "next", &objects[1]), DD_STATUS_OK);
  dd_entry *held = d->first_entry;
  ASSERT_STREQ(held->key, "held");
  held->retain_count = kIntMax - 2;
  const uint32_t hash = static_cast<uint32_t>(dd_SDBM_hash_string("held"));

  EXPECT_EQ(dd_object_for_key(d, "held", true), &objects[0]);
  EXPECT_EQ(dd_retain_count_for_key(d, "held"), static_cast<int>(kIntMax - 1));
  EXPECT_STREQ(dd_key_for_hash(d, hash, true), "held");
  EXPECT_EQ(dd_retain_count_for_key(d, "held"), static_cast<int>(kIntMax));
  EXPECT_EQ(dd_object_for_key(d, "held", true), &objects[0]);
  EXPECT_STREQ(dd_key_for_hash(d, hash, true), "held");
  EXPECT_EQ(dd_retain_count_for_key(d, "held"), static_cast<int>(kIntMax));
  EXPECT_EQ(held->retain_count, kIntMax);

  // An enumerator arriving at the saturated entry, and leaving it.
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(dd_retain_count_for_key(d, "held"), static_cast<int>(kIntMax));
  const char *key = nullptr;
  void *object = nullptr;
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  EXPECT_STREQ(key, "held");
  EXPECT_EQ(dd_retain_count_for_key(d, "held"), static_cast<int>(kIntMax));
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);

  // Releases no longer lower it, so a removal request only marks the entry.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dd_release_object_for_key(d, "held"), DD_STATUS_OK);
  EXPECT_EQ(dd_retain_count_for_key(d, "held"), static_cast<int>(kIntMax));
  calls().clear();
  EXPECT_EQ(dd_remove_object_for_key(d, "held"), DD_STATUS_OK);
  EXPECT_EQ(dd_release_object_for_key(d, "held"), DD_STATUS_OK);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(dd_object_for_key(d, "held", false), &objects[0]);
  EXPECT_EQ(dd_object_count(d), 2);
  EXPECT_EQ(dd_retain_count_for_key(d, "next"), 1);

  // Disposal frees it like any other entry.
  ASSERT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  d = nullptr;
  ASSERT_GE(calls().size(), 3u);
  EXPECT_EQ(calls()[1], ev("before_remove", &objects[0]));
  EXPECT_EQ(calls()[2], ev("after_remove", &objects[0]));
}

TEST(KeyForHash, FindsTheStoredTextOrTheEmptyMarker) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int a = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "  padded key  ", &a), DD_STATUS_OK);
  const uint32_t hash = static_cast<uint32_t>(dd_SDBM_hash_string("padded key"));
  const char *key = dd_key_for_hash(d, hash, true);
  EXPECT_STREQ(key, "padded key");
  EXPECT_EQ(key, d->first_entry->key);
  EXPECT_EQ(dd_retain_count_for_key(d, "padded key"), 2);
  EXPECT_EQ(dd_release_object_for_key(d, key), DD_STATUS_OK);
  EXPECT_EQ(dd_retain_count_for_key(d, "padded key"), 1);

  const char *none = dd_key_for_hash(d, hash + 1, false);
  EXPECT_EQ(none, _EMPTY_CSTRING);
  EXPECT_STREQ(none, "/0");
  EXPECT_EQ(dd_key_for_hash(d, 0, false), nullptr);
  EXPECT_EQ(ddtest::counted_reads(d), 0);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

struct LoadCase {
  uint32_t capacity;
  int entries;
  int buckets;
  int load;
};

TEST(SizeQueries, LoadIsWholePercentOfBuckets) {
  const LoadCase cases[] = {{1, 0, 7, 0},       {1, 3, 7, 42},  {1, 7, 7, 100}, {1, 20, 7, 285},
                            {0, 257, 257, 100}, {0, 1, 257, 0}, {0, 3, 257, 1}};
  for (const LoadCase &c : cases) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(c.capacity);
    ASSERT_NE(d, nullptr);
    int object = 0;
    for (int i = 0; i < c.entries; ++i)
      ASSERT_EQ(dd_add_object_for_key(d, ("e" + std::to_string(i)).c_str(), &object), DD_STATUS_OK);
    EXPECT_EQ(dd_object_count(d), c.entries);
    EXPECT_EQ(dd_hashtable_size(d), c.buckets);
    EXPECT_EQ(dd_hashtable_load(d), c.load) << c.entries << " in " << c.buckets;
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
}

// Counts stay exact past 65535 entries, and the load is computed without
// overflow even for counts whose product with 100 does not fit 32 bits.
TEST(SizeQueries, CountsDoNotWrapPast16Bits) {
  dd_dictionary *d = dd_new_dictionary_with_capacity(1);
  ASSERT_NE(d, nullptr);
  d->entry_count = 70000;  // as if 70000 entries were linked
  EXPECT_EQ(dd_object_count(d), 70000);
  EXPECT_EQ(dd_hashtable_load(d), 1000000);
  d->entry_count = 300000000;
  EXPECT_EQ(dd_hashtable_load(d), 0x7FFFFFFF);
  d->entry_count = 0;
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);

  d = dd_new_dictionary_with_capacity(32771);
  ASSERT_NE(d, nullptr);
  int object = 0;
  int added = 0;  // a rare hash merge makes an add give 14, so count the 0s
  char key[16];
  for (int i = 0; i < 70000; ++i) {
    snprintf(key, sizeof key, "n%d", i);
    const int status = dd_add_object_for_key(d, key, &object);
    ASSERT_TRUE(status == DD_STATUS_OK || status == DD_STATUS_KEY_EXISTS) << key;
    added += status == DD_STATUS_OK;
  }
  ASSERT_GT(added, 65535);
  EXPECT_EQ(dd_object_count(d), added);
  EXPECT_EQ(dd_hashtable_load(d), added * 100 / 32771);
  EXPECT_EQ(dd_remove_object_for_key(d, "n12345"), DD_STATUS_OK);
  EXPECT_EQ(dd_object_count(d), added - 1);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// The room of removed entries is taken again by later adds of the same
// size, and a dictionary left empty gives all of its room back and starts
// afresh; neither may hand out room an entry still uses. Keys of several
// lengths, removed in an order other than the adds', then added again.
TEST(EntryRoom, IsReusedAfterRemovalsAndAfterTheDictionaryIsEmptied) {
  dd_dictionary *d = dd_new_dictionary_with_capacity(16);
  ASSERT_NE(d, nullptr);
  std::vector<int> objects(300);
  auto key_of = [](int i, int round) {
    return std::string(1 + i % 24, static_cast<char>('a' + round)) + std::to_string(i);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(dd_add_object_for_key(d, key_of(i, round).c_str(), &objects[i]), DD_STATUS_OK);
    // every third key out, then added back: room reused while others live
    for (int i = 0; i < 300; i += 3)
      ASSERT_EQ(dd_remove_object_for_key(d, key_of(i, round).c_str()), DD_STATUS_OK);
    for (int i = 0; i < 300; i += 3)
      ASSERT_EQ(dd_add_object_for_key(d, key_of(i, round).c_str(), &objects[i]), DD_STATUS_OK);
    ASSERT_EQ(dd_table::check_index(d), nullptr);
    for (int i = 0; i < 300; ++i) {
      const std::string key = key_of(i, round);
      ASSERT_EQ(dd_object_for_key(d, key.c_str(), false), &objects[i]) << key;
      ASSERT_STREQ(dd_key_for_hash(d, dd_SDBM_hash_string(key.c_str()), false), key.c_str());
    }
    // emptied from the last key to the first
    for (int i = 299; i >= 0; --i)
      ASSERT_EQ(dd_remove_object_for_key(d, key_of(i, round).c_str()), DD_STATUS_OK);
    ASSERT_EQ(d->first_entry, nullptr);
    ASSERT_EQ(dd_object_count(d), 0);
  }
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

#if defined(__SANITIZE_ADDRESS__)
// Entries live in blocks of the dictionary's own, not in blocks of their own
// from malloc; the room of a removed entry, and the room no entry has taken
// yet, stay poisoned, so that AddressSanitizer still reports reads of them.
TEST(EntryRoomDeathTest, ReadsOfARemovedEntryOrPastALiveOneAreReported) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  static int object;
  dd_dictionary *d = dd_new_dictionary_with_capacity(10);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dd_add_object_for_key(d, "alpha", &object), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, "beta", &object), DD_STATUS_OK);
  const dd_entry *removed = d->first_entry;
  const dd_entry *live = d->last_entry;
  ASSERT_EQ(dd_remove_object_for_key(d, "alpha"), DD_STATUS_OK);
  const volatile char *removed_key = removed->key;
  const volatile char *live_key = live->key;
  EXPECT_DEATH((void)removed_key[2], "use-after-poison");
  EXPECT_DEATH((void)live_key[DD_MAXIMUM_KEY_LENGTH], "use-after-poison");
  EXPECT_STREQ(live->key, "beta");
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}
#endif

}  // namespace
