/* A C host for memcheck: every key-taking call and every kind of walk, with
 * each key in a heap block of exactly its own size (so that a read past the
 * terminator leaves the block), keys ending at every offset of a 16-byte line,
 * keys with blanks around them and keys cut at 128 characters, in a default
 * table, a small one and one made for many keys. Run under
 * valgrind --error-exitcode; it frees all it allocates. Exits 1 after naming
 * each failed check. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvinedd.h"

static int failures = 0;

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

enum { kKeys = 300, kLongest = 140 };

/* A key text in a block of exactly strlen + 1 bytes, placed at the end of
 * a larger block when tail is set, so it starts at any offset too. */
static char *exact_copy(const char *text, int tail) {
  const size_t n = strlen(text) + 1;
  char *block = malloc(n + (size_t)tail);
  if (block == NULL) abort();
  memset(block, 'x', (size_t)tail);
  memcpy(block + tail, text, n);
  return block;
}

/* The text of key i: lengths 1 to kLongest, some with blanks around them. */
static void key_text(int i, char *out) {
  const int length = 1 + i % kLongest;
  int n = 0;
  if (i % 7 == 0) out[n++] = ' ';
  if (i % 11 == 0) out[n++] = '\b';
  for (int c = 0; c < length; ++c) out[n++] = (char)('a' + (i * 31 + c * 7) % 26);
  /* a distinct start, so that keys share no first 32 characters */
  out[n - length] = (char)('A' + i % 26);
  if (length > 1) out[n - length + 1] = (char)('A' + i / 26 % 26);
  if (i % 5 == 0) out[n++] = ' ';
  out[n] = '\0';
}

static int32_t own_hash(const char *key) { return dd_FNVM_hash_string(key) | 1; }

static int removals = 0;
static void count_removal(void *object) {
  (void)object;
  ++removals;
}

static void walk(dd_dictionary *d, int reverse, int keep_every) {
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, reverse != 0);
  CHECK(en != NULL);
  if (en == NULL) return;
  const char *key = NULL;
  void *object = NULL;
  int steps = 0;
  for (;;) {
    const int keep = keep_every != 0 && steps % keep_every == 0;
    CHECK(dd_next_key_and_object_in_enumeration(en, &key, &object, keep != 0) == DD_STATUS_OK);
    if (key == NULL) break;
    CHECK(strlen(key) <= DD_MAXIMUM_KEY_LENGTH);
    if (keep) CHECK(dd_release_object_for_key(d, key) == DD_STATUS_OK);
    ++steps;
  }
  CHECK(steps == dd_object_count(d));
  CHECK(dd_reset_enumerator(en) == DD_STATUS_OK);
  CHECK(dd_next_key_and_object_in_enumeration(en, &key, &object, false) == DD_STATUS_OK);
  CHECK(dd_dispose_enumerator(en) == DD_STATUS_OK);
}

static void session(dd_dictionary *d, int tail) {
  static int objects[kKeys];
  char *keys[kKeys];
  char text[kLongest + 8];
  removals = 0;
  CHECK(dd_set_object_event_handler_for_dictionary(d, DD_EVENT_AFTER_REMOVE_OBJECT,
                                                   count_removal) == DD_STATUS_OK);
  for (int i = 0; i < kKeys; ++i) {
    key_text(i, text);
    keys[i] = exact_copy(text, (tail + i) % 16);
    CHECK(dd_add_object_for_key(d, keys[i] + (tail + i) % 16, &objects[i]) == DD_STATUS_OK);
  }
  CHECK(dd_object_count(d) == kKeys);
  for (int i = 0; i < kKeys; ++i) {
    const char *k = keys[i] + (tail + i) % 16;
    CHECK(dd_add_object_for_key(d, k, &objects[0]) == DD_STATUS_KEY_EXISTS);
    CHECK(dd_object_for_key(d, k, false) == &objects[i]);
    CHECK(dd_object_for_key(d, k, true) == &objects[i]);
    CHECK(dd_retain_count_for_key(d, k) == 2);
    CHECK(dd_release_object_for_key(d, k) == DD_STATUS_OK);
  }
  /* Reverse lookups by the hash of the stored text. */
  for (int i = 0; i < kKeys; i += 3) {
    const int bare =
        i % 7 != 0 && i % 11 != 0 && i % 5 != 0 && 1 + i % kLongest <= DD_MAXIMUM_KEY_LENGTH;
    if (!bare) continue;
    const char *stored =
        dd_key_for_hash(d, (uint32_t)d->hash_function(keys[i] + (tail + i) % 16), true);
    CHECK(stored != NULL && stored != _EMPTY_CSTRING);
    if (stored != NULL && stored != _EMPTY_CSTRING)
      CHECK(dd_release_object_for_key(d, stored) == DD_STATUS_OK);
  }
  walk(d, 0, 0);
  walk(d, 1, 3);
  /* Remove a third while an enumerator stands on them, the rest at once. */
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, 0);
  CHECK(en != NULL);
  const char *key = NULL;
  void *object = NULL;
  for (int i = 0; i < kKeys; ++i) {
    if (i % 3 == 0) {
      CHECK(dd_remove_object_for_key(d, en->current->key) == DD_STATUS_OK);
      CHECK(dd_next_key_and_object_in_enumeration(en, &key, &object, false) == DD_STATUS_OK);
      CHECK(key != NULL && strlen(key) > 0);
    } else {
      CHECK(dd_next_key_and_object_in_enumeration(en, &key, &object, false) == DD_STATUS_OK);
    }
  }
  CHECK(dd_dispose_enumerator(en) == DD_STATUS_OK);
  CHECK(dd_object_count(d) == kKeys - kKeys / 3);
  for (int i = 0; i < kKeys; ++i) {
    const int status = dd_remove_object_for_key(d, keys[i] + (tail + i) % 16);
    CHECK(status == DD_STATUS_OK || (i % 3 == 0 && status == DD_STATUS_KEY_NOT_FOUND));
    free(keys[i]);
  }
  CHECK(dd_object_count(d) == 0);
  CHECK(removals == kKeys);
  /* Invalid keys, each in a block of its own size. */
  char blanks_before_x[35];
  memset(blanks_before_x, ' ', 33);
  strcpy(blanks_before_x + 33, "x");
  const char *const invalid[] = {"", " ", "\b \b", blanks_before_x};
  for (size_t i = 0; i < sizeof invalid / sizeof invalid[0]; ++i) {
    char *k = exact_copy(invalid[i], 0);
    CHECK(dd_add_object_for_key(d, k, &objects[0]) == DD_STATUS_INVALID_KEY);
    CHECK(dd_object_for_key(d, k, false) == NULL);
    CHECK(dd_retain_count_for_key(d, k) == -1);
    CHECK(dd_release_object_for_key(d, k) == DD_STATUS_INVALID_KEY);
    CHECK(dd_remove_object_for_key(d, k) == DD_STATUS_INVALID_KEY);
    free(k);
  }
}

int main(void) {
  const unsigned capacities[] = {0, 1, 100000};
  for (size_t c = 0; c < sizeof capacities / sizeof capacities[0]; ++c) {
    for (int own = 0; own < 2; ++own) {
      dd_dictionary *d = dd_new_dictionary_with_capacity(capacities[c]);
      CHECK(d != NULL);
      if (d == NULL) continue;
      if (own) CHECK(dd_set_hash_function_for_dictionary(d, own_hash) == DD_STATUS_OK);
      session(d, (int)c * 5 + own);
      /* Left to the disposal: entries and an enumerator, which it detaches. */
      int object = 0;
      CHECK(dd_add_object_for_key(d, "left for the disposal", &object) == DD_STATUS_OK);
      dd_enumerator *en = dd_new_enumerator_for_dictionary(d, 0);
      CHECK(dd_dispose_dictionary(d) == DD_STATUS_OK);
      const char *key = NULL;
      void *found = NULL;
      CHECK(dd_next_key_and_object_in_enumeration(en, &key, &found, false) ==
            DD_STATUS_INVALID_ENUMERATOR);
      CHECK(dd_dispose_enumerator(en) == DD_STATUS_OK);
    }
  }
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
