// The dictionary module of libhalvinedd: creation, setters, add, lookup and
// disposal; retain counts, release, removal, reverse lookup by hash and the
// size queries; and the enumerators that walk entries in insertion order.
// Entries are identified by the hash of their normalised key alone; key texts
// are never compared. Written in the C-compatible subset: libc only.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dd_rules.h"
#include "halvinedd.h"

extern "C" {
const char *const _EMPTY_CSTRING = "/0";
}

namespace {

constexpr uint16_t kDefaultTableSize = dd_rules::kDefaultHashtableSize;
constexpr size_t kMaxLeadingBlanks = dd_rules::kSignificantChars;  // position 32 may not hold a blank
constexpr size_t kMaxKeyLength = dd_rules::kMaximumKeyLength;
constexpr uint32_t kHighestEventType = DD_EVENT_AFTER_DISPOSE_DICTIONARY;
constexpr useconds_t kDisposePollMicroseconds = 75000;
constexpr int kPercent = 100;
constexpr int kIntMax = 0x7FFFFFFF;

// ---- System calls --------------------------------------------------------

void sleep_microseconds(useconds_t duration) { usleep(duration); }

// ---- The disposing flag and the in-progress counters ---------------------
// Shared with the thread that disposes, so every access is atomic. A counted
// operation raises its counter before it looks at the flag, and disposal sets
// the flag before it looks at the counters: with sequentially consistent
// order, an operation that saw the flag clear is always seen by the disposal.
// The counter is raised before the caller's hash function runs, which may
// take any time, and the flag is looked at again once it has returned.

bool is_disposing(dd_dictionary *d) { return __atomic_load_n(&d->disposing, __ATOMIC_SEQ_CST) != 0; }

// Raises the counter and returns true, or returns false with the counter
// unchanged when disposal has begun.
bool enter_counted(dd_dictionary *d, uint16_t *counter) {
  __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
  if (is_disposing(d)) {
    __atomic_fetch_sub(counter, 1, __ATOMIC_SEQ_CST);
    return false;
  }
  return true;
}

void leave_counted(uint16_t *counter) { __atomic_fetch_sub(counter, 1, __ATOMIC_SEQ_CST); }

bool operations_in_progress(dd_dictionary *d) {
  return __atomic_load_n(&d->active_reads, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&d->active_adds, __ATOMIC_SEQ_CST) != 0;
}

// ---- Key normalisation and hashing ---------------------------------------

inline bool is_blank(char c) { return c == ' ' || c == '\b'; }

// The normalised key: where it begins in the caller's text, its length, and
// the zero-terminated text handed to the hash function, which is the caller's
// own text unless trailing blanks or the length limit make a copy necessary.
struct NormalisedKey {
  const char *begin;
  size_t length;
  const char *text;
  char copy[kMaxKeyLength + 1];
};

// Fills key from raw and returns true, or returns false for an invalid key.
bool normalise_key(const char *raw, NormalisedKey *key) {
  if (raw == nullptr || raw[0] == '\0') return false;
  size_t skipped = 0;
  while (is_blank(raw[skipped])) {
    if (skipped == kMaxLeadingBlanks) return false;
    ++skipped;
  }
  const char *begin = raw + skipped;
  const size_t counted = strnlen(begin, kMaxKeyLength + 1);
  size_t length = counted > kMaxKeyLength ? kMaxKeyLength : counted;
  while (length > 0 && is_blank(begin[length - 1])) --length;
  if (length == 0) return false;
  key->begin = begin;
  key->length = length;
  if (length == counted) {
    key->text = begin;
  } else {
    memcpy(key->copy, begin, length);
    key->copy[length] = '\0';
    key->text = key->copy;
  }
  return true;
}

uint32_t hash_key(dd_dictionary *d, const NormalisedKey &key) {
  return static_cast<uint32_t>(d->hash_function(key.text));
}

// ---- Buckets and entries -------------------------------------------------

// Behind the table_size bucket slots, in the same allocation, each bucket
// has the last entry of its chain, where an add links, and a 32-bit summary:
// one bit, chosen by the hash, set for every entry of the chain. An
// operation whose bit is clear knows the key is absent without walking the
// chain, whose every step is a cache miss once the table is large. Bits of
// removed entries are cleared again.

uint32_t summary_bit(uint32_t hash) { return 1u << ((hash ^ (hash >> 17)) & 31u); }

uint32_t bucket_number(const dd_dictionary *d, uint32_t hash) { return hash % d->table_size; }

dd_entry **bucket_tails(dd_dictionary *d) { return d->buckets + d->table_size; }

uint32_t *bucket_summaries(dd_dictionary *d) {
  return reinterpret_cast<uint32_t *>(bucket_tails(d) + d->table_size);
}

size_t dictionary_bytes(uint16_t table_size) {
  return offsetof(dd_dictionary, buckets) + table_size * (2 * sizeof(dd_entry *) + sizeof(uint32_t));
}

// Returns the first entry of the hash's chain, or null when the chain is
// empty or its summary rules the hash out.
dd_entry *chain_for_search(dd_dictionary *d, uint32_t hash) {
  const uint32_t b = bucket_number(d, hash);
  if ((bucket_summaries(d)[b] & summary_bit(hash)) == 0) return nullptr;
  return d->buckets[b];
}

// Returns the entry with the hash, or null.
dd_entry *find_entry(dd_dictionary *d, uint32_t hash) {
  for (dd_entry *e = chain_for_search(d, hash); e != nullptr; e = e->chain_next)
    if (e->hash == hash) return e;
  return nullptr;
}

// Adds one reference. A count that reached INT_MAX stays there, so that no
// number of retains can wrap it back to a small value; such an entry lives
// until its dictionary is disposed.
void retain(dd_entry *e) {
  if (e->retain_count < static_cast<uint32_t>(kIntMax)) ++e->retain_count;
}

// Gives one reference back, never below 1 and never from a saturated count.
void release(dd_entry *e) {
  if (e->retain_count > 1 && e->retain_count < static_cast<uint32_t>(kIntMax)) --e->retain_count;
}

void notify(dd_dictionary *d, dd_event_type event, void *argument) {
  dd_object_event_handler handler = d->event_handlers[event];
  if (handler != nullptr) handler(argument);
}

// Unlinks the entry from its bucket chain and the insertion-order list,
// frees it, and calls the two removal handlers around that. The chain is
// read only after the before-remove handler, which may have removed or added
// other entries of the same bucket.
void remove_entry(dd_dictionary *d, dd_entry *e) {
  e->retain_count = 0;
  void *object = e->object;
  notify(d, DD_EVENT_BEFORE_REMOVE_OBJECT, object);

  const uint32_t b = bucket_number(d, e->hash);
  dd_entry **slot = &d->buckets[b];
  dd_entry *predecessor = nullptr;
  for (dd_entry *c = *slot; c != e; c = c->chain_next) predecessor = c;
  if (predecessor == nullptr)
    *slot = e->chain_next;
  else
    predecessor->chain_next = e->chain_next;
  if (*slot == nullptr) --d->occupied_buckets;
  if (bucket_tails(d)[b] == e) bucket_tails(d)[b] = predecessor;
  --d->entry_count;
  uint32_t summary = 0;
  for (const dd_entry *rest = *slot; rest != nullptr; rest = rest->chain_next)
    summary |= summary_bit(rest->hash);
  bucket_summaries(d)[b] = summary;

  if (d->first_entry == e) d->first_entry = e->list_next;
  if (d->last_entry == e) d->last_entry = e->list_prev;
  if (e->list_prev != nullptr) e->list_prev->list_next = e->list_next;
  if (e->list_next != nullptr) e->list_next->list_prev = e->list_prev;

  free(e);
  notify(d, DD_EVENT_AFTER_REMOVE_OBJECT, object);
}

// Allocates a new entry for the key and links it at the end of its bucket's
// chain and of the insertion order; null when memory is short.
dd_entry *insert_entry(dd_dictionary *d, const NormalisedKey &key, uint32_t hash, void *object) {
  dd_entry *e = static_cast<dd_entry *>(malloc(offsetof(dd_entry, key) + key.length + 1));
  if (e == nullptr) return nullptr;
  e->marked_for_removal = 0;
  e->hash = hash;
  e->retain_count = 1;
  e->object = object;
  e->chain_next = nullptr;
  e->list_prev = nullptr;
  e->list_next = nullptr;
  char *text = e->key;
  memcpy(text, key.begin, key.length);
  text[key.length] = '\0';

  const uint32_t b = bucket_number(d, hash);
  dd_entry *&tail = bucket_tails(d)[b];
  if (tail == nullptr) {
    d->buckets[b] = e;
    ++d->occupied_buckets;
  } else {
    tail->chain_next = e;
  }
  tail = e;
  bucket_summaries(d)[b] |= summary_bit(hash);
  ++d->entry_count;

  e->list_prev = d->last_entry;
  if (d->last_entry == nullptr)
    d->first_entry = e;
  else
    d->last_entry->list_next = e;
  d->last_entry = e;
  return e;
}

// Links a new entry and calls the after-add handler; the before-add handler
// has run. Returns the add's status.
int add_new_entry(dd_dictionary *d, const NormalisedKey &key, uint32_t hash, void *object) {
  if (insert_entry(d, key, hash, object) == nullptr) return DD_STATUS_ALLOCATION_FAILED;
  notify(d, DD_EVENT_AFTER_ADD_OBJECT, object);
  return DD_STATUS_OK;
}

// ---- Release and removal by key ------------------------------------------
// Neither looks at the disposing flag nor counts as an operation in progress.

enum class KeyAction { kRelease, kRemove };

int act_on_key(dd_dictionary *d, const char *raw_key, KeyAction action) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  NormalisedKey key;
  if (!normalise_key(raw_key, &key)) return DD_STATUS_INVALID_KEY;
  const uint32_t hash = hash_key(d, key);
  if (hash == 0) return DD_STATUS_INVALID_HASH;
  dd_entry *e = find_entry(d, hash);
  if (e == nullptr) return DD_STATUS_KEY_NOT_FOUND;
  if (action == KeyAction::kRelease)
    release(e);
  else
    e->marked_for_removal = 1;
  if (e->retain_count == 1 && e->marked_for_removal) remove_entry(d, e);
  return DD_STATUS_OK;
}

// ---- Enumerator movement -------------------------------------------------

dd_entry *walk_next(const dd_enumerator *en, const dd_entry *e) {
  return en->reverse ? e->list_prev : e->list_next;
}

// Moves the enumerator to e and retains it. An entry whose removal has begun
// (count 0: a before-remove handler is running for it) is about to be freed,
// so the enumerator passes on to the next entry of its walk instead.
void arrive_at(dd_enumerator *en, dd_entry *e) {
  while (e != nullptr && e->retain_count == 0) e = walk_next(en, e);
  if (e != nullptr) retain(e);
  en->current = e;
}

dd_entry *walk_start(const dd_enumerator *en) {
  return en->reverse ? en->dictionary->last_entry : en->dictionary->first_entry;
}

dd_dictionary *allocate_dictionary(uint16_t table_size) {
  dd_dictionary *d = static_cast<dd_dictionary *>(calloc(1, dictionary_bytes(table_size)));
  if (d == nullptr) return nullptr;
  d->table_size = table_size;
  d->hash_function = dd_SDBM_hash_string;
  return d;
}

}  // namespace

extern "C" {

// ---- Creation and setters ------------------------------------------------

dd_dictionary *dd_new_dictionary(void) { return allocate_dictionary(kDefaultTableSize); }

dd_dictionary *dd_new_dictionary_with_capacity(uint32_t capacity) {
  if (capacity == 0) return allocate_dictionary(kDefaultTableSize);
  return allocate_dictionary(static_cast<uint16_t>(dd_hashtable_size_for_requested_minimum(capacity)));
}

int dd_set_hash_function_for_dictionary(dd_dictionary *d, dd_hash_function function) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (d->occupied_buckets != 0) return DD_STATUS_DICTIONARY_NOT_EMPTY;
  if (function == nullptr) return DD_STATUS_INVALID_HASH_FUNCTION;
  d->hash_function = function;
  return DD_STATUS_OK;
}

int dd_set_object_copy_function_for_dictionary(dd_dictionary *d, dd_object_copy_function function) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (d->occupied_buckets != 0) return DD_STATUS_DICTIONARY_NOT_EMPTY;
  if (function == nullptr) return DD_STATUS_INVALID_OBJECT_COPY_FUNCTION;
  d->object_copy_function = function;
  return DD_STATUS_OK;
}

int dd_set_object_event_handler_for_dictionary(dd_dictionary *d, uint32_t event_type,
                                               dd_object_event_handler handler) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (d->occupied_buckets != 0) return DD_STATUS_DICTIONARY_NOT_EMPTY;
  if (handler == nullptr) return DD_STATUS_INVALID_EVENT_HANDLER;
  if (event_type > kHighestEventType) return DD_STATUS_INVALID_EVENT_TYPE;
  d->event_handlers[event_type] = handler;
  return DD_STATUS_OK;
}

// ---- Add and lookup ------------------------------------------------------

int dd_add_object_for_key(dd_dictionary *d, const char *raw_key, void *object) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (object == nullptr) return DD_STATUS_INVALID_OBJECT;
  NormalisedKey key;
  if (!normalise_key(raw_key, &key)) return DD_STATUS_INVALID_KEY;
  if (!enter_counted(d, &d->active_adds)) return DD_STATUS_DICTIONARY_DISPOSING;
  const uint32_t hash = hash_key(d, key);
  int status = DD_STATUS_OK;
  if (hash == 0) {
    status = DD_STATUS_INVALID_HASH;
  } else if (is_disposing(d)) {
    status = DD_STATUS_DICTIONARY_DISPOSING;
  } else {
    dd_entry *stored = find_entry(d, hash);
    if (stored == nullptr && d->event_handlers[DD_EVENT_BEFORE_ADD_OBJECT] != nullptr) {
      // The handler may have added this very key: look again after it.
      notify(d, DD_EVENT_BEFORE_ADD_OBJECT, object);
      stored = find_entry(d, hash);
      if (stored == nullptr) status = add_new_entry(d, key, hash, object);
    } else if (stored == nullptr) {
      status = add_new_entry(d, key, hash, object);
    }
    if (stored != nullptr) {
      if (d->object_copy_function != nullptr)
        d->object_copy_function(object, stored->object);
      else
        status = DD_STATUS_KEY_EXISTS;
    }
  }
  leave_counted(&d->active_adds);
  return status;
}

void *dd_object_for_key(dd_dictionary *d, const char *raw_key, bool want_retain) {
  if (d == nullptr || is_disposing(d)) return nullptr;
  NormalisedKey key;
  if (!normalise_key(raw_key, &key)) return nullptr;
  if (!enter_counted(d, &d->active_reads)) return nullptr;
  const uint32_t hash = hash_key(d, key);
  void *object = nullptr;
  if (hash == 0 || is_disposing(d)) {
    // refused
  } else if (dd_entry *e = find_entry(d, hash)) {
    if (want_retain) retain(e);
    object = e->object;
  }
  leave_counted(&d->active_reads);
  return object;
}

// ---- Disposal ------------------------------------------------------------

int dd_dispose_dictionary(dd_dictionary *d) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (__atomic_exchange_n(&d->disposing, 1, __ATOMIC_SEQ_CST) != 0)
    return DD_STATUS_DICTIONARY_DISPOSING;
  while (operations_in_progress(d)) sleep_microseconds(kDisposePollMicroseconds);

  notify(d, DD_EVENT_BEFORE_DISPOSE_DICTIONARY, d);
  dd_entry *e = d->first_entry;
  while (e != nullptr) {
    void *object = e->object;
    notify(d, DD_EVENT_BEFORE_REMOVE_OBJECT, object);
    dd_entry *next = e->list_next;
    free(e);
    notify(d, DD_EVENT_AFTER_REMOVE_OBJECT, object);
    e = next;
  }
  // The last handler only learns which dictionary went; it gets the pointer
  // value of a record that no longer exists.
  dd_object_event_handler after = d->event_handlers[DD_EVENT_AFTER_DISPOSE_DICTIONARY];
  free(d);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
  if (after != nullptr) after(d);
#pragma GCC diagnostic pop
  return DD_STATUS_OK;
}

// ---- Reference counts, removal, reverse lookup ---------------------------

int dd_retain_count_for_key(dd_dictionary *d, const char *raw_key) {
  if (d == nullptr) return -1;
  NormalisedKey key;
  if (!normalise_key(raw_key, &key)) return -1;
  if (!enter_counted(d, &d->active_reads)) return -1;
  const uint32_t hash = hash_key(d, key);
  int count = -1;
  if (hash != 0 && !is_disposing(d)) {
    const dd_entry *e = find_entry(d, hash);
    count = e == nullptr ? 0 : static_cast<int>(e->retain_count);
  }
  leave_counted(&d->active_reads);
  return count;
}

int dd_release_object_for_key(dd_dictionary *d, const char *key) {
  return act_on_key(d, key, KeyAction::kRelease);
}

int dd_remove_object_for_key(dd_dictionary *d, const char *key) {
  return act_on_key(d, key, KeyAction::kRemove);
}

const char *dd_key_for_hash(dd_dictionary *d, uint32_t hash, bool want_retain) {
  if (d == nullptr || hash == 0) return nullptr;
  if (!enter_counted(d, &d->active_reads)) return nullptr;
  const char *key = _EMPTY_CSTRING;
  if (dd_entry *e = find_entry(d, hash)) {
    if (want_retain) retain(e);
    key = e->key;
  }
  leave_counted(&d->active_reads);
  return key;
}

// ---- Size queries --------------------------------------------------------

int dd_object_count(dd_dictionary *d) {
  if (d == nullptr || is_disposing(d)) return -1;
  return d->entry_count > static_cast<uint32_t>(kIntMax) ? kIntMax : static_cast<int>(d->entry_count);
}

int dd_hashtable_size(dd_dictionary *d) {
  if (d == nullptr || is_disposing(d)) return -1;
  return d->table_size;
}

int dd_hashtable_load(dd_dictionary *d) {
  if (d == nullptr || is_disposing(d)) return -1;
  // Split at the bucket count so that no product overflows and no 64-bit
  // division (a libgcc helper on i386) is needed.
  const uint32_t whole = d->entry_count / d->table_size;
  const uint32_t rest = d->entry_count % d->table_size;
  const uint64_t load = static_cast<uint64_t>(whole) * kPercent + rest * kPercent / d->table_size;
  return load > static_cast<uint64_t>(kIntMax) ? kIntMax : static_cast<int>(load);
}

// ---- Enumerators ---------------------------------------------------------

dd_enumerator *dd_new_enumerator_for_dictionary(dd_dictionary *d, bool reverse) {
  if (d == nullptr) return nullptr;
  if (!enter_counted(d, &d->active_reads)) return nullptr;
  dd_enumerator *en = static_cast<dd_enumerator *>(malloc(sizeof(dd_enumerator)));
  if (en != nullptr) {
    en->dictionary = d;
    en->reverse = reverse ? 1 : 0;
    en->delivered_key[0] = '\0';
    arrive_at(en, walk_start(en));
  }
  leave_counted(&d->active_reads);
  return en;
}

int dd_next_key_and_object_in_enumeration(dd_enumerator *en, const char **key, void **object,
                                          bool keep) {
  if (en == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  dd_dictionary *d = en->dictionary;
  if (!enter_counted(d, &d->active_reads)) return DD_STATUS_DICTIONARY_DISPOSING;
  dd_entry *delivered = en->current;
  if (delivered == nullptr) {
    *key = nullptr;
    *object = nullptr;
  } else {
    // A marked entry may be freed by the release below; hand out a copy of
    // its key that lives in the enumerator until the next call.
    const char *text = delivered->key;
    if (!keep && delivered->marked_for_removal) {
      const size_t length = strlen(delivered->key);
      memcpy(en->delivered_key, delivered->key, length + 1);
      text = en->delivered_key;
    }
    *key = text;
    *object = delivered->object;
    arrive_at(en, walk_next(en, delivered));
    if (!keep) act_on_key(d, text, KeyAction::kRelease);
  }
  leave_counted(&d->active_reads);
  return DD_STATUS_OK;
}

dd_dictionary *dd_dictionary_for_enumerator(dd_enumerator *en) {
  return en == nullptr ? nullptr : en->dictionary;
}

int dd_reset_enumerator(dd_enumerator *en) {
  if (en == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  dd_dictionary *d = en->dictionary;
  if (!enter_counted(d, &d->active_reads)) return DD_STATUS_DICTIONARY_DISPOSING;
  dd_entry *left = en->current;
  arrive_at(en, walk_start(en));
  if (left != nullptr) act_on_key(d, left->key, KeyAction::kRelease);
  leave_counted(&d->active_reads);
  return DD_STATUS_OK;
}

int dd_dispose_enumerator(dd_enumerator *en) {
  if (en == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  if (en->current != nullptr) act_on_key(en->dictionary, en->current->key, KeyAction::kRelease);
  free(en);
  return DD_STATUS_OK;
}

}  // extern "C"
