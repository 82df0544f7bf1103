// Dictionary core: key normalisation, the status codes of the setters and of
// add in their order of checks, lookups, the copy function, the handler
// sequences of add and disposal, and the library's fixed facts.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dd_test_util.h"

namespace {

using ddtest::calls;
using ddtest::ev;
using ddtest::RecordedDictionary;

// ---- Key normalisation ----------------------------------------------------

struct KeyCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char *label;
  // The spelling handed to the library. It is passed through c_str(), so a zero byte inside it
  // would end the key early and test a shorter one.
  std::string key;
  int status;          // of dd_add_object_for_key
  std::string stored;  // the normalised key, when accepted
};

// Accepted spellings give their normalised text, refused ones an empty stored field that the test
// does not read. Limits are tried from both sides: 32 leading blanks are still skipped while 33
// make the key invalid, and a key of blanks alone is invalid at any of the lengths tried. Blank
// means space or backspace here; a tab is ordinary key text.
std::vector<KeyCase> key_cases() {
  const std::string letters200(200, 'q');
  // The cut to 128 characters comes before the trailing trim. In cut_then_trimmed the first 128
  // characters are 127 letters and one space, so the space is dropped and 127 letters remain. The
  // cases of 15, 16 and 17 characters, and the blank runs that end near byte 16, check that the
  // result does not change at that boundary.
  return {
      {"plain", "name", DD_STATUS_OK, "name"},
      {"leading_spaces", "  name", DD_STATUS_OK, "name"},
      {"leading_backspace", "\bname", DD_STATUS_OK, "name"},
      {"trailing_blanks", "name \b ", DD_STATUS_OK, "name"},
      {"inner_blanks_kept", " a b ", DD_STATUS_OK, "a b"},
      {"tab_is_not_a_blank", "\tname", DD_STATUS_OK, "\tname"},
      {"32_blanks", std::string(32, ' ') + "x", DD_STATUS_OK, "x"},
      {"33_blanks", std::string(33, ' ') + "x", DD_STATUS_INVALID_KEY, ""},
      {"blanks_only", " \b  ", DD_STATUS_INVALID_KEY, ""},
      {"empty", "", DD_STATUS_INVALID_KEY, ""},
      {"200_letters", letters200, DD_STATUS_OK, letters200.substr(0, 128)},
      {"129_letters", std::string(129, 'z'), DD_STATUS_OK, std::string(128, 'z')},
      {"cut_then_trimmed", std::string(127, 'z') + "  tail", DD_STATUS_OK, std::string(127, 'z')},
      {"high_byte", "\xFFkey\x80", DD_STATUS_OK, "\xFFkey\x80"},
      {"15_letters", std::string(15, 'f'), DD_STATUS_OK, std::string(15, 'f')},
      {"16_letters", std::string(16, 's'), DD_STATUS_OK, std::string(16, 's')},
      {"17_letters", std::string(17, 'e'), DD_STATUS_OK, std::string(17, 'e')},
      {"blanks_to_byte_15", "k" + std::string(14, ' '), DD_STATUS_OK, "k"},
      {"blanks_past_byte_16", "key" + std::string(20, '\b'), DD_STATUS_OK, "key"},
      {"16_blanks_then_key", std::string(16, ' ') + "k", DD_STATUS_OK, "k"},
      {"15_blanks_only", std::string(15, ' '), DD_STATUS_INVALID_KEY, ""},
  };
}

// gtest finds this overload by argument lookup, so it must stay in the namespace of KeyCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.label; }

class KeyNormalisation : public ::testing::TestWithParam<KeyCase> {};

// An accepted key is followed through add, reverse lookup, two forward lookups and removal. A
// refused key must fail in the other key operations too and leave the dictionary empty.
TEST_P(KeyNormalisation, StoresTheNormalisedKey) {
  const KeyCase &c = GetParam();
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int object = 0;
  ASSERT_EQ(dd_add_object_for_key(d, c.key.c_str(), &object), c.status);
  if (c.status == DD_STATUS_OK) {
    // The stored text hashes to the entry's hash: reverse lookup by the hash
    // of the normalised key finds exactly that text.
    const uint32_t hash = static_cast<uint32_t>(dd_SDBM_hash_string(c.stored.c_str()));
    const char *stored = dd_key_for_hash(d, hash, false);
    // Compares the pointers, to tell a found key from the value that stands for no key. The text
    // itself is compared on the next line.
    ASSERT_NE(stored, _EMPTY_CSTRING);
    EXPECT_EQ(std::string(stored), c.stored);
    EXPECT_EQ(dd_object_for_key(d, c.stored.c_str(), false), &object);
    // Other blanks around the same text must reach the same entry. For a stored key of 128
    // characters the two trailing blanks already lie beyond the cut, so they cannot matter.
    EXPECT_EQ(dd_object_for_key(d, ("  " + c.stored + "  ").c_str(), false), &object);
    // Removes by the original spelling. The lookups above passed false and took no reference, so
    // the entry goes at once and the count below is 0.
    EXPECT_EQ(dd_remove_object_for_key(d, c.key.c_str()), DD_STATUS_OK);
  } else {
    // Functions that return an object or a count have no room for a status, so a bad key shows as
    // null or -1. Release and remove report the status itself.
    EXPECT_EQ(dd_object_for_key(d, c.key.c_str(), false), nullptr);
    EXPECT_EQ(dd_retain_count_for_key(d, c.key.c_str()), -1);
    EXPECT_EQ(dd_release_object_for_key(d, c.key.c_str()), DD_STATUS_INVALID_KEY);
    EXPECT_EQ(dd_remove_object_for_key(d, c.key.c_str()), DD_STATUS_INVALID_KEY);
  }
  EXPECT_EQ(dd_object_count(d), 0);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// The normalised form of a key as the rules give it: leading and trailing
// blanks dropped, at most 128 characters.
std::string normalised_form(const std::string &key) {
  const size_t begin = key.find_first_not_of(" \b");
  // Must return before substr, which throws when its start is npos.
  if (begin == std::string::npos) return "";
  // Cutting before trimming matters: 127 letters, two spaces and more text are cut to 127 letters
  // and one space, and the next line then drops that space. The limit of 32 leading blanks is not
  // modelled, so this helper suits only keys that stay within it.
  const std::string cut = key.substr(begin, 128);
  // The first character of the cut is not a blank, so the search finds a position and the length
  // is at least 1.
  return cut.substr(0, cut.find_last_not_of(" \b") + 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyNormalisation, ::testing::ValuesIn(key_cases()),
                         [](const ::testing::TestParamInfo<KeyCase> &p) {
                           // Names each case by its label instead of its index, so adding a case
                           // in the middle does not rename the others.
                           return std::string(p.param.label);
                         });

// Keys whose terminator is the last byte of a readable page, followed by a
// page that cannot be read: normalisation must not read past the terminator's
// page, whatever the key's length and blanks.
TEST(KeyIdentity, KeysEndingAtTheEndOfAPage) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  // Two neighbouring pages are mapped and the second is then made unreadable. A read that strays
  // one byte past the terminator faults at once instead of passing unnoticed.
  char *pages =
      static_cast<char *>(mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
  char *end = pages + page - 1;  // the terminator's place
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int object = 0;
  // The lengths lie on both sides of 16, and one key is much longer. The keys differ within their
  // first 32 characters, so no add can fail as a duplicate; the last one is all blanks and must be
  // refused.
  const std::vector<std::string> keys = {
      "a",     std::string(15, 'b') + " ", std::string(16, 'c'), std::string(17, 'd'),
      "  e\b", std::string(40, 'f'),       std::string(3, ' ')};
  for (const std::string &spelled : keys) {
    SCOPED_TRACE(spelled);
    // The key is laid right-aligned against the page end: with 17 characters it starts 17 bytes
    // before the terminator's place. Bytes left from an earlier key may stand in front of it, but
    // not behind it.
    char *key = end - spelled.size();
    spelled.copy(key, spelled.size());
    *end = '\0';
    const std::string stored = normalised_form(spelled);
    const int status = dd_add_object_for_key(d, key, &object);
    if (stored.empty()) {
      EXPECT_EQ(status, DD_STATUS_INVALID_KEY);
      continue;
    }
    ASSERT_EQ(status, DD_STATUS_OK);
    EXPECT_EQ(dd_object_for_key(d, key, false), &object);
    EXPECT_STREQ(
        dd_key_for_hash(d, static_cast<uint32_t>(dd_SDBM_hash_string(stored.c_str())), false),
        stored.c_str());
  }
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  // Comes after disposal, when no call that could read a key from these pages is left.
  munmap(pages, 2 * static_cast<size_t>(page));
}

TEST(KeyIdentity, BlankVariantsAreOneKey) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int a = 0, b = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "name", &a), DD_STATUS_OK);
  // Each spelling normalises to "name". No copy function is set in this test, so adding under an
  // existing key is refused with KEY_EXISTS.
  for (const char *same : {"  name", "\bname", "name  ", " \bname\b "})
    EXPECT_EQ(dd_add_object_for_key(d, same, &b), DD_STATUS_KEY_EXISTS) << '"' << same << '"';
  // The tab is kept as the first character of the key, which makes this a second entry and the
  // count 2.
  EXPECT_EQ(dd_add_object_for_key(d, "\tname", &b), DD_STATUS_OK);
  EXPECT_EQ(dd_object_count(d), 2);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

TEST(KeyIdentity, KeysAgreeingInTheFirst32CharactersAreOneKey) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  // Exactly as long as the significant part of a key. Up to 128 characters are stored, but text
  // after the first 32 does not tell keys apart.
  const std::string head(32, 'k');
  int a = 0, b = 0;
  ASSERT_EQ(dd_add_object_for_key(d, (head + "first").c_str(), &a), DD_STATUS_OK);
  // The three blanks are dropped before the 32 characters are counted. Counted first, they would
  // push the last three letters of the head out and change the comparison.
  EXPECT_EQ(dd_add_object_for_key(d, ("   " + head + "second").c_str(), &b), DD_STATUS_KEY_EXISTS);
  EXPECT_EQ(dd_object_for_key(d, (head + "anything").c_str(), false), &a);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

TEST(KeyIdentity, NullKeyIsInvalid) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int a = 0;
  EXPECT_EQ(dd_add_object_for_key(d, nullptr, &a), DD_STATUS_INVALID_KEY);
  EXPECT_EQ(dd_object_for_key(d, nullptr, false), nullptr);
  EXPECT_EQ(dd_retain_count_for_key(d, nullptr), -1);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- Status codes and their order ------------------------------------------

TEST(StatusOrder, SettersCheckDictionaryThenEmptinessThenArgument) {
  // Both arguments are bad in these calls, so the status returned shows which check runs first.
  EXPECT_EQ(dd_set_hash_function_for_dictionary(nullptr, nullptr), DD_STATUS_INVALID_DICTIONARY);
  EXPECT_EQ(dd_set_object_copy_function_for_dictionary(nullptr, nullptr),
            DD_STATUS_INVALID_DICTIONARY);
  EXPECT_EQ(dd_set_object_event_handler_for_dictionary(nullptr, 9, nullptr),
            DD_STATUS_INVALID_DICTIONARY);

  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dd_set_hash_function_for_dictionary(d, nullptr), DD_STATUS_INVALID_HASH_FUNCTION);
  EXPECT_EQ(dd_set_object_copy_function_for_dictionary(d, nullptr),
            DD_STATUS_INVALID_OBJECT_COPY_FUNCTION);
  // Type 6 and the null handler are both invalid, and the handler's status wins. The next two
  // calls give a proper handler and show that 6 is out of range while 5 is accepted.
  EXPECT_EQ(dd_set_object_event_handler_for_dictionary(d, 6, nullptr),
            DD_STATUS_INVALID_EVENT_HANDLER);
  EXPECT_EQ(dd_set_object_event_handler_for_dictionary(d, 6, ddtest::record_event<0>),
            DD_STATUS_INVALID_EVENT_TYPE);
  EXPECT_EQ(dd_set_object_event_handler_for_dictionary(d, 5, ddtest::record_event<5>),
            DD_STATUS_OK);

  int a = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "a", &a), DD_STATUS_OK);
  // The null function would be refused by itself, so this status proves that emptiness is checked
  // before the argument.
  EXPECT_EQ(dd_set_hash_function_for_dictionary(d, nullptr), DD_STATUS_DICTIONARY_NOT_EMPTY);
  EXPECT_EQ(dd_set_hash_function_for_dictionary(d, dd_DJB_hash_string),
            DD_STATUS_DICTIONARY_NOT_EMPTY);
  EXPECT_EQ(dd_set_object_copy_function_for_dictionary(d, nullptr), DD_STATUS_DICTIONARY_NOT_EMPTY);
  EXPECT_EQ(dd_set_object_event_handler_for_dictionary(d, 9, nullptr),
            DD_STATUS_DICTIONARY_NOT_EMPTY);

  // The count was 1, so the entry is removed at once and not just marked. The dictionary is empty
  // again and the setters work as before.
  ASSERT_EQ(dd_remove_object_for_key(d, "a"), DD_STATUS_OK);
  EXPECT_EQ(dd_set_hash_function_for_dictionary(d, dd_DJB_hash_string), DD_STATUS_OK);
  EXPECT_EQ(dd_set_object_copy_function_for_dictionary(d, ddtest::record_copy), DD_STATUS_OK);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

TEST(StatusOrder, AddChecksDictionaryObjectKeyHashThenDisposing) {
  int a = 0;
  EXPECT_EQ(dd_add_object_for_key(nullptr, nullptr, nullptr), DD_STATUS_INVALID_DICTIONARY);
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  // Key and object are both null; the object is checked first. The place of the disposing check,
  // after the key, is shown in OperationsRefuseOnceDisposingIsSet.
  EXPECT_EQ(dd_add_object_for_key(d, nullptr, nullptr), DD_STATUS_INVALID_OBJECT);
  EXPECT_EQ(dd_add_object_for_key(d, "", &a), DD_STATUS_INVALID_KEY);
  // A hash of 0 is not accepted as a key's hash, so a key whose function yields 0 can be neither
  // stored nor found.
  ASSERT_EQ(dd_set_hash_function_for_dictionary(d, ddtest::hash_always_zero), DD_STATUS_OK);
  EXPECT_EQ(dd_add_object_for_key(d, "key", &a), DD_STATUS_INVALID_HASH);
  EXPECT_EQ(dd_object_for_key(d, "key", false), nullptr);
  EXPECT_EQ(dd_retain_count_for_key(d, "key"), -1);
  EXPECT_EQ(dd_release_object_for_key(d, "key"), DD_STATUS_INVALID_HASH);
  EXPECT_EQ(dd_remove_object_for_key(d, "key"), DD_STATUS_INVALID_HASH);
  EXPECT_EQ(dd_object_count(d), 0);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- Add, lookup, copy function --------------------------------------------

TEST_F(RecordedDictionary, AddCallsBothAddHandlersAroundTheInsertion) {
  ASSERT_EQ(dd_add_object_for_key(d, "a", &objects[0]), DD_STATUS_OK);
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_add", &objects[0]),
                                                ev("after_add", &objects[0])}));
  // With one entry, both ends of the insertion list are the same record. Its count of 1 is the
  // dictionary's own reference, not a caller's.
  EXPECT_EQ(d->first_entry, d->last_entry);
  ASSERT_NE(d->first_entry, nullptr);
  EXPECT_EQ(d->first_entry->retain_count, 1u);
  EXPECT_EQ(d->first_entry->marked_for_removal, 0);
  EXPECT_EQ(d->occupied_buckets, 1);

  calls().clear();
  // The duplicate is refused before any handler runs, so a handler never hears of an object that
  // was not stored.
  EXPECT_EQ(dd_add_object_for_key(d, " a ", &objects[1]), DD_STATUS_KEY_EXISTS);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(dd_object_for_key(d, "a", false), &objects[0]);
}

TEST_F(RecordedDictionary, LookupWithRetainRaisesTheCount) {
  ASSERT_EQ(dd_add_object_for_key(d, "a", &objects[0]), DD_STATUS_OK);
  // Passing true takes a reference for the caller: 1 becomes 2. The later lookup with false leaves
  // it at 2, and a lookup that misses has nothing to retain.
  EXPECT_EQ(dd_object_for_key(d, "a", true), &objects[0]);
  EXPECT_EQ(dd_retain_count_for_key(d, "a"), 2);
  EXPECT_EQ(dd_object_for_key(d, "a", false), &objects[0]);
  EXPECT_EQ(dd_retain_count_for_key(d, "a"), 2);
  EXPECT_EQ(dd_object_for_key(d, "b", true), nullptr);
  // The lookups have returned, the missed one included, so none may still be counted.
  EXPECT_EQ(ddtest::counted_reads(d), 0);
}

TEST(CopyFunction, ExistingKeyCallsItAndKeepsTheStoredEntry) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  ddtest::install_recorders(d);
  ASSERT_EQ(dd_set_object_copy_function_for_dictionary(d, ddtest::record_copy), DD_STATUS_OK);
  int stored = 0, added = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "key", &stored), DD_STATUS_OK);
  // The extra reference, count 2, is what makes the removal below mark the entry instead of
  // freeing it.
  ASSERT_NE(dd_object_for_key(d, "key", true), nullptr);
  ASSERT_EQ(dd_remove_object_for_key(d, "key"), DD_STATUS_OK);  // marked, still retained
  calls().clear();
  EXPECT_EQ(dd_add_object_for_key(d, "  key", &added), DD_STATUS_OK);
  // The copy function is given the new object first and the stored one second. No add handler
  // runs, since no entry is inserted.
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{{"copy", &added, &stored}}));
  EXPECT_EQ(dd_object_count(d), 1);
  EXPECT_EQ(dd_object_for_key(d, "key", false), &stored);
  // The add neither takes a reference nor clears the removal mark, so the entry still goes once
  // the caller's reference is released.
  EXPECT_EQ(dd_retain_count_for_key(d, "key"), 2);
  EXPECT_EQ(d->first_entry->marked_for_removal, 1);
  calls().clear();
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  // The call log lives outside the dictionary, so the calls made by disposal are dropped here.
  calls().clear();
}

TEST(HashFunctionSlot, ResultIsReadAsUnsigned32Bits) {
  // Seven buckets keep the index easy to check by hand.
  dd_dictionary *d = dd_new_dictionary_with_capacity(7);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dd_set_hash_function_for_dictionary(d, ddtest::hash_with_top_bit), DD_STATUS_OK);
  int a = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "wide", &a), DD_STATUS_OK);
  // The cast keeps the 32 bits. A function returning -1 would give 4294967295, which modulo 7 is
  // bucket 3, while the signed -1 % 7 is -1 and no valid index.
  const uint32_t hash = static_cast<uint32_t>(ddtest::hash_with_top_bit("wide"));
  EXPECT_GE(hash, 0x80000000u);
  EXPECT_EQ(d->first_entry->hash, hash);
  EXPECT_EQ(d->buckets[hash % 7], d->first_entry);
  EXPECT_STREQ(dd_key_for_hash(d, hash, false), "wide");
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

TEST(HashFunctionSlot, CustomFunctionSeesTheNormalisedText) {
  // Static, because a member function of a local struct can reach static locals of the test but
  // not its automatic variables. It outlives a run, hence the clear() below.
  static std::vector<std::string> seen;
  seen.clear();
  struct Spy {
    static int32_t hash(const char *text) {
      seen.emplace_back(text);
      return dd_SDBM_hash_string(text);
    }
  };
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dd_set_hash_function_for_dictionary(d, Spy::hash), DD_STATUS_OK);
  int a = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "  spaced out \b", &a), DD_STATUS_OK);
  // The lookup finds nothing, yet it hashes the key first: 140 letters arrive cut to 128. The
  // comparison below also requires just one hash call for each operation.
  ASSERT_EQ(dd_object_for_key(d, std::string(140, 'L').c_str(), false), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"spaced out", std::string(128, 'L')}));
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- Disposal ---------------------------------------------------------------

TEST_F(RecordedDictionary, DisposalCallsHandlersInOrderAndFreesNoObject) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(
        dd_add_object_for_key(d, std::string(1, static_cast<char>('a' + i)).c_str(), &objects[i]),
        DD_STATUS_OK);
  ASSERT_NE(dd_object_for_key(d, "b", true), nullptr);  // counts do not matter at disposal
  // The count of "b" is 2, so this only marks it. The entry is still in the list and must get its
  // remove handlers at disposal, once.
  ASSERT_EQ(dd_remove_object_for_key(d, "b"), DD_STATUS_OK);
  calls().clear();
  // Keeps the address for comparing with what the handlers recorded; it is not dereferenced.
  const void *identity = d;
  ASSERT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  // d belongs to the fixture, so no pointer to the disposed dictionary is left in it.
  d = nullptr;
  // The dictionary's own handlers enclose those of the entries, which come in insertion order,
  // each before_remove followed directly by its after_remove.
  EXPECT_EQ(calls(), (std::vector<ddtest::Call>{
                         ev("before_dispose", identity), ev("before_remove", &objects[0]),
                         ev("after_remove", &objects[0]), ev("before_remove", &objects[1]),
                         ev("after_remove", &objects[1]), ev("before_remove", &objects[2]),
                         ev("after_remove", &objects[2]), ev("after_dispose", identity)}));
}

TEST(Disposal, NullDictionaryAndQueriesOnNull) {
  EXPECT_EQ(dd_dispose_dictionary(nullptr), DD_STATUS_INVALID_DICTIONARY);
  EXPECT_EQ(dd_object_for_key(nullptr, "a", false), nullptr);
  EXPECT_EQ(dd_retain_count_for_key(nullptr, "a"), -1);
  EXPECT_EQ(dd_object_count(nullptr), -1);
  EXPECT_EQ(dd_hashtable_size(nullptr), -1);
  EXPECT_EQ(dd_hashtable_load(nullptr), -1);
  // A null dictionary gives a null pointer here, which the key test above keeps apart from
  // _EMPTY_CSTRING.
  EXPECT_EQ(dd_key_for_hash(nullptr, 1, false), nullptr);
  EXPECT_EQ(dd_release_object_for_key(nullptr, "a"), DD_STATUS_INVALID_DICTIONARY);
  EXPECT_EQ(dd_remove_object_for_key(nullptr, "a"), DD_STATUS_INVALID_DICTIONARY);
}

// While the flag is set every operation that looks at it refuses. The flag
// is set by hand here so the record can be inspected and then disposed.
TEST(Disposal, OperationsRefuseOnceDisposingIsSet) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int a = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "a", &a), DD_STATUS_OK);
  const uint32_t hash = static_cast<uint32_t>(dd_SDBM_hash_string("a"));
  d->disposing = 1;
  EXPECT_EQ(dd_add_object_for_key(d, "b", &a), DD_STATUS_DICTIONARY_DISPOSING);
  EXPECT_EQ(dd_add_object_for_key(d, "", &a), DD_STATUS_INVALID_KEY);  // key checked first
  EXPECT_EQ(dd_object_for_key(d, "a", false), nullptr);
  EXPECT_EQ(dd_retain_count_for_key(d, "a"), -1);
  EXPECT_EQ(dd_key_for_hash(d, hash, false), nullptr);
  EXPECT_EQ(dd_object_count(d), -1);
  EXPECT_EQ(dd_hashtable_size(d), -1);
  EXPECT_EQ(dd_hashtable_load(d), -1);
  EXPECT_EQ(dd_new_enumerator_for_dictionary(d, false), nullptr);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_DICTIONARY_DISPOSING);
  // A refused call must take back what it counted on entry; the counters and the retain count are
  // as they were before the refusals.
  EXPECT_EQ(ddtest::counted_reads(d), 0);
  EXPECT_EQ(d->active_adds, 0);
  EXPECT_EQ(d->first_entry->retain_count, 1u);
  // While the flag is set disposal is refused as well, so it must be cleared before the dictionary
  // can be freed.
  d->disposing = 0;
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- Library facts ------------------------------------------------------------

TEST(LibraryFacts, ConstantsMatchWhatTheLibraryDoes) {
  // The expected values are written out rather than taken from the library's constants, so a
  // change in one of them shows up here. The second half ties two of them to a new dictionary.
  EXPECT_EQ(dd_library_version(), 100);
  EXPECT_EQ(dd_significant_chars(), 32);
  EXPECT_TRUE(dd_default_hash_is_case_sensitive());
  EXPECT_TRUE(dd_keys_are_automatically_trimmed());
  EXPECT_FALSE(dd_printable_7bit_ASCII_keys_only());
  EXPECT_EQ(dd_maximum_key_length(), 128);
  EXPECT_EQ(dd_default_hashtable_size(), 257);
  EXPECT_EQ(dd_default_symtable_size(), 131);
  EXPECT_EQ(dd_default_hash_function(), &dd_SDBM_hash_string);

  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->hash_function, dd_default_hash_function());
  EXPECT_EQ(dd_hashtable_size(d), dd_default_hashtable_size());
  // Case-sensitive default: "Key" and "key" are two keys.
  int a = 0, b = 0;
  EXPECT_EQ(dd_add_object_for_key(d, "Key", &a), DD_STATUS_OK);
  EXPECT_EQ(dd_add_object_for_key(d, "key", &b), DD_STATUS_OK);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

}  // namespace
