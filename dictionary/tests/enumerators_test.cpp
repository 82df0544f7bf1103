// Enumerators: forward and reverse walks, the retain an enumerator holds on
// the entry it stands on, keep true versus false, removal of the entry being
// walked (its delivered key stays readable), additions during a walk, reset
// and disposal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dd_test_util.h"

namespace {

using ddtest::calls;
using ddtest::ev;
using ddtest::RecordedDictionary;

// Adds helpers for filling the dictionary and walking it. Objects are handed out in the order of
// the keys, so after adding "a", "b" and "c" the key "b" belongs to objects[1].
class Enumerator : public RecordedDictionary {
 protected:
  // Clears the call log at the end, so a test sees just the handler calls it causes itself. A
  // failed assertion leaves this helper but not the calling test.
  void AddKeys(std::initializer_list<const char *> keys) {
    for (const char *k : keys) {
      ASSERT_EQ(dd_add_object_for_key(d, k, &objects[next_object]), DD_STATUS_OK);
      ++next_object;
    }
    calls().clear();
  }
  // Steps with keep false until the walk is over; returns the keys delivered.
  std::vector<std::string> Walk(dd_enumerator *en) {
    std::vector<std::string> keys;
    // Bounds the loop, so an enumerator that never reaches its end fails the test instead of
    // hanging it.
    for (int guard = 0; guard < 100; ++guard) {
      // Both start as non-null values that are never dereferenced. A null read afterwards was
      // therefore written by the call and not left over.
      const char *key = reinterpret_cast<const char *>(1);
      void *object = reinterpret_cast<void *>(1);
      // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
      // function that returns a vector.
      EXPECT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
      if (key == nullptr) {
        EXPECT_EQ(object, nullptr);
        return keys;
      }
      // Copies the text, since a delivered key is promised to be readable only until the next
      // step.
      keys.emplace_back(key);
    }
    ADD_FAILURE() << "walk did not end";
    return keys;
  }
  // Gives -1 when the key has no entry, so a comparison with 1 also checks that the entry is
  // there.
  int Count(const char *key) { return dd_retain_count_for_key(d, key); }
  // Index of the next unused object. Tests that add keys by hand choose their own index past it
  // and do not advance it.
  int next_object = 0;
};

using Keys = std::vector<std::string>;

TEST_F(Enumerator, EmptyDictionaryDeliversNullAtOnce) {
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(dd_dictionary_for_enumerator(en), d);
  EXPECT_EQ(Walk(en), Keys{});
  EXPECT_EQ(Walk(en), Keys{});  // stays at the end
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

TEST_F(Enumerator, WalksInInsertionOrderBothWays) {
  AddKeys({"a", "b", "c"});
  for (bool reverse : {false, true}) {
    dd_enumerator *en = dd_new_enumerator_for_dictionary(d, reverse);
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(Walk(en), reverse ? (Keys{"c", "b", "a"}) : (Keys{"a", "b", "c"}));
    EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
  }
  // Both walks went to the end, so the references they took have been given back and the
  // dictionary's own remains.
  for (const char *k : {"a", "b", "c"}) EXPECT_EQ(Count(k), 1) << k;
}

TEST_F(Enumerator, HoldsOneRetainOnTheEntryItStandsOn) {
  AddKeys({"a", "b"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  // Creating the enumerator already retains its first entry: 1 for the dictionary and 1 for the
  // enumerator.
  EXPECT_EQ(Count("a"), 2);
  const char *key = nullptr;
  void *object = nullptr;
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  EXPECT_STREQ(key, "a");
  EXPECT_EQ(object, &objects[0]);
  // A step with keep false releases the delivered entry and retains the next one, so the reference
  // moves from "a" to "b".
  EXPECT_EQ(Count("a"), 1);
  EXPECT_EQ(Count("b"), 2);

  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, true), DD_STATUS_OK);
  EXPECT_STREQ(key, "b");
  EXPECT_EQ(Count("b"), 2);  // the caller took the enumerator's reference over
  // With keep true the reference now belongs to the caller, who must release it or the count of
  // "b" would stay at 2.
  ASSERT_EQ(dd_release_object_for_key(d, key), DD_STATUS_OK);
  EXPECT_EQ(Count("b"), 1);

  // Reset after the end: counts as after creation.
  ASSERT_EQ(dd_reset_enumerator(en), DD_STATUS_OK);
  // The enumerator had run past "b" and held nothing. Reset puts it back on the first entry and
  // retains that one, leaving "b" alone.
  EXPECT_EQ(Count("a"), 2);
  EXPECT_EQ(Count("b"), 1);
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  // Here it does hold an entry: the reset must release "b", 2 to 1, as well as retain "a", 1 to 2.
  ASSERT_EQ(dd_reset_enumerator(en), DD_STATUS_OK);  // from b back to a
  EXPECT_EQ(Count("a"), 2);
  EXPECT_EQ(Count("b"), 1);
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
  EXPECT_EQ(Count("a"), 1);
}

TEST_F(Enumerator, RemovingTheCurrentEntryDefersItToTheStep) {
  AddKeys({"a", "b", "c"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  const char *key = nullptr;
  void *object = nullptr;
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  // Now on "b": a removal only marks it.
  EXPECT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);
  EXPECT_TRUE(calls().empty());
  // A marked entry still counts as an object until it is really removed.
  EXPECT_EQ(dd_object_count(d), 3);

  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  // The step that delivers "b" also gives up the reference that kept it, so the remove handlers
  // run inside that step.
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_remove", &objects[1]),
                                                ev("after_remove", &objects[1])}));
  // The entry is gone, yet the delivered key is readable until the next call.
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key, "b");
  EXPECT_EQ(object, &objects[1]);
  EXPECT_EQ(dd_object_for_key(d, "b", false), nullptr);
  EXPECT_EQ(dd_object_count(d), 2);

  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  EXPECT_STREQ(key, "c");
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
  // The step that delivered "c" left nothing to stand on, so disposing the enumerator has no
  // reference to give back.
  for (const char *k : {"a", "c"}) EXPECT_EQ(Count(k), 1) << k;
}

TEST_F(Enumerator, MarkedEntryDeliveredWithKeepStaysUntilTheCallerReleases) {
  AddKeys({"a"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  // The enumerator's reference makes the count 2, so the entry is only marked.
  ASSERT_EQ(dd_remove_object_for_key(d, "a"), DD_STATUS_OK);
  const char *key = nullptr;
  void *object = nullptr;
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, true), DD_STATUS_OK);
  EXPECT_TRUE(calls().empty());
  // The same pointer, not just the same text: while the entry is kept, the delivered key is the
  // entry's own.
  EXPECT_EQ(key, d->first_entry->key);
  // The last reference besides the dictionary's goes, which removes the marked entry. The key
  // passed in lies in that very entry, so the call has to cope with its argument disappearing
  // during the work.
  EXPECT_EQ(dd_release_object_for_key(d, key), DD_STATUS_OK);
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(dd_object_count(d), 0);
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

TEST_F(Enumerator, RemovedAheadIsSkippedAndAddedDuringForwardWalkIsDelivered) {
  AddKeys({"a", "b", "c"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  ASSERT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);  // not yet walked
  ASSERT_EQ(dd_add_object_for_key(d, "d", &objects[3]), DD_STATUS_OK);
  // "b" had count 1 and was removed at once; "d" was appended at the end, still ahead of the walk.
  EXPECT_EQ(Walk(en), (Keys{"a", "c", "d"}));
  // A finished walk does not see later additions until it is reset.
  ASSERT_EQ(dd_add_object_for_key(d, "e", &objects[4]), DD_STATUS_OK);
  EXPECT_EQ(Walk(en), Keys{});
  ASSERT_EQ(dd_reset_enumerator(en), DD_STATUS_OK);
  EXPECT_EQ(Walk(en), (Keys{"a", "c", "d", "e"}));
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

TEST_F(Enumerator, AddedDuringReverseWalkIsNotDelivered) {
  AddKeys({"a", "b"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, true);
  ASSERT_NE(en, nullptr);
  // The enumerator stands on "b". The new entry goes behind it at the end of the list, where a
  // walk towards the front does not come.
  ASSERT_EQ(dd_add_object_for_key(d, "c", &objects[2]), DD_STATUS_OK);
  EXPECT_EQ(Walk(en), (Keys{"b", "a"}));
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

TEST_F(Enumerator, RemovingEveryEntryDuringAWalk) {
  AddKeys({"a", "b", "c", "d"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, true);
  ASSERT_NE(en, nullptr);
  Keys delivered;
  const char *key = nullptr;
  void *object = nullptr;
  // Each time, ask for the removal of the entry the enumerator stands on: it
  // is only marked, and the step that delivers it removes it.
  for (int guard = 0; guard < 10; ++guard) {
    if (en->current != nullptr) {
      // Names the entry by its own key text, so this too passes a key that lives in the entry
      // concerned.
      ASSERT_EQ(dd_remove_object_for_key(d, en->current->key), DD_STATUS_OK);
      // Marking does not lower the count. In the first round it is still 4; each later round finds
      // one entry less, removed by the step before.
      EXPECT_EQ(dd_object_count(d), 4 - guard);
    }
    ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
    if (key == nullptr) break;
    delivered.emplace_back(key);
    EXPECT_EQ(dd_object_for_key(d, key, false), nullptr) << key;
  }
  EXPECT_EQ(delivered, (Keys{"d", "c", "b", "a"}));
  EXPECT_EQ(dd_object_count(d), 0);
  // The hash table must have lost the entries along with the list.
  EXPECT_EQ(d->occupied_buckets, 0);
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

TEST_F(Enumerator, DisposeReleasesAndNullEnumeratorIsRefused) {
  AddKeys({"a"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  // The enumerator stands on "a", so this only marks it.
  ASSERT_EQ(dd_remove_object_for_key(d, "a"), DD_STATUS_OK);
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);  // its release removes the entry
  EXPECT_EQ(dd_object_count(d), 0);
  // One before_remove and one after_remove, both caused by disposing the enumerator.
  EXPECT_EQ(calls().size(), 2u);

  const char *key = nullptr;
  void *object = nullptr;
  EXPECT_EQ(dd_new_enumerator_for_dictionary(nullptr, false), nullptr);
  EXPECT_EQ(dd_next_key_and_object_in_enumeration(nullptr, &key, &object, false),
            DD_STATUS_INVALID_ENUMERATOR);
  EXPECT_EQ(dd_reset_enumerator(nullptr), DD_STATUS_INVALID_ENUMERATOR);
  EXPECT_EQ(dd_dispose_enumerator(nullptr), DD_STATUS_INVALID_ENUMERATOR);
  EXPECT_EQ(dd_dictionary_for_enumerator(nullptr), nullptr);
}

TEST_F(Enumerator, StepAndResetRefuseWhileDisposing) {
  AddKeys({"a"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  d->disposing = 1;  // by hand, so the enumerator can still be disposed after
  const char *key = nullptr;
  void *object = nullptr;
  EXPECT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false),
            DD_STATUS_DICTIONARY_DISPOSING);
  EXPECT_EQ(dd_reset_enumerator(en), DD_STATUS_DICTIONARY_DISPOSING);
  // The refused step and reset leave no read counted.
  EXPECT_EQ(ddtest::counted_reads(d), 0);
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);  // does not look at the flag
  // Read from the record, because the query behind Count() answers -1 while the flag is set. The
  // value 1 shows that the enumerator's reference was given back, 2 to 1.
  EXPECT_EQ(d->first_entry->retain_count, 1u);
  // Cleared because a dictionary with the flag set refuses disposal.
  d->disposing = 0;
}

// ---- The reference an enumerator holds is its own -------------------------------

TEST_F(Enumerator, ExtraReleaseCannotTakeTheEnumeratorsReference) {
  AddKeys({"a", "b"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  ASSERT_EQ(dd_remove_object_for_key(d, "a"), DD_STATUS_OK);
  // One release too many: the only reference besides the dictionary's is the
  // enumerator's, so the count stays and the entry stays.
  EXPECT_EQ(dd_release_object_for_key(d, "a"), DD_STATUS_OK);
  // The release reports success but changes nothing. Had it lowered the count to 1, the marked
  // entry would have been removed while the enumerator still stood on it.
  EXPECT_EQ(Count("a"), 2);
  EXPECT_TRUE(calls().empty()) << "the entry under the enumerator was removed";

  const char *key = nullptr;
  void *object = nullptr;
  ASSERT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key, "a");
  EXPECT_EQ(object, &objects[0]);
  // The enumerator's own step is what lets the entry go, and the handlers run once.
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_remove", &objects[0]),
                                                ev("after_remove", &objects[0])}));
  EXPECT_EQ(Walk(en), Keys{"b"});
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

TEST_F(Enumerator, CallerReleasesStopAtTheReferencesOfEveryEnumeratorOnTheEntry) {
  AddKeys({"a"});
  dd_enumerator *first = dd_new_enumerator_for_dictionary(d, false);
  // With a single entry, the forward and the reverse enumerator stand on the same one.
  dd_enumerator *second = dd_new_enumerator_for_dictionary(d, true);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(dd_object_for_key(d, "a", true), nullptr);  // the caller's own reference
  // One reference for the dictionary, one for each of the two enumerators and one for the caller.
  EXPECT_EQ(Count("a"), 4);
  ASSERT_EQ(dd_remove_object_for_key(d, "a"), DD_STATUS_OK);
  // The first release takes the count from 4 to 3. The other two find no caller's reference left,
  // return OK and leave it at 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dd_release_object_for_key(d, "a"), DD_STATUS_OK);
  EXPECT_EQ(Count("a"), 3);  // only the caller's reference went
  EXPECT_TRUE(calls().empty());

  EXPECT_EQ(dd_dispose_enumerator(first), DD_STATUS_OK);
  // The marked entry survives the first disposal, since the second enumerator still holds it.
  EXPECT_EQ(Count("a"), 2);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(dd_dispose_enumerator(second), DD_STATUS_OK);  // the last reference: removed now
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_remove", &objects[0]),
                                                ev("after_remove", &objects[0])}));
  EXPECT_EQ(dd_object_count(d), 0);
}

// ---- Out-parameters -----------------------------------------------------------

struct OutParameters {
  const char *label;
  // Tells whether a proper pointer is passed for the key; false means null. The next field does
  // the same for the object.
  bool key;
  bool object;
};

void PrintTo(const OutParameters &p, std::ostream *os) { *os << p.label; }

// Enumerator is already a gtest fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class NullOutParameter : public Enumerator, public ::testing::WithParamInterface<OutParameters> {};

TEST_P(NullOutParameter, Gives12AndLeavesTheEnumeratorWhereItStood) {
  AddKeys({"a", "b"});
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(en, nullptr);
  const char *key = nullptr;
  void *object = nullptr;
  EXPECT_EQ(dd_next_key_and_object_in_enumeration(en, GetParam().key ? &key : nullptr,
                                                  GetParam().object ? &object : nullptr, false),
            DD_STATUS_INVALID_ENUMERATOR);
  // The count of 2 shows that the enumerator still holds "a". The full walk below then starts
  // there, so the refused call skipped nothing.
  EXPECT_EQ(Count("a"), 2);
  EXPECT_EQ(Walk(en), (Keys{"a", "b"}));
  EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Pointers, NullOutParameter,
                         ::testing::Values(OutParameters{"NoKey", false, true},
                                           OutParameters{"NoObject", true, false},
                                           OutParameters{"Neither", false, false}),
                         [](const ::testing::TestParamInfo<OutParameters> &p) {
                           return std::string(p.param.label);
                         });

// ---- Enumerators that outlive their dictionary ------------------------------------

TEST(EnumeratorAfterDisposal, IsDetachedStepsAndResetsGive12AndDisposeFreesOnlyIt) {
  // Uses no fixture, because the dictionary is disposed in the middle of the test and the
  // enumerators are used after it.
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int objects[2] = {};
  ASSERT_EQ(dd_add_object_for_key(d, "a", &objects[0]), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(d, "b", &objects[1]), DD_STATUS_OK);
  dd_enumerator *standing = dd_new_enumerator_for_dictionary(d, false);
  dd_enumerator *finished = dd_new_enumerator_for_dictionary(d, true);
  dd_enumerator *empty_handed = dd_new_enumerator_for_dictionary(d, false);
  ASSERT_NE(standing, nullptr);
  ASSERT_NE(finished, nullptr);
  ASSERT_NE(empty_handed, nullptr);
  const char *key = nullptr;
  void *object = nullptr;
  // Two steps deliver "b" and "a", and the third gives null: this enumerator is past its end and
  // holds no entry, while standing is still on "a".
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(dd_next_key_and_object_in_enumeration(finished, &key, &object, false), DD_STATUS_OK);
  ASSERT_EQ(key, nullptr);
  ASSERT_EQ(dd_dispose_enumerator(empty_handed), DD_STATUS_OK);  // disposed in time: unlisted

  // Open enumerators do not prevent disposal, not even one that holds a reference.
  ASSERT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  for (dd_enumerator *en : {standing, finished}) {
    // Set afresh for each enumerator, so that the checks below show the refused step wrote to
    // neither out-parameter.
    key = "untouched";
    object = &objects[0];
    EXPECT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false),
              DD_STATUS_INVALID_ENUMERATOR);
    EXPECT_STREQ(key, "untouched");
    EXPECT_EQ(object, &objects[0]);
    EXPECT_EQ(dd_reset_enumerator(en), DD_STATUS_INVALID_ENUMERATOR);
    EXPECT_EQ(dd_dictionary_for_enumerator(en), nullptr);
    // A detached enumerator still has to be disposed by its owner, and that succeeds although its
    // dictionary is gone.
    EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
  }
}

}  // namespace
