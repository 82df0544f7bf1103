// Fuzz target: arbitrary bytes as dictionary keys (blanks, backspaces, tabs,
// bytes above 0x7F, keys far longer than 128 characters, texts that end
// early at a zero byte). Every key is hashed by the ten library functions
// and compared with the plain reference; then added to one dictionary, under
// the hash function the input picks (a library one or a caller's own that
// records what it was given), and the status, the stored key text, the text
// handed to the hash function, lookups, retain counts, reverse lookups and
// the insertion-order walk are compared with the reference's normalisation.
//
// Input: byte 0 picks the hash function (the ten, then three of a caller's
// own), byte 1 the capacity, then keys,
// each a length byte followed by that many raw bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dictionary_own_hashes.h"
#include "dictionary_reference.h"
#include "fuzz_support.h"
#include "halvinedd.h"

namespace {

const dd_hash_function kLibraryHashes[ref::kHashFunctionCount] = {
    dd_SDBM_hash_string,         dd_SDBM_hash_string_toupper, dd_DJB_hash_string,
    dd_DJB_hash_string_toupper,  dd_ELF_hash_string,          dd_ELF_hash_string_toupper,
    dd_FNVM_hash_string,         dd_FNVM_hash_string_toupper, dd_HSIEH_hash_string,
    dd_HSIEH_hash_string_toupper};

constexpr int kOwnHash = ref::kHashFunctionCount;
constexpr int kOwnCoarseHash = kOwnHash + 1;
constexpr int kOwnCrowdingHash = kOwnCoarseHash + 1;
constexpr int kHashChoices = kOwnCrowdingHash + 1;

uint32_t expected_hash(int choice, const std::string &normalised) {
  if (choice < ref::kHashFunctionCount)
    return static_cast<uint32_t>(ref::hash(choice, normalised.c_str()));
  if (choice == kOwnHash) return own::spread(normalised.c_str());
  return choice == kOwnCoarseHash ? own::coarse(normalised.c_str())
                                  : own::crowding(normalised.c_str());
}

// The caller's key in a block of exactly its size, so that a read past its
// terminator is caught.
struct RawKey {
  char *text;
  size_t size;
};

// One object per key position: distinct, never null, never dereferenced.
char g_objects[256];

void check_hashes(const char *text) {
  for (int f = 0; f < ref::kHashFunctionCount; ++f) {
    fuzz::set_context("hash %s of a %zu-character text", ref::hash_name(f), strlen(text));
    FUZZ_EXPECT_EQ(kLibraryHashes[f](text), ref::hash(f, text), "hash value");
  }
}

struct Stored {
  std::string text;
  void *object;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  const int choice = in.u8() % kHashChoices;
  const uint8_t capacity_choice = in.u8();
  std::vector<RawKey> keys;
  while (!in.empty() && keys.size() < 64) {
    size_t length = in.u8(), got = 0;
    const uint8_t *bytes = in.bytes(length, &got);
    RawKey key{static_cast<char *>(malloc(got + 1)), got + 1};
    memcpy(key.text, bytes, got);
    key.text[got] = 0;
    keys.push_back(key);
  }

  for (int f = 0; f < ref::kHashFunctionCount; ++f) {
    fuzz::set_context("hash %s of a null text", ref::hash_name(f));
    FUZZ_EXPECT_EQ(kLibraryHashes[f](nullptr), 0, "hash of null");
  }
  for (const RawKey &key : keys) check_hashes(key.text);

  // Small tables make several keys share a bucket; capacities far above the
  // largest table (32771 buckets) give the layout for long chains.
  uint32_t capacity = capacity_choice * 150u;
  if (capacity_choice < 200)
    capacity = capacity_choice % 20;
  else if (capacity_choice < 228)
    capacity = 81928u + (capacity_choice - 200u) * 40000u;
  dd_dictionary *d = dd_new_dictionary_with_capacity(capacity);
  FUZZ_EXPECT(d != nullptr, "no dictionary for capacity %u", capacity);
  const dd_hash_function installed = choice < ref::kHashFunctionCount ? kLibraryHashes[choice]
                                     : choice == kOwnHash             ? own::spread_hash
                                     : choice == kOwnCoarseHash       ? own::coarse_hash
                                                                      : own::crowding_hash;
  fuzz::set_context("installing hash function %d", choice);
  FUZZ_EXPECT_EQ(dd_set_hash_function_for_dictionary(d, installed), DD_STATUS_OK, "setter status");

  std::map<uint32_t, Stored> model;
  std::vector<uint32_t> order;
  for (size_t i = 0; i < keys.size(); ++i) {
    const RawKey &key = keys[i];
    const ref::Key normal = ref::normalise(key.text);
    const uint32_t hash = normal.valid ? expected_hash(choice, normal.text) : 0;
    void *object = &g_objects[i];
    fuzz::set_context("add of key %zu (%zu bytes, hash function %d)", i, key.size - 1, choice);
    FUZZ_TRACE("key %zu: %s, normalised to %zu characters, hash %u\n", i,
               normal.valid ? "valid" : "invalid", normal.text.size(), hash);

    own::calls() = own::Calls();
    const int status = dd_add_object_for_key(d, key.text, object);
    int expected = DD_STATUS_OK;
    if (!normal.valid)
      expected = DD_STATUS_INVALID_KEY;
    else if (hash == 0)
      expected = DD_STATUS_INVALID_HASH;
    else if (model.count(hash))
      expected = DD_STATUS_KEY_EXISTS;
    FUZZ_EXPECT_EQ(status, expected, "add status");
    if (choice >= kOwnHash) {
      // The hash function sees the normalised key, once per operation.
      FUZZ_EXPECT_EQ(own::calls().count, normal.valid ? 1 : 0, "hash function calls");
      if (normal.valid)
        FUZZ_EXPECT(own::calls().last_text == normal.text,
                    "hash function given %zu characters, expected the %zu of the normalised key",
                    own::calls().last_text.size(), normal.text.size());
    }
    if (expected == DD_STATUS_OK) {
      model[hash] = Stored{normal.text, object};
      order.push_back(hash);
    }
    if (!normal.valid) {
      FUZZ_EXPECT(dd_object_for_key(d, key.text, false) == nullptr, "lookup of an invalid key");
      FUZZ_EXPECT_EQ(dd_retain_count_for_key(d, key.text), -1, "retain count of an invalid key");
      FUZZ_EXPECT_EQ(dd_release_object_for_key(d, key.text), DD_STATUS_INVALID_KEY,
                     "release status");
      continue;
    }
    if (hash == 0) {
      FUZZ_EXPECT(dd_object_for_key(d, key.text, false) == nullptr, "lookup of a key hashing to 0");
      FUZZ_EXPECT_EQ(dd_retain_count_for_key(d, key.text), -1,
                     "retain count of a key hashing to 0");
      FUZZ_EXPECT_EQ(dd_remove_object_for_key(d, key.text), DD_STATUS_INVALID_HASH,
                     "remove status");
      continue;
    }
    const Stored &stored = model[hash];
    FUZZ_EXPECT(dd_object_for_key(d, key.text, false) == stored.object,
                "lookup gave another object");
    FUZZ_EXPECT_EQ(dd_retain_count_for_key(d, key.text), 1, "retain count");
    const char *text = dd_key_for_hash(d, hash, false);
    FUZZ_EXPECT(text != nullptr && text != _EMPTY_CSTRING, "no key for a stored hash");
    FUZZ_EXPECT(stored.text == text, "stored key is %zu characters, expected %zu", strlen(text),
                stored.text.size());
    // The stored text addresses the same entry.
    FUZZ_EXPECT(dd_object_for_key(d, text, false) == stored.object,
                "lookup by the stored key text");
  }

  fuzz::set_context("counts and walk after %zu adds", keys.size());
  FUZZ_EXPECT_EQ(dd_object_count(d), order.size(), "object count");
  for (int reverse = 0; reverse < 2; ++reverse) {
    dd_enumerator *en = dd_new_enumerator_for_dictionary(d, reverse != 0);
    FUZZ_EXPECT(en != nullptr, "no enumerator");
    for (size_t i = 0; i <= order.size(); ++i) {
      const char *key = nullptr;
      void *object = nullptr;
      FUZZ_EXPECT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, false), DD_STATUS_OK,
                     "step status");
      if (i == order.size()) {
        FUZZ_EXPECT(key == nullptr && object == nullptr, "walk delivered more than the entries");
        break;
      }
      const Stored &stored = model[order[reverse ? order.size() - 1 - i : i]];
      FUZZ_EXPECT(key != nullptr && stored.text == key, "walk step %zu delivered another key", i);
      FUZZ_EXPECT(object == stored.object, "walk step %zu delivered another object", i);
    }
    FUZZ_EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK, "enumerator disposal");
  }

  // Each entry is removed by its stored text, oldest first.
  for (size_t i = 0; i < order.size(); ++i) {
    fuzz::set_context("removal of entry %zu of %zu by its stored text", i, order.size());
    const Stored &stored = model[order[i]];
    FUZZ_EXPECT_EQ(dd_remove_object_for_key(d, stored.text.c_str()), DD_STATUS_OK, "remove status");
    FUZZ_EXPECT(dd_key_for_hash(d, order[i], false) == _EMPTY_CSTRING, "removed entry still found");
    FUZZ_EXPECT_EQ(dd_object_count(d), order.size() - i - 1, "object count");
  }
  // Empty again: the setters are accepted.
  FUZZ_EXPECT_EQ(dd_set_hash_function_for_dictionary(d, dd_SDBM_hash_string), DD_STATUS_OK,
                 "setter on the emptied dictionary");
  FUZZ_EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK, "disposal");
  for (const RawKey &key : keys) free(key.text);
  return 0;
}
