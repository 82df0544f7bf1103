// The dictionary module of libhalvinedd: creation, setters, add, lookup and
// disposal; retain counts, release, removal, reverse lookup by hash and the
// size queries; and the enumerators that walk entries in insertion order.
// Entries are identified by the hash of their normalised key alone; key texts
// are never compared. Written in C++ without its runtime: libc only.
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdint.h>

#include "dd_bucket_math.h"
#include "dd_hash_core.h"
#include "dd_reader_table.h"
#include "dd_rules.h"
#include "dd_table.h"
#include "halvinedd.h"

extern "C" {
const char *const _EMPTY_CSTRING = "/0";
}

namespace {

constexpr uint16_t kDefaultTableSize = dd_rules::kDefaultHashtableSize;
constexpr size_t kMaxLeadingBlanks =
    dd_rules::kSignificantChars;  // position 32 may not hold a blank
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
// line of the reader table that belongs to their thread alone
// (dd_reader_table.h), so
// that lookups in many threads write no memory another thread writes; a
// read counts in the dictionary's unlined_reads (dd_table.h: alone on its
// cache line, which no lookup reads) only when its thread has no line or its
// line is full of nested reads. The public active_reads stays 0.

#define DD_HOT inline __attribute__((always_inline))

DD_HOT bool is_disposing(dd_dictionary *d) {
  return __atomic_load_n(&d->disposing, __ATOMIC_SEQ_CST) != 0;
}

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

// ---- Reads in progress ---------------------------------------------------------
// A read is announced in the calling thread's line of the reader table
// (dd_reader_table.h), or, when that has no room, counted in the
// dictionary's unlined_reads.

using dd_readers::ReaderLine;

// A read in progress: the line it is announced in, or null when it counts in
// the dictionary's unlined_reads.
struct Read {
  ReaderLine *line;
};

// Announces a read of d and returns true, or returns false, announcing
// nothing, when disposal has begun.
DD_HOT bool enter_read(dd_dictionary *d, Read *read) {
  if (ReaderLine *line = dd_readers::line_with_room()) {
    if (!dd_readers::announce(line, d)) return false;
    read->line = line;
    return true;
  }
  read->line = nullptr;
  return enter_counted(d, &dd_table::info_of(d)->unlined_reads.count);
}

DD_HOT void leave_read(dd_dictionary *d, const Read &read) {
  if (read.line == nullptr)
    leave_counted(&dd_table::info_of(d)->unlined_reads.count);
  else
    dd_readers::withdraw(read.line);
}

// A library unloaded while threads still run must not be called at their end.
__attribute__((destructor)) void forget_reader_key() { dd_readers::forget_line_key(); }

bool operations_in_progress(dd_dictionary *d) {
  return __atomic_load_n(&dd_table::info_of(d)->unlined_reads.count, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&d->active_adds, __ATOMIC_SEQ_CST) != 0 || dd_readers::reads_announced(d);
}

// ---- Finding entries ---------------------------------------------------------
// Through the index (dd_table.h): a search reads the group line that holds
// the hash, whatever the length of the bucket chains; a lookup without
// retain finds the object there too.

using dd_table::EnumeratorRecord;
using dd_table::TableInfo;

DD_HOT uint32_t bucket_number(const TableInfo *info, uint32_t hash) {
  return dd_bucket::remainder(info->divisor, hash);
}

// Starts fetching the index group a search for the hash reads first, and its
// summary. It may run beside a removal in another thread that refills the
// index (dd_table::fill stores the three fields atomically): an old or mixed
// value only fetches a line that is not needed.
DD_HOT void prefetch_home(const TableInfo *info, uint32_t hash) {
  const dd_table::Index &x = info->index;
  const uint32_t home = dd_table::home_of(hash, __atomic_load_n(&x.group_count, __ATOMIC_RELAXED));
  __builtin_prefetch(__atomic_load_n(&x.groups, __ATOMIC_RELAXED) + home, 1);
  __builtin_prefetch(__atomic_load_n(&x.summaries, __ATOMIC_RELAXED) + home, 1);
}

// Where a search found an entry in the index.
struct IndexPlace {
  uint32_t group;
  unsigned cell;
};

// Returns the entry with the hash, or null.
DD_HOT dd_entry *find_entry(dd_dictionary *d, uint32_t hash) {
  return dd_table::find(dd_table::info_of(d)->index, hash);
}

// Moves the index into a new block of group_count groups, filled afresh
// with every entry, and gives the old block back. The block comes from
// calloc: a large one comes as fresh zero pages, which the fill need not
// clear. Returns false, the index unchanged, when there is no block.
bool move_index(dd_dictionary *d, uint32_t group_count) {
  TableInfo *info = dd_table::info_of(d);
  dd_table::Index &x = info->index;
  void *block = calloc(1, dd_table::index_block_bytes(group_count));
  if (block == nullptr) return false;
  const dd_table::Chains chains = {dd_table::tails_of(d), d->table_size, &info->divisor};
  void *old = x.allocation;
  dd_table::fill_zeroed(x, dd_table::groups_in(block), group_count, d->first_entry, &chains);
  x.allocation = block;
  free(old);
  return true;
}

// Makes room in the index for one more entry: grows it once it holds its
// limit. Returns false only when it cannot grow and has no free cell. After
// many removals it first fills its groups afresh, which clears the passed
// bits that entries since removed had set.
bool make_room(dd_dictionary *d) {
  TableInfo *info = dd_table::info_of(d);
  dd_table::Index &x = info->index;
  const dd_table::Chains chains = {dd_table::tails_of(d), d->table_size, &info->divisor};
  if (x.erased > x.limit / 2) dd_table::fill(x, x.groups, x.group_count, d->first_entry, &chains);
  if (x.live < x.limit) return true;
  if (move_index(d, dd_table::grown_groups(x.group_count))) return true;
  return x.live < x.group_count * dd_table::kCells;  // fuller, still correct
}

// Makes the index smaller once the dictionary holds at most a quarter of
// what it is filled to before it grows: it moves to a block of groups that
// hold twice the entries at that fill. Run after a removal; the refill walks
// the entries, but only after three quarters of them have gone since the
// index last had its size, so a removal stays constant time on average. If
// malloc has no block the large index stays, as correct as before.
void shrink_index(dd_dictionary *d) {
  const dd_table::Index &x = dd_table::info_of(d)->index;
  if (x.live > x.limit / dd_table::kShrinkDivisor) return;
  const uint32_t wanted = dd_table::groups_for(x.live * 2);
  if (wanted < x.group_count) move_index(d, wanted);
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

// How a key is measured and hashed at once: from whole aligned blocks
// without a branch on its end (dd_hash_core.h), or character by character.
// Lookups take the blocks, where the build has them: many lookups in a row
// overlap once no misprediction stands between them. The other operations
// take the characters: a removal's lock orders everything before it, so
// the blocks' longer way from the text to the hash would count in full
// (removals of 100,000 random keys took about 8 ns longer with them).
enum class ScanForm { kBlocks, kCharacters };

// The default hash found while the key is measured, for a key that begins
// with neither a blank nor the terminator. Character by character, each is
// read once, four at a time, none past the terminator, and the sdbm sum of
// the first 32 goes on block by block as in dd_hash::sdbm, so the value is
// the same; the block form gives the same value (dd_hash_core.h) and takes
// keys of up to 32 characters. Fills key and hash and returns true, or
// returns false for a key that ends in a blank, which normalise_key and
// hash_key then take.
template <ScanForm form>
DD_HOT bool scan_default_hash(const char *begin, NormalisedKey *key, uint32_t *hash) {
#ifdef DD_HASH_SCAN_BLOCKS
  if (form == ScanForm::kBlocks) {
    if (const size_t found = dd_hash::sdbm_scan_blocks(begin, hash)) {
      if (is_blank(begin[found - 1])) return false;
      key->begin = begin;
      key->length = found;
      return true;
    }
  }
#endif
  constexpr uint32_t m1 = dd_hash::kSdbmMultiplier, m2 = m1 * m1, m3 = m2 * m1, m4 = m3 * m1;
  constexpr size_t kSignificant = dd_hash::kSignificantChars;
  auto c = [begin](size_t i) { return dd_hash::signed_char_value<dd_hash::NoFold>(begin, i); };
  uint32_t h = 0;
  size_t length = kSignificant;
#pragma GCC unroll 8
  for (size_t i = 0; i < kSignificant; i += 4) {
    const uint32_t c0 = c(i);
    if (c0 == 0) {
      length = i;
      break;
    }
    const uint32_t c1 = c(i + 1);
    if (c1 == 0) {
      h = h * m1 + c0;
      length = i + 1;
      break;
    }
    const uint32_t c2 = c(i + 2);
    if (c2 == 0) {
      h = h * m2 + c0 * m1 + c1;
      length = i + 2;
      break;
    }
    const uint32_t c3 = c(i + 3);
    if (c3 == 0) {
      h = h * m3 + c0 * m2 + c1 * m1 + c2;
      length = i + 3;
      break;
    }
    h = h * m4 + (c0 * m3 + c1 * m2 + c2 * m1 + c3);
  }
  if (length == kSignificant) length += strnlen(begin + kSignificant, kMaxKeyLength - kSignificant);
  if (is_blank(begin[length - 1])) return false;
  key->begin = begin;
  key->length = length;
  *hash = h & dd_hash::kResultMask;
  return true;
}

// What read_key made of a key.
enum class KeyRead { kInvalid, kNormalised, kHashed };

// Normalises the key, and hashes it too where the dictionary runs the
// default hash; a caller's function is left for hash_key, to run once the
// operation has announced itself.
template <ScanForm form = ScanForm::kCharacters>
DD_HOT KeyRead read_key(const dd_dictionary *d, const TableInfo *info, const char *raw,
                        NormalisedKey *key, uint32_t *hash) {
  if (raw == nullptr) return KeyRead::kInvalid;
  if (info->kind == dd_hash::Kind::kSdbm && info->hashed_with == d->hash_function &&
      raw[0] != '\0' && !is_blank(raw[0]) && scan_default_hash<form>(raw, key, hash))
    return KeyRead::kHashed;
  return normalise_key(raw, key) ? KeyRead::kNormalised : KeyRead::kInvalid;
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
  const TableInfo *info = dd_table::info_of(d);
  const dd_hash_function f = d->hash_function;
  // A field written without the setter is looked at afresh (and not noted:
  // lookups write nothing shared).
  const dd_hash::Kind kind = info->hashed_with == f ? info->kind : dd_hash::kind_of(f);
  const size_t n =
      key.length < dd_hash::kSignificantChars ? key.length : dd_hash::kSignificantChars;
  if (kind == dd_hash::Kind::kSdbm)
    return dd_hash::sdbm<dd_hash::NoFold>(key.begin, n);  // the default
  if (kind != dd_hash::Kind::kCaller) return dd_hash::hash_of_length(kind, key.begin, n);
  if (key.begin[key.length] == '\0') return static_cast<uint32_t>(f(key.begin));
  return hash_copy(f, key);
}

// The hash of a key that read_key gave: the one it found, or hash_key's.
DD_HOT uint32_t hash_of(dd_dictionary *d, KeyRead read, const NormalisedKey &key, uint32_t hash) {
  return read == KeyRead::kHashed ? hash : hash_key(d, key);
}

// ---- Retain counts ---------------------------------------------------------
// Lookups with retain may run in several threads at once, so every change of
// a count is one atomic step. A count that reached INT_MAX stays there, so
// that no number of retains can wrap it back to a small value; such an entry
// lives until its dictionary is disposed.

constexpr uint32_t kSaturatedCount = static_cast<uint32_t>(kIntMax);

uint32_t retain_count_of(const dd_entry *e) {
  return __atomic_load_n(&e->retain_count, __ATOMIC_RELAXED);
}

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
         !__atomic_compare_exchange_n(&e->retain_count, &count, count - 1, true, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
  }
}

// The mark is set and read under the dictionary's lock; atomic so that a
// read of the neighbouring fields in another thread is no race.
bool is_marked(const dd_entry *e) {
  return __atomic_load_n(&e->marked_for_removal, __ATOMIC_RELAXED) != 0;
}

void mark(dd_entry *e) { __atomic_store_n(&e->marked_for_removal, 1, __ATOMIC_RELAXED); }

// Takes the dictionary's last reference: count 1 becomes 0, once, so that
// the entry is removed once whoever else looks at it.
bool claim_removal(dd_entry *e) {
  uint32_t one = 1;
  return __atomic_compare_exchange_n(&e->retain_count, &one, 0, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

// ---- The removal lock ----------------------------------------------------------
// Held while an entry is unlinked and while an enumerator is listed, moved or
// unlisted (TableInfo::lock); lookups and adds never take it. Recursive: the
// owner is named by the address of a thread-local byte, which no two live
// threads share, and only the owner changes the depth. Taking it costs one
// compare-and-swap, giving it back one plain store; a thread that finds it
// held spins a little, then yields the processor between tries (removals
// are short; a handler that holds it long only delays other removals).

constexpr int kSpinsBeforeYield = 64;

__thread __attribute__((tls_model("initial-exec"))) char lock_identity;

void lock_dictionary(TableInfo *info) {
  dd_table::RemovalLock &l = info->lock;
  const uintptr_t self = reinterpret_cast<uintptr_t>(&lock_identity);
  if (__atomic_load_n(&l.owner, __ATOMIC_RELAXED) == self) {
    ++l.depth;
    return;
  }
  for (int tries = 0;; ++tries) {
    uintptr_t none = 0;
    if (__atomic_load_n(&l.owner, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&l.owner, &none, self, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      break;
    if (tries < kSpinsBeforeYield)
      __builtin_ia32_pause();
    else
      sched_yield();
  }
  l.depth = 1;
}

void unlock_dictionary(TableInfo *info) {
  dd_table::RemovalLock &l = info->lock;
  if (--l.depth == 0) __atomic_store_n(&l.owner, 0, __ATOMIC_RELEASE);
}

// ---- Entries: linking in and taking out ------------------------------------

void notify(dd_dictionary *d, dd_event_type event, void *argument) {
  dd_object_event_handler handler = d->event_handlers[event];
  if (handler != nullptr) handler(argument);
}

// Unlinks an entry whose removal was claimed (count 0) from its bucket chain
// and the insertion-order list, frees it, and calls the two removal handlers
// around that, all under the dictionary's lock. The chain is read only after
// the before-remove handler, which may have removed or added other entries
// of the same bucket. place, when not null, is where the entry's search
// found it; it is used only when no before-remove handler ran, since a
// handler's adds may refill the index.
void remove_entry(dd_dictionary *d, dd_entry *e, const IndexPlace *place) {
  TableInfo *info = dd_table::info_of(d);
  lock_dictionary(info);
  // What the unlinking writes, fetched at once rather than miss after miss.
  // A predecessor linked by distance is fetched straight from the entry; one
  // linked by cell number waits for its index group first.
  const uint32_t link = dd_table::predecessor_link(e);
  if (dd_table::is_offset_link(link))
    __builtin_prefetch(&dd_table::entry_at_offset(e, link)->chain_next, 1);
  else if (dd_table::is_cell_link(link))
    __builtin_prefetch(&info->index.groups[link / dd_table::kCells]);
  __builtin_prefetch(e->chain_next, 1);
  __builtin_prefetch(e->list_prev, 1);
  __builtin_prefetch(e->list_next, 1);
  void *object = e->object;
  const size_t entry_bytes = dd_pool::bytes_for_key(strlen(e->key));
  if (d->event_handlers[DD_EVENT_BEFORE_REMOVE_OBJECT] != nullptr) {
    place = nullptr;
    notify(d, DD_EVENT_BEFORE_REMOVE_OBJECT, object);
  }

  // Read again: the handler may have removed the predecessor.
  const uint32_t b = bucket_number(info, e->hash);
  dd_entry **slot = &d->buckets[b];
  const uint32_t predecessor_link = dd_table::predecessor_link(e);
  dd_entry *predecessor = nullptr;
  uint32_t predecessor_cell = dd_table::kCellNotLookedUp;
  if (predecessor_link == dd_table::kPredecessorUnknown) {
    for (dd_entry *c = *slot; c != e; c = c->chain_next) predecessor = c;
  } else if (dd_table::is_offset_link(predecessor_link)) {
    predecessor = dd_table::entry_at_offset(e, predecessor_link);
  } else if (predecessor_link != dd_table::kNoPredecessor) {
    predecessor = dd_table::entry_in_cell(info->index, predecessor_link);
    predecessor_cell = predecessor_link;
  }
  // The entry is its chain's first exactly when it has no predecessor, and
  // its last when it has no successor: the bucket's slot, tail and tail cell
  // are read and written only then (a large table's are seldom in cache).
  dd_entry *successor = e->chain_next;
  if (predecessor == nullptr)
    *slot = successor;
  else
    predecessor->chain_next = successor;
  if (successor != nullptr) {
    dd_table::set_predecessor_link(
        successor, dd_table::link_to(info->index, successor, predecessor, predecessor_cell));
  } else {
    dd_table::tails_of(d)[b] = {
        predecessor, predecessor == nullptr ? dd_table::kNoPredecessor : predecessor_cell};
  }
  if (predecessor == nullptr && successor == nullptr) --d->occupied_buckets;
  --d->entry_count;
  if (place != nullptr)
    dd_table::erase_cell(info->index, place->group, place->cell);
  else
    dd_table::erase(info->index, e);

  if (d->first_entry == e) d->first_entry = e->list_next;
  if (d->last_entry == e) d->last_entry = e->list_prev;
  if (e->list_prev != nullptr) e->list_prev->list_next = e->list_next;
  if (e->list_next != nullptr) e->list_next->list_prev = e->list_prev;

  shrink_index(d);
  dd_pool::give(info->pool, e, entry_bytes);
  // An emptied dictionary keeps no block: its pending slots are settled now.
  if (d->entry_count == 0) dd_pool::settle(info->pool);
  notify(d, DD_EVENT_AFTER_REMOVE_OBJECT, object);
  unlock_dictionary(info);
}

// Starts fetching what an add of the hash reads and writes: the index group
// it is looked for in and its summary, and the last entry of its bucket's chain, which the
// new entry is linked after. Misses on these then overlap instead of coming
// one after another.
DD_HOT void prefetch_for_add(dd_dictionary *d, const TableInfo *info, uint32_t hash) {
  const dd_table::Index &x = info->index;
  const uint32_t home = dd_table::home_of(hash, x.group_count);
  __builtin_prefetch(&x.groups[home], 1);
  __builtin_prefetch(&x.summaries[home], 1);
  if (const dd_entry *tail = dd_table::tails_of(d)[bucket_number(info, hash)].entry)
    __builtin_prefetch(&tail->chain_next, 1);
}

// Allocates a new entry for the key and links it at the end of its bucket's
// chain and of the insertion order, and into the index; null when memory is
// short.
dd_entry *insert_entry(dd_dictionary *d, const NormalisedKey &key, uint32_t hash, void *object) {
  if (!make_room(d)) return nullptr;
  TableInfo *info = dd_table::info_of(d);
  dd_entry *e = dd_pool::take(info->pool, dd_pool::bytes_for_key(key.length));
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

  const uint32_t b = bucket_number(info, hash);
  dd_table::Tail &tail = dd_table::tails_of(d)[b];
  if (tail.entry == nullptr) {
    d->buckets[b] = e;
    ++d->occupied_buckets;
  } else {
    tail.entry->chain_next = e;
  }
  dd_table::set_predecessor_link(e, dd_table::link_to(info->index, e, tail.entry, tail.cell));
  tail.entry = e;
  tail.cell = dd_table::insert(info->index, e);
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
// The library allocates each enumerator as an EnumeratorRecord (dd_table.h):
// the public record and its links on the dictionary's list of live
// enumerators. The list lets a release know which references are
// enumerators' (a caller cannot give those back), and lets disposal detach
// the enumerators it outlives.

EnumeratorRecord *record_of(dd_enumerator *en) { return reinterpret_cast<EnumeratorRecord *>(en); }

// Both under the dictionary's lock.
void list_enumerator(TableInfo *info, EnumeratorRecord *r) {
  r->prev = nullptr;
  r->next = info->enumerators;
  if (r->next != nullptr) r->next->prev = r;
  info->enumerators = r;
  __atomic_store_n(&info->enumerator_count, info->enumerator_count + 1, __ATOMIC_SEQ_CST);
}

void unlist_enumerator(TableInfo *info, EnumeratorRecord *r) {
  if (r->prev != nullptr)
    r->prev->next = r->next;
  else
    info->enumerators = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  __atomic_store_n(&info->enumerator_count, info->enumerator_count - 1, __ATOMIC_SEQ_CST);
}

// The references that enumerators hold on the entry, one per enumerator
// standing on it. Under the dictionary's lock, which keeps enumerators still.
uint32_t enumerator_references(const TableInfo *info, const dd_entry *e) {
  uint32_t held = 0;
  for (const EnumeratorRecord *r = info->enumerators; r != nullptr; r = r->next)
    held += r->pub.current == e;
  return held;
}

// Gives back one of a caller's references, under the dictionary's lock,
// which keeps the enumerators still while theirs are counted. The list is
// walked only when the count is low enough for them to matter.
void release_callers_reference(const TableInfo *info, dd_entry *e) {
  const uint32_t count = retain_count_of(e);
  release_above(e, count > info->enumerator_count + 1 ? 1 : 1 + enumerator_references(info, e));
}

// Removes the entry if it is marked and only the dictionary holds it. Under
// the dictionary's lock. place: as for remove_entry.
void remove_if_released(dd_dictionary *d, dd_entry *e, const IndexPlace *place = nullptr) {
  if (retain_count_of(e) == 1 && is_marked(e) && claim_removal(e)) remove_entry(d, e, place);
}

// Gives back the reference an enumerator held on e.
void release_enumerator_reference(dd_dictionary *d, dd_entry *e) {
  release_above(e, 1);
  remove_if_released(d, e);
}

// ---- Release and removal by key ------------------------------------------
// Neither looks at the disposing flag nor counts as an operation in progress.
// A caller's release gives back one of the caller's references: never the
// dictionary's own, nor one an enumerator holds. Once the key is hashed,
// both find the entry and act on it under the dictionary's lock: a removal
// in another thread changes the index they search, and every count that
// reaches 1 by a release, every mark and every claim of a removal happen
// one at a time, so no thread touches an entry that another freed.

enum class KeyAction { kRelease, kRemove };

int act_on_key(dd_dictionary *d, const char *raw_key, KeyAction action) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  NormalisedKey key;
  uint32_t found_hash = 0;
  const KeyRead read = read_key(d, dd_table::info_of(d), raw_key, &key, &found_hash);
  if (read == KeyRead::kInvalid) return DD_STATUS_INVALID_KEY;
  const uint32_t hash = hash_of(d, read, key, found_hash);
  if (hash == 0) return DD_STATUS_INVALID_HASH;
  TableInfo *info = dd_table::info_of(d);
  // The group's fetch overlaps taking the lock, whose locked instruction
  // waits for the stores of the removal before to reach the cache.
  prefetch_home(info, hash);
  lock_dictionary(info);
  int status = DD_STATUS_KEY_NOT_FOUND;
  IndexPlace place;
  const int cell = dd_table::cell_of(info->index, hash, &place.group);
  if (cell >= 0) {
    place.cell = static_cast<unsigned>(cell);
    dd_entry *e = info->index.groups[place.group].entry[place.cell];
    if (action == KeyAction::kRelease)
      release_callers_reference(info, e);
    else
      mark(e);
    remove_if_released(d, e, &place);
    status = DD_STATUS_OK;
  }
  unlock_dictionary(info);
  return status;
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

// ---- The record ------------------------------------------------------------

// Allocates the record with its own data in one block, and an index for
// capacity entries in another.
dd_dictionary *allocate_dictionary(uint16_t table_size, uint32_t capacity) {
  dd_dictionary *d = static_cast<dd_dictionary *>(calloc(1, dd_table::layout_of(table_size).total));
  if (d == nullptr) return nullptr;
  d->table_size = table_size;
  d->hash_function = dd_SDBM_hash_string;
  TableInfo *info = dd_table::info_of(d);
  info->divisor = dd_bucket::make_divisor(table_size);
  info->hashed_with = d->hash_function;
  info->kind = dd_hash::kind_of(d->hash_function);
  if (!move_index(d, dd_table::groups_for(capacity))) {  // also marks every bucket's tail cell
    free(d);
    return nullptr;
  }
  return d;
}

}  // namespace

extern "C" {

// ---- Creation and setters ------------------------------------------------

dd_dictionary *dd_new_dictionary(void) {
  return allocate_dictionary(kDefaultTableSize, kDefaultTableSize);
}

dd_dictionary *dd_new_dictionary_with_capacity(uint32_t capacity) {
  if (capacity == 0) return dd_new_dictionary();
  const uint32_t table_size = dd_hashtable_size_for_requested_minimum(capacity);
  return allocate_dictionary(
      static_cast<uint16_t>(table_size),
      capacity < dd_table::kLargestIndexAtCreation ? capacity : dd_table::kLargestIndexAtCreation);
}

int dd_set_hash_function_for_dictionary(dd_dictionary *d, dd_hash_function function) {
  if (d == nullptr) return DD_STATUS_INVALID_DICTIONARY;
  if (d->occupied_buckets != 0) return DD_STATUS_DICTIONARY_NOT_EMPTY;
  if (function == nullptr) return DD_STATUS_INVALID_HASH_FUNCTION;
  d->hash_function = function;
  TableInfo *info = dd_table::info_of(d);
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
  TableInfo *info = dd_table::info_of(d);
  NormalisedKey key;
  uint32_t found_hash = 0;
  const KeyRead read = read_key(d, info, raw_key, &key, &found_hash);
  if (read == KeyRead::kInvalid) return DD_STATUS_INVALID_KEY;
  if (read == KeyRead::kHashed) prefetch_for_add(d, info, found_hash);
  if (!enter_counted(d, &d->active_adds)) return DD_STATUS_DICTIONARY_DISPOSING;
  const uint32_t hash = hash_of(d, read, key, found_hash);
  int status = DD_STATUS_OK;
  if (hash == 0) {
    status = DD_STATUS_INVALID_HASH;
  } else if (is_disposing(d)) {
    status = DD_STATUS_DICTIONARY_DISPOSING;
  } else {
    const dd_entry *stored = find_entry(d, hash);
    if (stored == nullptr && d->event_handlers[DD_EVENT_BEFORE_ADD_OBJECT] != nullptr) {
      // The handler may have added this very key: look again after it.
      notify(d, DD_EVENT_BEFORE_ADD_OBJECT, object);
      stored = find_entry(d, hash);
    }
    if (stored == nullptr)
      status = add_new_entry(d, key, hash, object);
    else if (d->object_copy_function != nullptr)
      d->object_copy_function(object, stored->object);
    else
      status = DD_STATUS_KEY_EXISTS;
  }
  leave_counted(&d->active_adds);
  return status;
}

void *dd_object_for_key(dd_dictionary *d, const char *raw_key, bool want_retain) {
  if (d == nullptr) return nullptr;  // a disposal in progress refuses the read below
  NormalisedKey key;
  uint32_t found_hash = 0;
  // The table's facts lie at a fixed place in the record: found once.
  const TableInfo *const info = dd_table::info_of(d);
  const KeyRead key_read = read_key<ScanForm::kBlocks>(d, info, raw_key, &key, &found_hash);
  if (key_read == KeyRead::kInvalid) return nullptr;
  Read read;
  if (!enter_read(d, &read)) return nullptr;
  const uint32_t hash = hash_of(d, key_read, key, found_hash);
  void *object = nullptr;
  // A caller's hash function ran after the announcement: look at the flag
  // again. The library's own ran before it.
  if (hash == 0 || (key_read != KeyRead::kHashed && is_disposing(d))) {
    // refused
  } else if (!want_retain) {
    object = dd_table::find_object(info->index, hash);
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
  // Reads that announced themselves with a compiler barrier alone: after
  // this, each either shows in its line or has seen the flag.
  dd_readers::fence_announcements();
  while (operations_in_progress(d)) sleep_microseconds(kDisposePollMicroseconds);

  notify(d, DD_EVENT_BEFORE_DISPOSE_DICTIONARY, d);
  // Enumerators still live are detached: they refuse every step and reset,
  // and disposing them frees only their own record.
  for (EnumeratorRecord *r = dd_table::info_of(d)->enumerators; r != nullptr; r = r->next) {
    r->pub.dictionary = nullptr;
    r->pub.current = nullptr;
  }
  dd_entry *e = d->first_entry;
  while (e != nullptr) {
    void *object = e->object;
    notify(d, DD_EVENT_BEFORE_REMOVE_OBJECT, object);
    dd_entry *next = e->list_next;
    notify(d, DD_EVENT_AFTER_REMOVE_OBJECT, object);
    e = next;
  }
  dd_pool::release(dd_table::info_of(d)->pool, d->first_entry);
  // The last handler only learns which dictionary went; it gets the pointer
  // value of a record that no longer exists.
  dd_object_event_handler after = d->event_handlers[DD_EVENT_AFTER_DISPOSE_DICTIONARY];
  free(dd_table::info_of(d)->index.allocation);
  free(d);
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
  if (after != nullptr) after(d);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return DD_STATUS_OK;
}

// ---- Reference counts, removal, reverse lookup ---------------------------

int dd_retain_count_for_key(dd_dictionary *d, const char *raw_key) {
  if (d == nullptr) return -1;
  NormalisedKey key;
  uint32_t found_hash = 0;
  const KeyRead key_read = read_key(d, dd_table::info_of(d), raw_key, &key, &found_hash);
  if (key_read == KeyRead::kInvalid) return -1;
  Read read;
  if (!enter_read(d, &read)) return -1;
  const uint32_t hash = hash_of(d, key_read, key, found_hash);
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
  return d->entry_count > static_cast<uint32_t>(kIntMax) ? kIntMax
                                                         : static_cast<int>(d->entry_count);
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
    TableInfo *info = dd_table::info_of(d);
    lock_dictionary(info);
    arrive_at(en, walk_start(en));
    list_enumerator(info, r);
    unlock_dictionary(info);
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
  TableInfo *info = dd_table::info_of(d);
  lock_dictionary(info);
  dd_entry *delivered = en->current;
  if (delivered == nullptr) {
    *key = nullptr;
    *object = nullptr;
  } else {
    // A marked entry may be freed by the release below; hand out a copy of
    // its key that lives in the enumerator until the next call.
    const char *text = delivered->key;
    if (!keep && is_marked(delivered)) {
      const size_t length = strlen(delivered->key);
      memcpy(en->delivered_key, delivered->key, length + 1);
      text = en->delivered_key;
    }
    *key = text;
    *object = delivered->object;
    arrive_at(en, walk_next(en, delivered));
    if (!keep) release_enumerator_reference(d, delivered);
  }
  unlock_dictionary(info);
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
  TableInfo *info = dd_table::info_of(d);
  lock_dictionary(info);
  dd_entry *left = en->current;
  arrive_at(en, walk_start(en));
  if (left != nullptr) release_enumerator_reference(d, left);
  unlock_dictionary(info);
  leave_read(d, read);
  return DD_STATUS_OK;
}

int dd_dispose_enumerator(dd_enumerator *en) {
  if (en == nullptr) return DD_STATUS_INVALID_ENUMERATOR;
  EnumeratorRecord *r = record_of(en);
  if (dd_dictionary *d = en->dictionary) {
    TableInfo *info = dd_table::info_of(d);
    lock_dictionary(info);
    unlist_enumerator(info, r);
    dd_entry *left = en->current;
    en->current = nullptr;
    if (left != nullptr) release_enumerator_reference(d, left);
    unlock_dictionary(info);
  }
  free(r);
  return DD_STATUS_OK;
}

}  // extern "C"
