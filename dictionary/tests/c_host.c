/* A C host linked from the four module objects alone, without the shared
 * library: compiles the public header as C and runs a short session of every
 * module. Exits 0 when every check holds, else 1 after naming each failure. */
#include <stdio.h>
#include <string.h>

#include "halvinedd.h"

static int failures = 0;

/* Counts a failure and carries on, so one run reports every check that fails. The do/while wrapper
   makes the macro a single statement that takes its own semicolon, even under an unbraced if. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Event handlers receive only the object and no context pointer, so the tally has to live at file
   scope. */
static int removed = 0;
static void count_removal(void *object) {
  (void)object;
  ++removed;
}

int main(void) {
  int apple = 1, pear = 2;
  const char *key = NULL;
  void *object = NULL;

  CHECK(dd_library_version() == 100);
  CHECK(dd_default_hash_function() == dd_SDBM_hash_string);
  CHECK(dd_hashtable_size_for_requested_minimum(513) == 787);
  CHECK(dd_HSIEH_hash_string("abcde") == 1172573554);

  dd_dictionary *d = dd_new_dictionary_with_capacity(16);
  CHECK(d != NULL);
  /* Every later call needs d, so this failure ends the run at once. */
  if (d == NULL) return 1;
  CHECK(dd_hashtable_size(d) == 17);
  CHECK(dd_set_object_event_handler_for_dictionary(d, DD_EVENT_AFTER_REMOVE_OBJECT,
                                                   count_removal) == DD_STATUS_OK);
  CHECK(dd_add_object_for_key(d, "apple", &apple) == DD_STATUS_OK);
  /* Keys are stored with surrounding spaces trimmed: " pear " becomes "pear", so the next add
     collides with it and the lookup finds it. */
  CHECK(dd_add_object_for_key(d, " pear ", &pear) == DD_STATUS_OK);
  CHECK(dd_add_object_for_key(d, "pear", &pear) == DD_STATUS_KEY_EXISTS);
  CHECK(dd_object_for_key(d, "pear", false) == &pear);
  CHECK(strcmp(dd_key_for_hash(d, (uint32_t)dd_SDBM_hash_string("apple"), false), "apple") == 0);
  /* Compares the pointer, not the text: an unmatched hash returns this very constant rather than
     NULL. */
  CHECK(dd_key_for_hash(d, 12345, false) == _EMPTY_CSTRING);

  /* Passing true walks from the newest entry back, so "pear", added after "apple", comes first. */
  dd_enumerator *en = dd_new_enumerator_for_dictionary(d, true);
  CHECK(en != NULL);
  CHECK(dd_next_key_and_object_in_enumeration(en, &key, &object, false) == DD_STATUS_OK);
  CHECK(key != NULL && strcmp(key, "pear") == 0 && object == &pear);
  CHECK(dd_dispose_enumerator(en) == DD_STATUS_OK);

  CHECK(dd_remove_object_for_key(d, "apple") == DD_STATUS_OK);
  CHECK(removed == 1);
  CHECK(dd_object_count(d) == 1);
  CHECK(dd_dispose_dictionary(d) == DD_STATUS_OK);
  /* Disposal also runs the removal handlers for entries still held, here "pear", taking the count
     from 1 to 2. */
  CHECK(removed == 2);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return 0;
}
