// The dictionary module of libhalvinedd: creation, setters, add, lookup and
// disposal; retain counts, release, removal, reverse lookup by hash and the
// size queries; and the enumerators that walk entries in insertion order.
// Entries are identified by the hash of their normalised key alone; key texts
// are never compared. Written in the C-compatible subset: libc only.
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <emmintrin.h>
#include <stdint.h>

#include "dd_bucket_math.h"
#include "dd_hash_core.h"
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

// ---- The disposing flag and the operations in progress ----------------------
// Shared with the thread that disposes, so every access is atomic. An
// operation announces itself before it looks at the flag, and disposal sets
// the flag before it looks for operations: with sequentially consistent
// order, an operation that saw the flag clear is always seen by the disposal.
// The announcement comes before the caller's hash function runs, which may
// take any time, and the flag is looked at again once it has returned.
//
// Adds announce themselves in active_adds. Reads announce themselves in a
// line of the reader table that belongs to their thread alone (below), so
// that lookups in many threads write no memory another thread writes; a
// read counts in active_reads only when its thread has no line or its line
// is full of nested reads.

#define DD_HOT inline __attribute__((always_inline))

DD_HOT bool is_disposing(dd_dictionary *d) { return __atomic_load_n(&d->disposing, __ATOMIC_SEQ_CST) != 0; }

// Raises the counter and returns true, or returns false with the counter
// unchanged when disposal has begun.
DD_HOT bool enter_counted(dd_dictionary *d, uint16_t *counter) {
  __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
  if (is_disposing(d)) {
    __atomic_fetch_sub(counter, 1, __ATOMIC_SEQ_CST);
    return false;
  }
  return true;
}

DD_HOT void leave_counted(uint16_t *counter) { __atomic_fetch_sub(counter, 1, __ATOMIC_SEQ_CST); }

// ---- The reader table --------------------------------------------------------
// One cache line per thread, claimed at the thread's first read and given back
// when the thread ends. It names the dictionaries the thread is reading,
// innermost last (a handler or a hash function may read from inside a read).
// Only the owner writes its line; a disposal reads every line.

constexpr uint32_t kReaderLines = 128;  // threads past these count in active_reads
constexpr uint32_t kReaderDepth = 7;    // nested reads a line holds

struct alignas(64) ReaderLine {
  uint32_t owned;  // 1 while a thread holds the line
  uint32_t depth;  // reads announced in reading[]; the owner's alone
  dd_dictionary *reading[kReaderDepth];
};

ReaderLine reader_lines[kReaderLines];

// The calling thread's line: null before its first read; kNoReaderLine when
// every line was taken, or once its line has been given back.
ReaderLine *const kNoReaderLine = reinterpret_cast<ReaderLine *>(alignof(ReaderLine));
__thread __attribute__((tls_model("initial-exec"))) ReaderLine *thread_reader_line = nullptr;

pthread_key_t reader_line_key;
pthread_once_t reader_key_once = PTHREAD_ONCE_INIT;
bool reader_key_made = false;

// Gives the line of an ending thread back.
void give_back_reader_line(void *line) {
  thread_reader_line = kNoReaderLine;  // reads later in this thread's end count in active_reads
  __atomic_store_n(&static_cast<ReaderLine *>(line)->owned, 0, __ATOMIC_RELEASE);
}

void make_reader_key() { reader_key_made = pthread_key_create(&reader_line_key, give_back_reader_line) == 0; }

// A library unloaded while threads still run must not be called at their end.
__attribute__((destructor)) void forget_reader_key() {
  if (reader_key_made) pthread_key_delete(reader_line_key);
}

// Claims a free line for the calling thread, or settles for none.
__attribute__((noinline)) ReaderLine *claim_reader_line() {
  pthread_once(&reader_key_once, make_reader_key);
  thread_reader_line = kNoReaderLine;
  if (!reader_key_made) return kNoReaderLine;  // a line could never be given back
  for (ReaderLine &line : reader_lines) {
    uint32_t free_line = 0;
    if (__atomic_load_n(&line.owned, __ATOMIC_RELAXED) != 0 ||
        !__atomic_compare_exchange_n(&line.owned, &free_line, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;
    if (pthread_setspecific(reader_line_key, &line) != 0) {
      __atomic_store_n(&line.owned, 0, __ATOMIC_RELEASE);
      return kNoReaderLine;
    }
    line.depth = 0;
    thread_reader_line = &line;
    return &line;
  }
  return kNoReaderLine;
}

// A read in progress: the line and depth it is announced at, or no line
// when it counts in active_reads.
struct Read {
  ReaderLine *line;
  uint32_t depth;
};

// Announces a read of d and returns true, or returns false, announcing
// nothing, when disposal has begun.
DD_HOT bool enter_read(dd_dictionary *d, Read *read) {
  ReaderLine *line = thread_reader_line;
  if (__builtin_expect(line == nullptr, 0)) line = claim_reader_line();
  if (line != kNoReaderLine && line->depth < kReaderDepth) {
    const uint32_t depth = line->depth;
    __atomic_store_n(&line->reading[depth], d, __ATOMIC_SEQ_CST);
    if (is_disposing(d)) {
      __atomic_store_n(&line->reading[depth], nullptr, __ATOMIC_RELEASE);
      return false;
    }
    line->depth = depth + 1;
    *read = Read{line, depth};
    return true;
  }
  *read = Read{nullptr, 0};
  return enter_counted(d, &d->active_reads);
}

DD_HOT void leave_read(dd_dictionary *d, const Read &read) {
  if (read.line == nullptr) {
    leave_counted(&d->active_reads);
    return;
  }
  read.line->depth = read.depth;
  __atomic_store_n(&read.line->reading[read.depth], nullptr, __ATOMIC_RELEASE);
}

bool operations_in_progress(dd_dictionary *d) {
  if (__atomic_load_n(&d->active_reads, __ATOMIC_SEQ_CST) != 0 ||
      __atomic_load_n(&d->active_adds, __ATOMIC_SEQ_CST) != 0)
    return true;
  for (const ReaderLine &line : reader_lines)
    for (dd_dictionary *const &reading : line.reading)
      if (__atomic_load_n(&reading, __ATOMIC_SEQ_CST) == d) return true;
  return false;
}

// ---- Bucket data ------------------------------------------------------------
// Behind the table_size bucket slots, in the same allocation, per bucket:
// - the last entry of its chain, where an add links;
// - the first entry of its chain past its slots (slotted layout, below);
// then the table's own facts (TableInfo), per bucket a summary of its chain
// (32, 64 or 128 bits, the more the longer chains are expected to be): two
// bits of one 32-bit word, all three chosen by the hash, set for every entry
// of it. An operation that finds either of its bits clear knows the key is
// absent without walking the chain or reading its slots; bits of removed
// entries are cleared again. Last, in the slotted layout, the slot groups,
// aligned to a cache line.
//
// Summary layout, for tables expected to hold at most 2.5 keys per bucket:
// lookups look at the summary, then walk the chain.
//
// Slotted layout, for fuller tables: each bucket has a fixed number of slots
// (a multiple of 8) holding the hash and the object of the first entries of
// its chain, in chain order, eight hashes and eight objects to a cache line.
// Hash 0, which no entry has, marks an empty slot; used slots come first. A
// lookup compares four hashes at a time and, without retain, never touches
// an entry; past the slots it walks the chain. The summary array is small
// enough to stay in cache where the slots do not, so most lookups of absent
// keys end there; tables of up to kSummarySlots slots per bucket use 64 bits
// of summary, fuller ones 128, which keeps ruling most keys out at 30
// entries a chain.

using dd_bucket::kGroupSlots;
constexpr uint32_t kSummarySlots = 16;
constexpr uint32_t kSlotSummaryWords = 2;
constexpr uint32_t kLongSummaryWords = 4;
constexpr uint32_t kSummaryMixer = 2654435761u;  // odd, near 2^32 / golden ratio

constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) SlotGroup {
  uint32_t hash[kGroupSlots];
  void *object[kGroupSlots];
};

struct EnumeratorRecord;

struct TableInfo {
  dd_bucket::Divisor divisor;  // for the bucket number of a hash
  uint32_t slots;              // per bucket; 0 in the summary layout
  uint32_t summary_words;      // 32-bit words of summary per bucket: 1, 2 or 4
  uint32_t groups_offset;      // bytes from the record to the first slot group
  dd_hash_function hashed_with;  // the function that kind was found for
  dd_hash::Kind kind;            // which of the library's hashes it is, if any
  EnumeratorRecord *enumerators;  // the live enumerators of the dictionary, newest first
  uint32_t enumerator_count;
};

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

DD_HOT size_t info_offset(uint32_t table_size) {
  return round_up(offsetof(dd_dictionary, buckets) + 3 * table_size * sizeof(void *), alignof(TableInfo));
}

DD_HOT TableInfo *table_info(const dd_dictionary *d) {
  return reinterpret_cast<TableInfo *>(reinterpret_cast<uintptr_t>(d) + info_offset(d->table_size));
}

dd_entry **bucket_tails(dd_dictionary *d) { return d->buckets + d->table_size; }

dd_entry **bucket_overflows(dd_dictionary *d) { return bucket_tails(d) + d->table_size; }

// The word of a bucket's summary that a hash's two bits lie in, and the bits.
struct SummaryBit {
  uint32_t *word;
  uint32_t bit;
};

DD_HOT SummaryBit summary_bit(const TableInfo *info, uint32_t bucket, uint32_t hash) {
  uint32_t *summaries = reinterpret_cast<uint32_t *>(reinterpret_cast<uintptr_t>(info) + sizeof(TableInfo));
  const uint32_t mixed = (hash * kSummaryMixer) >> 15;
  const uint32_t word = (mixed >> 10) & (info->summary_words - 1);
  return {summaries + bucket * info->summary_words + word, (1u << (mixed & 31)) | (1u << ((mixed >> 5) & 31))};
}

DD_HOT bool summary_rules_out(const TableInfo *info, uint32_t bucket, uint32_t hash) {
  const SummaryBit at = summary_bit(info, bucket, hash);
  return (*at.word & at.bit) != at.bit;
}

DD_HOT uint32_t bucket_number(const TableInfo *info, uint32_t hash) {
  return dd_bucket::remainder(info->divisor, hash);
}

DD_HOT SlotGroup *first_group(dd_dictionary *d, const TableInfo *info, uint32_t bucket) {
  SlotGroup *groups = reinterpret_cast<SlotGroup *>(reinterpret_cast<uintptr_t>(d) + info->groups_offset);
  return groups + bucket * (info->slots / kGroupSlots);
}

// Bit i set where hash[i] of the group equals the needle.
inline unsigned matching_slots(const SlotGroup *g, __m128i needle) {
  const __m128i *hashes = reinterpret_cast<const __m128i *>(g->hash);
  const unsigned low = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hashes[0], needle))));
  const unsigned high = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hashes[1], needle))));
  return low | high << 4;
}

// Where a hash is among a bucket's slots.
struct SlotSearch {
  enum { kFound, kAbsent, kPastSlots } outcome;
  SlotGroup *group;  // kFound: the group, with the slot at index
  unsigned index;
};

DD_HOT SlotSearch search_slots(dd_dictionary *d, const TableInfo *info, uint32_t bucket, uint32_t hash) {
  if (summary_rules_out(info, bucket, hash)) return {SlotSearch::kAbsent, nullptr, 0};
  SlotGroup *g = first_group(d, info, bucket);
  const uint32_t groups = info->slots / kGroupSlots;
  // Ask for every line of the bucket at once, so that the misses overlap
  // instead of following one another as the scan moves on.
  for (uint32_t n = 1; n < groups; ++n) __builtin_prefetch(g + n);
  const __m128i needle = _mm_set1_epi32(static_cast<int>(hash));
  const __m128i empty = _mm_setzero_si128();
  for (uint32_t n = groups; n != 0; --n, ++g) {
    const unsigned match = matching_slots(g, needle);
    if (match != 0) return {SlotSearch::kFound, g, static_cast<unsigned>(__builtin_ctz(match))};
    if (matching_slots(g, empty) != 0) return {SlotSearch::kAbsent, nullptr, 0};
  }
  return {SlotSearch::kPastSlots, nullptr, 0};
}

// The first entry of the chain that may hold the hash and is not in a slot.
DD_HOT dd_entry *chain_past_slots(dd_dictionary *d, const TableInfo *info, uint32_t bucket, uint32_t hash) {
  if (info->slots != 0) return bucket_overflows(d)[bucket];
  if (summary_rules_out(info, bucket, hash)) return nullptr;
  return d->buckets[bucket];
}

DD_HOT dd_entry *find_in_chain(dd_entry *e, uint32_t hash) {
  for (; e != nullptr; e = e->chain_next)
    if (e->hash == hash) return e;
  return nullptr;
}

// Returns true and the object stored under the hash, or false.
DD_HOT bool find_object(dd_dictionary *d, uint32_t hash, void **object) {
  const TableInfo *info = table_info(d);
  const uint32_t b = bucket_number(info, hash);
  if (info->slots != 0) {
    const SlotSearch at = search_slots(d, info, b, hash);
    if (at.outcome == SlotSearch::kFound) {
      *object = at.group->object[at.index];
      return true;
    }
    if (at.outcome == SlotSearch::kAbsent) return false;
  }
  const dd_entry *e = find_in_chain(chain_past_slots(d, info, b, hash), hash);
  if (e == nullptr) return false;
  *object = e->object;
  return true;
}

// Returns the entry with the hash, or null. An entry found in slot n is the
// chain's entry number n.
dd_entry *find_entry(dd_dictionary *d, uint32_t hash) {
  const TableInfo *info = table_info(d);
  const uint32_t b = bucket_number(info, hash);
  if (info->slots != 0) {
    const SlotSearch at = search_slots(d, info, b, hash);
    if (at.outcome == SlotSearch::kFound) {
      const size_t n = static_cast<size_t>(at.group - first_group(d, info, b)) * kGroupSlots + at.index;
      dd_entry *e = d->buckets[b];
      for (size_t i = 0; i < n; ++i) e = e->chain_next;
      return e;
    }
    if (at.outcome == SlotSearch::kAbsent) return nullptr;
  }
  return find_in_chain(chain_past_slots(d, info, b, hash), hash);
}

// Records a new entry, just linked at the end of its chain, in the bucket's
// slots or summary.
void note_added(dd_dictionary *d, const TableInfo *info, uint32_t bucket, dd_entry *e) {
  const SummaryBit at = summary_bit(info, bucket, e->hash);
  *at.word |= at.bit;
  if (info->slots == 0) return;
  SlotGroup *g = first_group(d, info, bucket);
  const __m128i empty = _mm_setzero_si128();
  for (uint32_t n = info->slots / kGroupSlots; n != 0; --n, ++g) {
    const unsigned free_slots = matching_slots(g, empty);
    if (free_slots != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(free_slots));
      g->hash[i] = e->hash;
      g->object[i] = e->object;
      return;
    }
  }
  dd_entry *&overflow = bucket_overflows(d)[bucket];
  if (overflow == nullptr) overflow = e;
}

// Rebuilds the bucket's slots or summary from its chain after a removal.
void note_removed(dd_dictionary *d, const TableInfo *info, uint32_t bucket) {
  const dd_entry *e = d->buckets[bucket];
  uint32_t *words = summary_bit(info, bucket, 0).word;
  for (uint32_t w = 0; w < info->summary_words; ++w) words[w] = 0;
  for (const dd_entry *c = e; c != nullptr; c = c->chain_next) {
    const SummaryBit at = summary_bit(info, bucket, c->hash);
    *at.word |= at.bit;
  }
  if (info->slots == 0) return;
  SlotGroup *g = first_group(d, info, bucket);
  for (uint32_t n = 0; n < info->slots / kGroupSlots; ++n, ++g) {
    for (unsigned i = 0; i < kGroupSlots; ++i) {
      g->hash[i] = e != nullptr ? e->hash : 0;
      g->object[i] = e != nullptr ? e->object : nullptr;
      if (e != nullptr) e = e->chain_next;
    }
  }
  bucket_overflows(d)[bucket] = const_cast<dd_entry *>(e);
}

// ---- Key normalisation and hashing ---------------------------------------

// The two blanks of a key: space and backspace (a tab is not one).
inline bool is_blank(char c) { return c == ' ' || c == '\b'; }

// The normalised key: where it begins in the caller's text and its length.
struct NormalisedKey {
  const char *begin;
  size_t length;
};

// Fills key from raw and returns true, or returns false for an invalid key.
// The text is read only up to its terminator or the 128th character: the
// length comes from libc's strnlen, which the memory checkers know, and the
// blanks at the end are dropped by stepping back from there.
DD_HOT bool normalise_key(const char *raw, NormalisedKey *key) {
  if (raw == nullptr || raw[0] == '\0') return false;
  size_t skipped = 0;
  while (is_blank(raw[skipped])) {
    if (skipped == kMaxLeadingBlanks) return false;
    ++skipped;
  }
  const char *begin = raw + skipped;
  size_t length = strnlen(begin, kMaxKeyLength);
  while (length != 0 && is_blank(begin[length - 1])) --length;
  if (length == 0) return false;
  key->begin = begin;
  key->length = length;
  return true;
}

// Runs a caller's hash function on a zero-terminated copy of the key.
__attribute__((noinline)) uint32_t hash_copy(dd_hash_function f, const NormalisedKey &key) {
  char copy[kMaxKeyLength + 1];
  for (size_t i = 0; i < key.length; ++i) copy[i] = key.begin[i];
  copy[key.length] = '\0';
  return static_cast<uint32_t>(f(copy));
}

// Hashes the normalised key. The library's own functions are run on it in
// place, over its known length; a caller's function gets a zero-terminated
// text, the caller's own when the key ends where the caller's text does.
DD_HOT uint32_t hash_key(dd_dictionary *d, const NormalisedKey &key) {
  TableInfo *info = table_info(d);
  const dd_hash_function f = d->hash_function;
  if (info->hashed_with != f) {
    // The field was written without the setter: find out again.
    info->kind = dd_hash::kind_of(f);
    info->hashed_with = f;
  }
  const size_t n = key.length < dd_hash::kSignificantChars ? key.length : dd_hash::kSignificantChars;
  if (info->kind == dd_hash::Kind::kSdbm) return dd_hash::sdbm<dd_hash::NoFold>(key.begin, n);  // the default
  if (info->kind != dd_hash::Kind::kCaller) return dd_hash::hash_of_length(info->kind, key.begin, n);
  if (key.begin[key.length] == '\0') return static_cast<uint32_t>(f(key.begin));
  return hash_copy(f, key);
}

// ---- Retain counts ---------------------------------------------------------
// Lookups with retain may run in several threads at once, so every change of
// a count is one atomic step. A count that reached INT_MAX stays there, so
// that no number of retains can wrap it back to a small value; such an entry
// lives until its dictionary is disposed.

constexpr uint32_t kSaturatedCount = static_cast<uint32_t>(kIntMax);

uint32_t retain_count_of(const dd_entry *e) { return __atomic_load_n(&e->retain_count, __ATOMIC_RELAXED); }

// Adds one reference.
void retain(dd_entry *e) {
  uint32_t count = retain_count_of(e);
  while (count < kSaturatedCount &&
         !__atomic_compare_exchange_n(&e->retain_count, &count, count + 1, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

// Gives one reference back unless the count is at floor or saturated.
void release_above(dd_entry *e, uint32_t floor) {
  uint32_t count = retain_count_of(e);
  while (count > floor && count < kSaturatedCount &&
         !__atomic_compare_exchange_n(&e->retain_count, &count, count - 1, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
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
  __atomic_store_n(&e->retain_count, 0, __ATOMIC_RELAXED);
  void *object = e->object;
  notify(d, DD_EVENT_BEFORE_REMOVE_OBJECT, object);

  const TableInfo *info = table_info(d);
  const uint32_t b = bucket_number(info, e->hash);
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
  note_removed(d, info, b);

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

  const TableInfo *info = table_info(d);
  const uint32_t b = bucket_number(info, hash);
  dd_entry *&tail = bucket_tails(d)[b];
  if (tail == nullptr) {
    d->buckets[b] = e;
    ++d->occupied_buckets;
  } else {
    tail->chain_next = e;
  }
  tail = e;
  note_added(d, info, b, e);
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

// ---- Enumerator records ---------------------------------------------------
// The library allocates each enumerator with two links after the public
// record, on its dictionary's list of live enumerators. The list lets a
// release know which references are enumerators' (a caller cannot give those
// back), and lets disposal detach the enumerators it outlives.

struct EnumeratorRecord {
  dd_enumerator pub;  // first, so that a dd_enumerator pointer is the record's
  EnumeratorRecord *prev;
  EnumeratorRecord *next;
};

EnumeratorRecord *record_of(dd_enumerator *en) { return reinterpret_cast<EnumeratorRecord *>(en); }

void list_enumerator(TableInfo *info, EnumeratorRecord *r) {
  r->prev = nullptr;
  r->next = info->enumerators;
  if (r->next != nullptr) r->next->prev = r;
  info->enumerators = r;
  ++info->enumerator_count;
}

void unlist_enumerator(TableInfo *info, EnumeratorRecord *r) {
  if (r->prev != nullptr)
    r->prev->next = r->next;
  else
    info->enumerators = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  --info->enumerator_count;
}

// The references that enumerators hold on the entry, one per enumerator
// standing on it. The list is walked only when the count is low enough for
// them to matter.
uint32_t enumerator_references(const TableInfo *info, const dd_entry *e, uint32_t count) {
  if (count > info->enumerator_count + 1) return 0;
  uint32_t held = 0;
  for (const EnumeratorRecord *r = info->enumerators; r != nullptr; r = r->next) held += r->pub.current == e;
  return held;
}

// Removes the entry if it is marked and only the dictionary holds it.
void remove_if_released(dd_dictionary *d, dd_entry *e) {
  if (retain_count_of(e) == 1 && e->marked_for_removal) remove_entry(d, e);
}

// Gives back the reference an enumerator held on e.
void release_enumerator_reference(dd_dictionary *d, dd_entry *e) {
  release_above(e, 1);
  remove_if_released(d, e);
}

// ---- Release and removal by key ------------------------------------------
// Neither looks at the disposing flag nor counts as an operation in progress.
// A caller's release gives back one of the caller's references: never the
// dictionary's own, nor one an enumerator holds.

enum class KeyAction { kRelease, kRemove };

int act_on_key(dd_dictionary *d, const char *raw_key, KeyAction action) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  NormalisedKey key;
  if (!normalise_key(raw_key, &key)) return DD_STATUS_INVALID_KEY;
  const uint32_t hash = hash_key(d, key);
  if (hash == 0) return DD_STATUS_INVALID_HASH;
  dd_entry *e = find_entry(d, hash);
  if (e == nullptr) return DD_STATUS_KEY_NOT_FOUND;
  if (action == KeyAction::kRelease) {
    const TableInfo *info = table_info(d);
    release_above(e, 1 + enumerator_references(info, e, retain_count_of(e)));
  } else {
    e->marked_for_removal = 1;
  }
  remove_if_released(d, e);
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
  while (e != nullptr && retain_count_of(e) == 0) e = walk_next(en, e);
  if (e != nullptr) retain(e);
  en->current = e;
}

dd_entry *walk_start(const dd_enumerator *en) {
  return en->reverse ? en->dictionary->last_entry : en->dictionary->first_entry;
}

// Allocates the record with its bucket data in one block.
dd_dictionary *allocate_dictionary(uint16_t table_size, uint32_t slots) {
  const uint32_t summary_words = slots == 0 ? 1 : slots > kSummarySlots ? kLongSummaryWords : kSlotSummaryWords;
  const size_t summaries_at = info_offset(table_size) + sizeof(TableInfo);
  size_t bytes = summaries_at + static_cast<size_t>(table_size) * summary_words * sizeof(uint32_t);
  if (slots != 0) bytes += kCacheLine - 1 + static_cast<size_t>(table_size) * (slots / kGroupSlots) * sizeof(SlotGroup);
  dd_dictionary *d = static_cast<dd_dictionary *>(calloc(1, bytes));
  if (d == nullptr) return nullptr;
  d->table_size = table_size;
  d->hash_function = dd_SDBM_hash_string;
  TableInfo *info = table_info(d);
  info->divisor = dd_bucket::make_divisor(table_size);
  info->slots = slots;
  info->summary_words = summary_words;
  const uintptr_t base = reinterpret_cast<uintptr_t>(d);
  const size_t groups_at = summaries_at + static_cast<size_t>(table_size) * summary_words * sizeof(uint32_t);
  info->groups_offset = static_cast<uint32_t>(round_up(base + groups_at, kCacheLine) - base);
  info->hashed_with = d->hash_function;
  info->kind = dd_hash::kind_of(d->hash_function);
  return d;
}

}  // namespace

extern "C" {

// ---- Creation and setters ------------------------------------------------

dd_dictionary *dd_new_dictionary(void) { return allocate_dictionary(kDefaultTableSize, 0); }

dd_dictionary *dd_new_dictionary_with_capacity(uint32_t capacity) {
  if (capacity == 0) return allocate_dictionary(kDefaultTableSize, 0);
  const uint32_t table_size = dd_hashtable_size_for_requested_minimum(capacity);
  return allocate_dictionary(static_cast<uint16_t>(table_size), dd_bucket::slots_for(capacity, table_size));
}

int dd_set_hash_function_for_dictionary(dd_dictionary *d, dd_hash_function function) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (d->occupied_buckets != 0) return DD_STATUS_DICTIONARY_NOT_EMPTY;
  if (function == nullptr) return DD_STATUS_INVALID_HASH_FUNCTION;
  d->hash_function = function;
  TableInfo *info = table_info(d);
  info->kind = dd_hash::kind_of(function);
  info->hashed_with = function;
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
    void *stored = nullptr;
    bool exists = find_object(d, hash, &stored);
    if (!exists && d->event_handlers[DD_EVENT_BEFORE_ADD_OBJECT] != nullptr) {
      // The handler may have added this very key: look again after it.
      notify(d, DD_EVENT_BEFORE_ADD_OBJECT, object);
      exists = find_object(d, hash, &stored);
    }
    if (!exists)
      status = add_new_entry(d, key, hash, object);
    else if (d->object_copy_function != nullptr)
      d->object_copy_function(object, stored);
    else
      status = DD_STATUS_KEY_EXISTS;
  }
  leave_counted(&d->active_adds);
  return status;
}

void *dd_object_for_key(dd_dictionary *d, const char *raw_key, bool want_retain) {
  if (d == nullptr || is_disposing(d)) return nullptr;
  NormalisedKey key;
  if (!normalise_key(raw_key, &key)) return nullptr;
  Read read;
  if (!enter_read(d, &read)) return nullptr;
  const uint32_t hash = hash_key(d, key);
  void *object = nullptr;
  if (hash == 0 || is_disposing(d)) {
    // refused
  } else if (!want_retain) {
    find_object(d, hash, &object);
  } else if (dd_entry *e = find_entry(d, hash)) {
    retain(e);
    object = e->object;
  }
  leave_read(d, read);
  return object;
}

// ---- Disposal ------------------------------------------------------------

int dd_dispose_dictionary(dd_dictionary *d) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (__atomic_exchange_n(&d->disposing, 1, __ATOMIC_SEQ_CST) != 0)
    return DD_STATUS_DICTIONARY_DISPOSING;
  while (operations_in_progress(d)) sleep_microseconds(kDisposePollMicroseconds);

  notify(d, DD_EVENT_BEFORE_DISPOSE_DICTIONARY, d);
  // Enumerators still live are detached: they refuse every step and reset,
  // and disposing them frees only their own record.
  for (EnumeratorRecord *r = table_info(d)->enumerators; r != nullptr; r = r->next) {
    r->pub.dictionary = nullptr;
    r->pub.current = nullptr;
  }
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
  Read read;
  if (!enter_read(d, &read)) return -1;
  const uint32_t hash = hash_key(d, key);
  int count = -1;
  if (hash != 0 && !is_disposing(d)) {
    const dd_entry *e = find_entry(d, hash);
    count = e == nullptr ? 0 : static_cast<int>(retain_count_of(e));
  }
  leave_read(d, read);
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
  Read read;
  if (!enter_read(d, &read)) return nullptr;
  const char *key = _EMPTY_CSTRING;
  if (dd_entry *e = find_entry(d, hash)) {
    if (want_retain) retain(e);
    key = e->key;
  }
  leave_read(d, read);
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
  Read read;
  if (!enter_read(d, &read)) return nullptr;
  EnumeratorRecord *r = static_cast<EnumeratorRecord *>(malloc(sizeof(EnumeratorRecord)));
  dd_enumerator *en = nullptr;
  if (r != nullptr) {
    en = &r->pub;
    en->dictionary = d;
    en->reverse = reverse ? 1 : 0;
    en->delivered_key[0] = '\0';
    arrive_at(en, walk_start(en));
    list_enumerator(table_info(d), r);
  }
  leave_read(d, read);
  return en;
}

int dd_next_key_and_object_in_enumeration(dd_enumerator *en, const char **key, void **object,
                                          bool keep) {
  if (en == nullptr || key == nullptr || object == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  dd_dictionary *d = en->dictionary;
  if (d == nullptr) return DD_STATUS_INVALID_ENUMERATOR;  // detached by disposal
  Read read;
  if (!enter_read(d, &read)) return DD_STATUS_DICTIONARY_DISPOSING;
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
    if (!keep) release_enumerator_reference(d, delivered);
  }
  leave_read(d, read);
  return DD_STATUS_OK;
}

dd_dictionary *dd_dictionary_for_enumerator(dd_enumerator *en) {
  return en == nullptr ? nullptr : en->dictionary;  // null once detached
}

int dd_reset_enumerator(dd_enumerator *en) {
  if (en == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  dd_dictionary *d = en->dictionary;
  if (d == nullptr) return DD_STATUS_INVALID_ENUMERATOR;  // detached by disposal
  Read read;
  if (!enter_read(d, &read)) return DD_STATUS_DICTIONARY_DISPOSING;
  dd_entry *left = en->current;
  arrive_at(en, walk_start(en));
  if (left != nullptr) release_enumerator_reference(d, left);
  leave_read(d, read);
  return DD_STATUS_OK;
}

int dd_dispose_enumerator(dd_enumerator *en) {
  if (en == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  EnumeratorRecord *r = record_of(en);
  if (dd_dictionary *d = en->dictionary) {
    unlist_enumerator(table_info(d), r);
    dd_entry *left = en->current;
    en->current = nullptr;
    if (left != nullptr) release_enumerator_reference(d, left);
  }
  free(r);
  return DD_STATUS_OK;
}

}  // extern "C"
