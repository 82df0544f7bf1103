/* halvinedd.h: public interface of libhalvinedd, a dictionary that keeps
 * caller-owned objects under trimmed text keys in a chained hash table of
 * prime size, identifies entries by key hash alone, counts references per
 * entry and walks its entries in insertion order. Usable from C and C++;
 * every function here is also exported by one of the four module objects. */
#ifndef HALVINEDD_H
#define HALVINEDD_H

#include <stdbool.h>
#include <stdint.h>

/* Version of these headers, from the project version:
 * HALVINEDD_VERSION_MAJOR, _MINOR, _PATCH, _STRING ("1.0.0") and
 * HALVINEDD_VERSION_NUMBER (major * 10000 + minor * 100 + patch, for #if).
 * dd_library_version() reports major * 100 + minor of the loaded library. */
#include "halvinedd_version.h"

#if defined(__GNUC__)
#define DD_EXPORT __attribute__((visibility("default")))
#else
#define DD_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes (returned as a signed int) ---------------------------- */

enum {
  DD_STATUS_OK = 0,
  DD_STATUS_KEY_NOT_FOUND = 1,
  DD_STATUS_INVALID_KEY = 2,
  DD_STATUS_INVALID_OBJECT = 3,
  DD_STATUS_INVALID_HASH = 4,
  DD_STATUS_INVALID_DICTIONARY = 6,
  DD_STATUS_INVALID_HASH_FUNCTION = 8,
  DD_STATUS_INVALID_OBJECT_COPY_FUNCTION = 9,
  DD_STATUS_INVALID_EVENT_TYPE = 10,
  DD_STATUS_INVALID_EVENT_HANDLER = 11,
  DD_STATUS_INVALID_ENUMERATOR = 12,
  DD_STATUS_ALLOCATION_FAILED = 13,
  DD_STATUS_KEY_EXISTS = 14,
  DD_STATUS_DICTIONARY_NOT_EMPTY = 15,
  DD_STATUS_DICTIONARY_DISPOSING = 19
};

/* Event numbers: the slot of a handler and the type given to
 * dd_set_object_event_handler_for_dictionary. */
typedef enum dd_event_type {
  DD_EVENT_BEFORE_ADD_OBJECT = 0,
  DD_EVENT_AFTER_ADD_OBJECT = 1,
  DD_EVENT_BEFORE_REMOVE_OBJECT = 2,
  DD_EVENT_AFTER_REMOVE_OBJECT = 3,
  DD_EVENT_BEFORE_DISPOSE_DICTIONARY = 4,
  DD_EVENT_AFTER_DISPOSE_DICTIONARY = 5
} dd_event_type;

#define DD_EVENT_TYPE_COUNT 6

/* The longest stored key text; longer keys are stored cut to this length. */
#define DD_MAXIMUM_KEY_LENGTH 128

/* ---- Callback types ------------------------------------------------------ */

/* Hashes a zero-terminated key text. The result is read as a 32-bit unsigned
 * number (a caller's own function may use all 32 bits); 0 refuses the key.
 * The dictionary passes the normalised key: no leading or trailing blanks, at
 * most 128 characters. */
typedef int32_t (*dd_hash_function)(const char *key);

/* Called for an add of a key already stored: first the object being added,
 * then the object stored. */
typedef void (*dd_object_copy_function)(void *added_object, void *stored_object);

/* Called with an object, or with the dictionary for the two disposal events. */
typedef void (*dd_object_event_handler)(void *object_or_dictionary);

/* ---- Threads --------------------------------------------------------------
 * Which calls on one dictionary may run in several threads at once. The
 * kinds of call:
 *   read     dd_object_for_key (with or without retain), dd_retain_count_for_key,
 *            dd_key_for_hash, dd_object_count, dd_hashtable_size,
 *            dd_hashtable_load, dd_dictionary_for_enumerator
 *   release  dd_release_object_for_key, dd_remove_object_for_key, also when
 *            they remove an entry
 *   walk     dd_new_enumerator_for_dictionary, and on an enumerator that no
 *            other thread uses at the time: dd_next_key_and_object_in_enumeration,
 *            dd_reset_enumerator, dd_dispose_enumerator
 *   add      dd_add_object_for_key
 *   dispose  dd_dispose_dictionary
 *   setter   the three dd_set_ functions
 * A removal is a call that removes an entry: dd_remove_object_for_key on an
 * entry at count 1, or a release, step, reset or enumerator disposal that
 * brings a marked entry to count 1.
 *
 *            read    release  walk    add     dispose
 *   read     yes     yes (1)  yes (1) no      yes (2)
 *   release  yes (1) yes      yes     no      no
 *   walk     yes (1) yes      yes     no      no
 *   add      no      no       no      no      yes (2)
 *   dispose  yes (2) no       no      yes (2) yes (3)
 *   setter   no with anything
 *
 * (1) unless the release or walk is a removal: a removal overlaps no read.
 * (2) the disposal waits until the reads and adds in progress are over;
 *     those that start once it has begun are refused.
 * (3) the second gives DD_STATUS_DICTIONARY_DISPOSING.
 * Releases and walks take a lock of the dictionary's own, recursive, which
 * they hold while a removal unlinks and frees its entry and while the
 * removal handlers run: a handler may call back into its dictionary, but
 * must not wait for another thread's release or walk of that dictionary.
 * A release gives back a reference its caller holds; of several threads
 * that give back the last references of a marked entry, exactly one removes
 * it. Reads and adds take no lock. A call on any other dictionary may
 * overlap anything. */

/* ---- Records (allocated and freed by the library only) ------------------- */

typedef struct dd_entry dd_entry;

struct dd_entry {
  uint8_t marked_for_removal;
  uint32_t hash;
  uint32_t retain_count;
  void *object;
  dd_entry *chain_next;
  dd_entry *list_prev;
  dd_entry *list_next;
  char key[1]; /* the normalised key; the entry is allocated to fit it */
};

/* disposing and active_adds are accessed atomically by the library;
 * entry_count is 32-bit so that counts stay exact past 65535. active_adds
 * counts the adds in progress. active_reads stays 0: each thread that reads
 * (up to 1024 at once) announces its reads (lookups, retain-count and reverse
 * lookups, enumerator creation, steps and resets) in a line of the library's
 * that only it writes, up to 7 nested reads, so that lookups in several
 * threads write no shared memory; the reads of further threads, and deeper
 * ones, count in a counter of the library's own, on a cache line that no
 * lookup reads. A thread without a line takes one once a line is given back
 * by a thread that ended. Disposal waits for active_adds, for that counter
 * and for every line that names the dictionary. */
typedef struct dd_dictionary {
  uint8_t disposing;
  uint16_t table_size;
  uint16_t occupied_buckets;
  uint16_t active_reads;
  uint16_t active_adds;
  uint32_t entry_count;
  dd_hash_function hash_function;
  dd_object_copy_function object_copy_function;
  dd_object_event_handler event_handlers[DD_EVENT_TYPE_COUNT];
  dd_entry *first_entry;
  dd_entry *last_entry;
  /* table_size slots, allocated with the record and followed there by the
   * library's own data: per bucket the chain's last entry, and the facts of
   * an index (in a block of its own) that finds an entry from its hash in
   * constant time whatever the chains' length (it grows as entries come and
   * shrinks as they go); only the slots are meant to be read by callers */
  dd_entry *buckets[1];
} dd_dictionary;

/* delivered_key holds a copy of a delivered key whose entry the same step
 * removed, so the text stays readable until the next call. */
typedef struct dd_enumerator {
  dd_dictionary *dictionary;
  dd_entry *current;
  uint8_t reverse;
  char delivered_key[DD_MAXIMUM_KEY_LENGTH + 1];
} dd_enumerator;

/* ---- Dictionary core ----------------------------------------------------- */

/* Returns a new empty dictionary of 257 buckets, owned by the caller until
 * dd_dispose_dictionary; null when memory is short. */
DD_EXPORT dd_dictionary *dd_new_dictionary(void);

/* Returns a new dictionary whose bucket count is
 * dd_hashtable_size_for_requested_minimum(capacity), or 257 for capacity 0;
 * owned by the caller until dd_dispose_dictionary; null when memory is short.
 * A second allocation holds an index for capacity entries (at most 4194304);
 * beyond them the index grows, and an add that needs growth and cannot get
 * it still succeeds while the index has room; once the dictionary holds a
 * quarter of what its index is filled to, the index is made smaller. */
DD_EXPORT dd_dictionary *dd_new_dictionary_with_capacity(uint32_t capacity);

/* Installs the key hash function. Returns DD_STATUS_INVALID_DICTIONARY (6)
 * for a null dictionary, then DD_STATUS_DICTIONARY_NOT_EMPTY (15) while it
 * holds entries, then DD_STATUS_INVALID_HASH_FUNCTION (8) for a null
 * function, else DD_STATUS_OK (0). */
DD_EXPORT int dd_set_hash_function_for_dictionary(dd_dictionary *dictionary,
                                                  dd_hash_function function);

/* Installs the function called for adds of an existing key. Returns
 * DD_STATUS_INVALID_DICTIONARY (6), then DD_STATUS_DICTIONARY_NOT_EMPTY (15),
 * then DD_STATUS_INVALID_OBJECT_COPY_FUNCTION (9) for a null function, else
 * DD_STATUS_OK (0). */
DD_EXPORT int dd_set_object_copy_function_for_dictionary(dd_dictionary *dictionary,
                                                         dd_object_copy_function function);

/* Fills the handler slot of an event type. Returns
 * DD_STATUS_INVALID_DICTIONARY (6), then DD_STATUS_DICTIONARY_NOT_EMPTY (15),
 * then DD_STATUS_INVALID_EVENT_HANDLER (11) for a null handler, then
 * DD_STATUS_INVALID_EVENT_TYPE (10) for a type above 5, else DD_STATUS_OK (0). */
DD_EXPORT int dd_set_object_event_handler_for_dictionary(dd_dictionary *dictionary,
                                                         uint32_t event_type,
                                                         dd_object_event_handler handler);

/* Stores object (which stays the caller's) under a copy of the normalised
 * key. Returns DD_STATUS_INVALID_DICTIONARY (6), DD_STATUS_INVALID_OBJECT (3)
 * for a null object, DD_STATUS_INVALID_KEY (2), DD_STATUS_INVALID_HASH (4) for
 * a hash of 0, DD_STATUS_DICTIONARY_DISPOSING (19), DD_STATUS_KEY_EXISTS (14)
 * when the hash is stored and there is no copy function,
 * DD_STATUS_ALLOCATION_FAILED (13) when memory is short (the before-add
 * handler has run; nothing else changed), or DD_STATUS_OK (0). */
DD_EXPORT int dd_add_object_for_key(dd_dictionary *dictionary, const char *key, void *object);

/* Returns the object stored under key, or null for a null dictionary, a
 * dictionary being disposed, an invalid key, a hash of 0 or a missing key.
 * With retain true the entry's count rises and the caller owes one release. */
DD_EXPORT void *dd_object_for_key(dd_dictionary *dictionary, const char *key, bool retain);

/* Waits until no add or read is in progress, then detaches the enumerators
 * still live and frees every entry and the record (never the objects).
 * Returns DD_STATUS_INVALID_DICTIONARY (6) for null,
 * DD_STATUS_DICTIONARY_DISPOSING (19) if already disposing, else
 * DD_STATUS_OK (0); the dictionary pointer is invalid afterwards. */
DD_EXPORT int dd_dispose_dictionary(dd_dictionary *dictionary);

/* ---- Reference counts, removal, reverse lookup, sizes -------------------- */

/* Points to the text "/0"; dd_key_for_hash returns this very pointer when no
 * entry has the hash. Owned by the library, never to be changed or freed. */
DD_EXPORT extern const char *const _EMPTY_CSTRING;

/* Returns the entry's retain count, 0 when no entry has the key's hash, -1 for
 * a null dictionary, an invalid key, a hash of 0 or a dictionary being disposed.
 * A count that reaches INT_MAX stays there: further retains and releases leave
 * it, and the entry then lives until the dictionary is disposed. */
DD_EXPORT int dd_retain_count_for_key(dd_dictionary *dictionary, const char *key);

/* Gives back one of the caller's references (never the dictionary's own, nor
 * one an enumerator holds on the entry, nor one from INT_MAX) and removes a
 * marked entry whose count reaches 1. Counts change atomically, so retains
 * and releases from several threads all count (see Threads). Returns
 * DD_STATUS_INVALID_DICTIONARY (6), DD_STATUS_INVALID_KEY (2),
 * DD_STATUS_INVALID_HASH (4), DD_STATUS_KEY_NOT_FOUND (1) or DD_STATUS_OK (0),
 * also when nothing could be given back. Must not be called once disposal
 * has begun. */
DD_EXPORT int dd_release_object_for_key(dd_dictionary *dictionary, const char *key);

/* Marks the entry for removal and removes it now if its count is 1, else at
 * the release that brings it to 1. Returns DD_STATUS_INVALID_DICTIONARY (6),
 * DD_STATUS_INVALID_KEY (2), DD_STATUS_INVALID_HASH (4),
 * DD_STATUS_KEY_NOT_FOUND (1) or DD_STATUS_OK (0). Must not be called once
 * disposal has begun. */
DD_EXPORT int dd_remove_object_for_key(dd_dictionary *dictionary, const char *key);

/* Returns the stored key text (owned by the entry, valid until it is removed)
 * of the entry with that hash; _EMPTY_CSTRING when none has it; null for a
 * null dictionary, a hash of 0 or a dictionary being disposed. With retain
 * true the entry's count rises and the caller owes one release. */
DD_EXPORT const char *dd_key_for_hash(dd_dictionary *dictionary, uint32_t hash, bool retain);

/* Returns the number of entries, or -1 for null or a dictionary being disposed. */
DD_EXPORT int dd_object_count(dd_dictionary *dictionary);

/* Returns the number of buckets, or -1 for null or a dictionary being disposed. */
DD_EXPORT int dd_hashtable_size(dd_dictionary *dictionary);

/* Returns entries * 100 / buckets rounded down (INT_MAX at most), or -1 for
 * null or a dictionary being disposed. */
DD_EXPORT int dd_hashtable_load(dd_dictionary *dictionary);

/* ---- Key hash functions: 31-bit results, 0 for a null or empty text ------- */
/* Each reads at most 32 characters of text (the SDBM pair measures the whole
 * text first) and keeps nothing. The _toupper forms ignore ASCII letter case. */

DD_EXPORT int32_t dd_SDBM_hash_string(const char *text);
DD_EXPORT int32_t dd_SDBM_hash_string_toupper(const char *text);
DD_EXPORT int32_t dd_DJB_hash_string(const char *text);
DD_EXPORT int32_t dd_DJB_hash_string_toupper(const char *text);
DD_EXPORT int32_t dd_ELF_hash_string(const char *text);
DD_EXPORT int32_t dd_ELF_hash_string_toupper(const char *text);
DD_EXPORT int32_t dd_FNVM_hash_string(const char *text);
DD_EXPORT int32_t dd_FNVM_hash_string_toupper(const char *text);
DD_EXPORT int32_t dd_HSIEH_hash_string(const char *text);
DD_EXPORT int32_t dd_HSIEH_hash_string_toupper(const char *text);

/* ---- Table sizing -------------------------------------------------------- */

/* Returns the prime bucket count for a requested minimum: at least the request
 * up to 32768, never above 32771. Cannot fail. */
DD_EXPORT uint32_t dd_hashtable_size_for_requested_minimum(uint32_t requested_minimum);

/* ---- Enumerators --------------------------------------------------------- */

/* Returns a new enumerator standing on the oldest entry (newest with reverse
 * true), owned by the caller until dd_dispose_enumerator; null for a null
 * dictionary, one being disposed, or when memory is short. An enumerator
 * never stands on an entry whose removal has begun (as seen from a
 * before-remove handler): creation, steps and resets pass on to the next
 * entry of the walk. */
DD_EXPORT dd_enumerator *dd_new_enumerator_for_dictionary(dd_dictionary *dictionary, bool reverse);

/* Delivers the current key and object (both null once the walk is over) and
 * moves on. With keep false the reference on the delivered entry is given
 * back; with keep true the caller owes a release. Returns
 * DD_STATUS_INVALID_ENUMERATOR (12) for a null enumerator, a null key or
 * object pointer, or an enumerator whose dictionary has been disposed,
 * DD_STATUS_DICTIONARY_DISPOSING (19) while the disposal waits, else
 * DD_STATUS_OK (0); the out-parameters are written only on 0. The key text
 * stays readable at least until the next call on the enumerator. */
DD_EXPORT int dd_next_key_and_object_in_enumeration(dd_enumerator *enumerator, const char **key,
                                                    void **object, bool keep);

/* Returns the enumerator's dictionary, or null for a null enumerator or one
 * whose dictionary has been disposed. */
DD_EXPORT dd_dictionary *dd_dictionary_for_enumerator(dd_enumerator *enumerator);

/* Restarts the walk. Returns DD_STATUS_INVALID_ENUMERATOR (12) for a null
 * enumerator or one whose dictionary has been disposed,
 * DD_STATUS_DICTIONARY_DISPOSING (19) while the disposal waits, else 0. */
DD_EXPORT int dd_reset_enumerator(dd_enumerator *enumerator);

/* Gives back the reference the enumerator holds and frees it. Returns
 * DD_STATUS_INVALID_ENUMERATOR (12) for a null enumerator, else 0. An
 * enumerator outlived by its dictionary was detached by the disposal (its
 * dictionary and current fields are null): this frees only its record. */
DD_EXPORT int dd_dispose_enumerator(dd_enumerator *enumerator);

/* ---- Library facts (constants, no failure) ------------------------------- */

DD_EXPORT int dd_library_version(void);                    /* 100 */
DD_EXPORT int dd_significant_chars(void);                  /* 32 */
DD_EXPORT bool dd_default_hash_is_case_sensitive(void);    /* true */
DD_EXPORT dd_hash_function dd_default_hash_function(void); /* dd_SDBM_hash_string */
DD_EXPORT bool dd_keys_are_automatically_trimmed(void);    /* true */
DD_EXPORT bool dd_printable_7bit_ASCII_keys_only(void);    /* false */
DD_EXPORT int dd_maximum_key_length(void);                 /* 128 */
DD_EXPORT int dd_default_hashtable_size(void);             /* 257 */
DD_EXPORT int dd_default_symtable_size(void);              /* 131 */

#ifdef __cplusplus
}
#endif

#endif /* HALVINEDD_H */
