// Handlers that call back into their own dictionary: a before-remove handler
// that removes a neighbour in the same bucket chain, a before-add handler that
// adds the very key being added, enumerators created, stepped or reset
// while an entry is being removed, and a before-remove handler whose adds
// make the index grow. Each must leave the chains, the counts and
// the enumerators on live entries only.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dd_table.h"
#include "dd_test_util.h"

namespace {

using ddtest::Call;
using ddtest::calls;
using ddtest::ev;
using ddtest::RecordedDictionary;
using Keys = std::vector<std::string>;

// In a table of 7 buckets, "a", "b" and "c" all land in bucket 1 and are
// chained in the order they are added.
int32_t one_bucket_hash(const char *key) {
  static const std::map<std::string, int32_t> fixed = {{"a", 1}, {"b", 8}, {"c", 15}};
  auto it = fixed.find(key);
  return it == fixed.end() ? dd_SDBM_hash_string(key) : it->second;
}

// What the handlers work on: the tests' dictionary and what a handler does
// when it is called for one chosen object.
dd_dictionary *subject = nullptr;
const void *trigger = nullptr;
void (*reaction)() = nullptr;

void react_once(void *object) {
  if (object != trigger || reaction == nullptr) return;
  void (*act)() = reaction;
  reaction = nullptr;  // a reaction runs once, so handlers never recurse without end
  act();
}

// The recording handler of the event, followed by the reaction.
template <int Event>
void record_then_react(void *object) {
  ddtest::record_event<Event>(object);
  react_once(object);
}

class Reentry : public RecordedDictionary {
 protected:
  void SetUp() override {
    Make(1);  // 7 buckets
    ASSERT_EQ(dd_hashtable_size(d), 7);
    ASSERT_EQ(dd_set_hash_function_for_dictionary(d, one_bucket_hash), DD_STATUS_OK);
    ASSERT_EQ(dd_set_object_event_handler_for_dictionary(
                  d, DD_EVENT_BEFORE_ADD_OBJECT, record_then_react<DD_EVENT_BEFORE_ADD_OBJECT>),
              DD_STATUS_OK);
    ASSERT_EQ(
        dd_set_object_event_handler_for_dictionary(
            d, DD_EVENT_BEFORE_REMOVE_OBJECT, record_then_react<DD_EVENT_BEFORE_REMOVE_OBJECT>),
        DD_STATUS_OK);
    subject = d;
    trigger = nullptr;
    reaction = nullptr;
  }
  void TearDown() override {
    reaction = nullptr;
    subject = nullptr;
    RecordedDictionary::TearDown();
  }
  void Add(const Keys &keys) {
    for (const std::string &k : keys)
      ASSERT_EQ(dd_add_object_for_key(d, k.c_str(), Object(k)), DD_STATUS_OK);
    calls().clear();
  }
  int *Object(const std::string &key) { return &objects[key[0] - 'a']; }

  Keys InsertionOrder() { return ddtest::insertion_order(d); }
  // The keys of bucket 1's chain; every other bucket must be empty.
  Keys Chain() {
    for (uint32_t b = 0; b < 7; ++b)
      if (b != 1) {
        EXPECT_EQ(d->buckets[b], nullptr) << b;
      }
    Keys keys;
    for (const dd_entry *e = d->buckets[1]; e != nullptr && keys.size() < 10; e = e->chain_next)
      keys.emplace_back(e->key);
    return keys;
  }
  // Every view of the dictionary agrees that exactly these keys are stored.
  void ExpectStored(const Keys &keys) {
    EXPECT_EQ(InsertionOrder(), keys);
    EXPECT_EQ(Chain(), keys);
    EXPECT_EQ(dd_object_count(d), static_cast<int>(keys.size()));
    EXPECT_EQ(d->occupied_buckets, keys.empty() ? 0 : 1);
    EXPECT_EQ(dd_set_hash_function_for_dictionary(d, one_bucket_hash),
              keys.empty() ? DD_STATUS_OK : DD_STATUS_DICTIONARY_NOT_EMPTY);
    for (const char *k : {"a", "b", "c"}) {
      const bool stored = std::find(keys.begin(), keys.end(), k) != keys.end();
      EXPECT_EQ(dd_object_for_key(d, k, false), stored ? Object(k) : nullptr) << k;
      EXPECT_EQ(dd_retain_count_for_key(d, k), stored ? 1 : 0) << k;
    }
  }
};

// ---- A before-remove handler that removes a neighbour in the chain -----------

const char *second_victim = nullptr;
void remove_second_victim() {
  EXPECT_EQ(dd_remove_object_for_key(subject, second_victim), DD_STATUS_OK);
}

struct NeighbourCase {
  const char *label;
  const char *removed;     // removed by the test
  const char *by_handler;  // removed by its before-remove handler
  Keys left;
};

void PrintTo(const NeighbourCase &c, std::ostream *os) { *os << c.label; }

class NeighbourRemoval : public Reentry, public ::testing::WithParamInterface<NeighbourCase> {};

TEST_P(NeighbourRemoval, LeavesTheChainAndTheListWhole) {
  const NeighbourCase &c = GetParam();
  Add({"a", "b", "c"});
  trigger = Object(c.removed);
  second_victim = c.by_handler;
  reaction = remove_second_victim;
  ASSERT_EQ(dd_remove_object_for_key(d, c.removed), DD_STATUS_OK);
  EXPECT_EQ(calls(),
            (std::vector<Call>{
                ev("before_remove", Object(c.removed)), ev("before_remove", Object(c.by_handler)),
                ev("after_remove", Object(c.by_handler)), ev("after_remove", Object(c.removed))}));
  ExpectStored(c.left);
  // The bucket is usable afterwards: a new key joins the end of its chain.
  ASSERT_EQ(dd_add_object_for_key(d, c.by_handler, Object(c.by_handler)), DD_STATUS_OK);
  Keys now = c.left;
  now.push_back(c.by_handler);
  ExpectStored(now);
}

INSTANTIATE_TEST_SUITE_P(Chains, NeighbourRemoval,
                         ::testing::Values(NeighbourCase{"predecessor", "b", "a", {"c"}},
                                           NeighbourCase{"predecessor_of_tail", "c", "b", {"a"}},
                                           NeighbourCase{"successor", "b", "c", {"a"}},
                                           NeighbourCase{"successor_of_head", "a", "b", {"c"}}),
                         [](const ::testing::TestParamInfo<NeighbourCase> &p) {
                           return std::string(p.param.label);
                         });

// The only two entries of a bucket, the second removed first: the bucket
// must end up empty and the setters accepted again.
TEST_F(Reentry, RemovingBothEntriesOfABucketEmptiesIt) {
  Add({"a", "b"});
  trigger = Object("b");
  second_victim = "a";
  reaction = remove_second_victim;
  ASSERT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);
  ExpectStored({});
  EXPECT_EQ(d->buckets[1], nullptr);
  EXPECT_EQ(dd_add_object_for_key(d, "c", Object("c")), DD_STATUS_OK);
  ExpectStored({"c"});
}

// ---- A before-add handler that adds the key being added ---------------------

int inner_object = 0;
int inner_status = -1;
const char *inner_key = nullptr;
void add_same_key() { inner_status = dd_add_object_for_key(subject, inner_key, &inner_object); }

TEST_F(Reentry, BeforeAddHandlerAddingTheSameKeyLeavesOneEntry) {
  Add({"a"});
  int outer_object = 0;
  trigger = &outer_object;
  inner_key = " b";  // the same key as "b"
  inner_status = -1;
  reaction = add_same_key;
  EXPECT_EQ(dd_add_object_for_key(d, "b", &outer_object), DD_STATUS_KEY_EXISTS);
  EXPECT_EQ(inner_status, DD_STATUS_OK);
  EXPECT_EQ(calls(),
            (std::vector<Call>{ev("before_add", &outer_object), ev("before_add", &inner_object),
                               ev("after_add", &inner_object)}));
  EXPECT_EQ(dd_object_for_key(d, "b", false), &inner_object);
  EXPECT_EQ(InsertionOrder(), (Keys{"a", "b"}));
  EXPECT_EQ(Chain(), (Keys{"a", "b"}));
  EXPECT_EQ(dd_object_count(d), 2);
  // One removal takes the key away entirely.
  ASSERT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);
  EXPECT_EQ(dd_object_for_key(d, "b", false), nullptr);
  EXPECT_EQ(dd_retain_count_for_key(d, "b"), 0);
  EXPECT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_KEY_NOT_FOUND);
  ExpectStored({"a"});
}

TEST_F(Reentry, BeforeAddHandlerAddingTheSameKeyMeetsTheCopyFunction) {
  dd_dispose_dictionary(d);
  d = nullptr;
  Make(1);
  ASSERT_EQ(dd_set_hash_function_for_dictionary(d, one_bucket_hash), DD_STATUS_OK);
  ASSERT_EQ(dd_set_object_event_handler_for_dictionary(
                d, DD_EVENT_BEFORE_ADD_OBJECT, record_then_react<DD_EVENT_BEFORE_ADD_OBJECT>),
            DD_STATUS_OK);
  ASSERT_EQ(dd_set_object_copy_function_for_dictionary(d, ddtest::record_copy), DD_STATUS_OK);
  subject = d;
  int outer_object = 0;
  trigger = &outer_object;
  inner_key = "c";
  inner_status = -1;
  reaction = add_same_key;
  EXPECT_EQ(dd_add_object_for_key(d, "c", &outer_object), DD_STATUS_OK);
  EXPECT_EQ(inner_status, DD_STATUS_OK);
  EXPECT_EQ(calls(), (std::vector<Call>{ev("before_add", &outer_object),
                                        ev("before_add", &inner_object),
                                        ev("after_add", &inner_object),
                                        {"copy", &outer_object, &inner_object}}));
  EXPECT_EQ(dd_object_for_key(d, "c", false), &inner_object);
  EXPECT_EQ(dd_object_count(d), 1);
  EXPECT_EQ(Chain(), (Keys{"c"}));
}

// ---- Enumerators moved while an entry is being removed -----------------------
// An enumerator never stands on an entry whose removal has begun: it moves on
// to that entry's neighbour in its direction of walk.

dd_enumerator *walker = nullptr;
bool walker_reverse = false;

void create_walker() { walker = dd_new_enumerator_for_dictionary(subject, walker_reverse); }
void step_walker() {
  const char *key = nullptr;
  void *object = nullptr;
  EXPECT_EQ(dd_next_key_and_object_in_enumeration(walker, &key, &object, false), DD_STATUS_OK);
  EXPECT_STREQ(key, "a");
}
void reset_walker() { EXPECT_EQ(dd_reset_enumerator(walker), DD_STATUS_OK); }

struct WalkerCase {
  const char *label;
  bool reverse;
  int steps_before;  // walker made before the removal and stepped this often; -1: made by the
                     // handler
  void (*in_handler)();
  const char *removed;
  const char *stands_on;  // after the removal
  Keys rest;              // what the walk delivers from there
};

void PrintTo(const WalkerCase &c, std::ostream *os) { *os << c.label; }

class WalkerDuringRemoval : public Reentry, public ::testing::WithParamInterface<WalkerCase> {};

TEST_P(WalkerDuringRemoval, MovesOnToTheNeighbour) {
  const WalkerCase &c = GetParam();
  Add({"a", "b", "c"});
  walker = nullptr;
  walker_reverse = c.reverse;
  if (c.steps_before >= 0) {
    create_walker();
    ASSERT_NE(walker, nullptr);
    const char *key = nullptr;
    void *object = nullptr;
    for (int i = 0; i < c.steps_before; ++i)
      ASSERT_EQ(dd_next_key_and_object_in_enumeration(walker, &key, &object, false), DD_STATUS_OK);
  }
  trigger = Object(c.removed);
  reaction = c.in_handler;
  ASSERT_EQ(dd_remove_object_for_key(d, c.removed), DD_STATUS_OK);
  ASSERT_NE(walker, nullptr);
  ASSERT_NE(walker->current, nullptr);
  EXPECT_STREQ(walker->current->key, c.stands_on);
  Keys stored = {"a", "b", "c"};
  stored.erase(std::find(stored.begin(), stored.end(), c.removed));
  for (const std::string &k : stored)
    EXPECT_EQ(dd_retain_count_for_key(d, k.c_str()), k == c.stands_on ? 2 : 1) << k;

  Keys delivered;
  const char *key = nullptr;
  void *object = nullptr;
  for (int guard = 0; guard < 5; ++guard) {
    ASSERT_EQ(dd_next_key_and_object_in_enumeration(walker, &key, &object, false), DD_STATUS_OK);
    if (key == nullptr) break;
    EXPECT_EQ(object, Object(key));
    delivered.emplace_back(key);
  }
  EXPECT_EQ(delivered, c.rest);
  EXPECT_EQ(dd_dispose_enumerator(walker), DD_STATUS_OK);
  walker = nullptr;
  calls().clear();
  ExpectStored(stored);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, WalkerDuringRemoval,
    ::testing::Values(WalkerCase{"created_forward", false, -1, create_walker, "a", "b", {"b", "c"}},
                      WalkerCase{"created_reverse", true, -1, create_walker, "c", "b", {"b", "a"}},
                      WalkerCase{"step_onto_it", false, 0, step_walker, "b", "c", {"c"}},
                      WalkerCase{"reset_onto_it", false, 1, reset_walker, "a", "b", {"b", "c"}}),
    [](const ::testing::TestParamInfo<WalkerCase> &p) { return std::string(p.param.label); });

// A lookup from the handler still finds the entry being removed, as before.
int *b_object = nullptr;
void look_up_b_object() { EXPECT_EQ(dd_object_for_key(subject, "b", false), b_object); }

TEST_F(Reentry, LookupFromTheHandlerStillFindsTheEntryBeingRemoved) {
  Add({"a", "b"});
  b_object = Object("b");
  trigger = b_object;
  reaction = look_up_b_object;
  ASSERT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);
  EXPECT_EQ(reaction, nullptr);  // it ran
  ExpectStored({"a"});
}

// ---- A before-remove handler whose adds make the index grow ------------------
// A removal finds its entry's index cell before the handler runs; the adds
// refill the index into more groups, so the entry's cell moves, and the
// removal must take out the cell the entry is in now, no other.

constexpr int kGrowingAdds = 300;  // the index of a dictionary made for 1 grows several times
int grown_object = 0;

std::string grown_key(int i) { return "grown-" + std::to_string(i); }

void add_until_the_index_grows() {
  for (int i = 0; i < kGrowingAdds; ++i)
    ASSERT_EQ(dd_add_object_for_key(subject, grown_key(i).c_str(), &grown_object), DD_STATUS_OK);
}

TEST_F(Reentry, BeforeRemoveHandlerWhoseAddsGrowTheIndexLeavesItWhole) {
  Add({"a", "b", "c"});
  const uint32_t groups_before = dd_table::info_of(d)->index.group_count;
  trigger = Object("b");
  reaction = add_until_the_index_grows;
  ASSERT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);
  EXPECT_EQ(reaction, nullptr);  // it ran
  ASSERT_GT(dd_table::info_of(d)->index.group_count, groups_before);
  EXPECT_EQ(dd_table::check_index(d), nullptr);
  EXPECT_EQ(dd_object_for_key(d, "b", false), nullptr);
  EXPECT_EQ(dd_object_for_key(d, "a", false), Object("a"));
  EXPECT_EQ(dd_object_for_key(d, "c", false), Object("c"));
  for (int i = 0; i < kGrowingAdds; ++i)
    EXPECT_EQ(dd_object_for_key(d, grown_key(i).c_str(), false), &grown_object) << i;
  EXPECT_EQ(dd_object_count(d), kGrowingAdds + 2);
}

}  // namespace
