// The dictionary's own data behind the public record, in the record's
// allocation: the layout of that allocation (one function gives every offset
// and the total) and the table's facts; and the index, in a block of its own, that finds an entry
// from its hash in constant time whatever the bucket count, with its SIMD group search. The bucket
// chains stay as the public record describes them; the index only lets an operation skip walking
// them. Also the check of the index's invariant that the differential tests run after every
// operation. Rules: not thread-safe; lookups read the index from several threads at once, and every
// change (an add, a removal, a fill) runs in one thread at a time: adds overlap no other call and
// removals hold the dictionary's lock. Sizes: a chain predecessor within 2^22 alignment
// units of its successor is linked by distance, others by cell number, of which
// at most 2^23 are numbered (beyond, removals walk the chain). The index is made for the capacity
// asked for, grows as entries come, and moves to a smaller block (the large one goes back to
// malloc) once the dictionary holds a quarter of what it is filled to; it goes back with the
// dictionary's disposal. Internal; not installed; compiled into the dd_data_dictionary module.
#ifndef DD_TABLE_H
#define DD_TABLE_H

#if defined(__SSE2__)
#include <emmintrin.h>
#define DD_GROUP_SEARCH_SSE2 1
#endif
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "dd_bucket_math.h"
#include "dd_entry_pool.h"
#include "dd_hash_core.h"
#include "halvinedd.h"

namespace dd_table {

constexpr size_t kCacheLine = 64;

// ---- Index groups ------------------------------------------------------------
// The index is an array of groups, one cache line each, and beside it an
// array of summaries, 8 bytes for each group. A group holds up to kCells
// cells; a cell holds an entry's hash (never 0: hash 0 marks a free cell, and
// no entry has it), its object and its address. Entries are identified by
// their hash alone, so a lookup that finds the hash in a cell has found the
// entry, and one that only wants the object reads nothing but the group's
// line and its summary.
// A group's summary holds, for each cell, a tag of 8 bits of the cell's hash
// (0 where the cell is free), and the group's passed mask in the bytes left.
// The summaries are an eighth of the groups' size: a search for an absent key
// mostly reads its summary alone, which stays in cache where the groups do
// not, and a search for a present key fetches the group line beside it.
// An entry lives in the first group from its home group (chosen by its hash)
// that had a free cell when it was added; an add that finds a group full
// sets, in that group's passed mask, the bit its hash chooses, and goes on to
// the next group (the last wraps to the first).
//
// Invariant (check_index below tests it): every entry of the insertion-order
// list is in exactly one used cell, with its hash, object and address and,
// in the summary, the tag of its hash; every group from its home group up to
// the one before its own has the entry's passed bit set; no other cell is
// used, and a free cell's hash and tag are 0. So a search may stop at the
// first group whose passed mask lacks the hash's bit: nothing beyond it
// belongs to the hash. An entry's object never changes once it is added (a
// second add of its key copies into it), so the cell's copy stays true.

constexpr uint32_t kCells =
    kCacheLine / (sizeof(uint32_t) + 2 * sizeof(void *));  // 5 on i386, 3 on x86-64

struct alignas(kCacheLine) Group {
  uint32_t hash[kCells];  // 0 where free
  void *object[kCells];
  dd_entry *entry[kCells];
};
static_assert(sizeof(Group) == kCacheLine, "a group fills one cache line");

// Bytes 0 to kCells - 1 are the cells' tags; the bits above are the passed
// mask.
using Summary = uint64_t;
constexpr uint32_t kPassedBits = 64 - 8 * kCells;  // 24 on i386, 40 on x86-64
constexpr size_t kBytesPerGroup = sizeof(Group) + sizeof(Summary);

// Groups are filled to 11/12 of their cells before the index grows: fuller
// than that, absent keys pass more full groups; emptier, the index costs
// more than the blocks of entries save (about 16 bytes per entry at 11/12).
constexpr uint32_t kFillNumerator = 11;
constexpr uint32_t kFillDenominator = 12;
// A growing index gets this many times its groups (as a fraction): small
// steps keep an index of many entries close to its fill. Below
// kDoublingGroups it doubles instead, so that a dictionary filled from its
// small start refills its index a few times rather than dozens.
constexpr uint32_t kGrowthNumerator = 5;
constexpr uint32_t kGrowthDenominator = 4;
constexpr uint32_t kDoublingGroups = 1u << 15;

// The groups an index of group_count groups grows to.
inline uint32_t grown_groups(uint32_t group_count) {
  if (group_count < kDoublingGroups) return 2 * group_count;
  return static_cast<uint32_t>(static_cast<uint64_t>(group_count) * kGrowthNumerator /
                               kGrowthDenominator) +
         1;
}
// An index holding at most 1/kShrinkDivisor of its limit is made smaller, to
// groups that hold twice its entries (one group at least).
constexpr uint32_t kShrinkDivisor = 4;
constexpr uint32_t kHomeMixer = 2654435761u;  // odd: a bijection of the hash
constexpr uint32_t kTagMixer = 2246822519u;   // odd, unrelated to the first

// The tag and the passed bit are two fields of one product: bits 24 to 31,
// and a bit chosen by bits 0 to 23.
inline uint32_t tag_mix_of(uint32_t hash) { return hash * kTagMixer; }

// Bits 24 to 31, with 0 (a free cell's) taken as 1.
inline uint32_t tag_of(uint32_t hash) {
  const uint32_t tag = tag_mix_of(hash) >> 24;
  return tag + (tag == 0);
}

// The number of the hash's passed bit in a summary.
inline uint32_t passed_bit_number(uint32_t hash) {
  const uint32_t low = tag_mix_of(hash) & 0xFFFFFF;
  return 8 * kCells + static_cast<uint32_t>(static_cast<uint64_t>(low) * kPassedBits >> 24);
}

inline Summary passed_bit_of(uint32_t hash) { return Summary{1} << passed_bit_number(hash); }

// Whether the summary has the passed bit numbered bit, read from the one
// byte that holds it (the group search reads the summary into a vector
// register; on i386 a 64-bit test would take it through memory again).
inline bool has_passed_bit(const Summary *s, uint32_t bit) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bit b of a summary is in byte b / 8");
  return (reinterpret_cast<const unsigned char *>(s)[bit / 8] >> (bit % 8) & 1) != 0;
}

inline uint32_t home_of(uint32_t hash, uint32_t group_count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(hash * kHomeMixer) * group_count) >> 32);
}

// The group search: bit i set where cell i has the tag (0 for the free
// cells). The portable form compares byte by byte; with SSE2 (every x86-64,
// and the i386 build, which asks for it) eight bytes are compared at once.
// The choice is made here, once, by DD_GROUP_SEARCH_SSE2; the tests compare
// the two forms.
inline unsigned cells_tagged_portable(const Summary *s, uint32_t tag) {
  unsigned found = 0;
  for (unsigned cell = 0; cell < kCells; ++cell)
    found |= static_cast<unsigned>(((*s >> (8 * cell)) & 0xFF) == tag) << cell;
  return found;
}

#ifdef DD_GROUP_SEARCH_SSE2
inline unsigned cells_tagged_sse2(const Summary *s, uint32_t tag) {
  const __m128i tags = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
  const __m128i same = _mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)));
  return static_cast<unsigned>(_mm_movemask_epi8(same)) & ((1u << kCells) - 1);
}

inline unsigned cells_tagged(const Summary *s, uint32_t tag) { return cells_tagged_sse2(s, tag); }
#else
inline unsigned cells_tagged(const Summary *s, uint32_t tag) {
  return cells_tagged_portable(s, tag);
}
#endif

inline unsigned free_cells(const Summary *s) { return cells_tagged(s, 0); }

inline void set_tag(Summary &s, unsigned cell, uint32_t tag) {
  s = (s & ~(Summary{0xFF} << (8 * cell))) | (Summary{tag} << (8 * cell));
}

// The index: its groups, their summaries and how full they are.
struct Index {
  Group *groups;
  Summary *summaries;  // group_count of them, after the groups
  uint32_t group_count;
  uint32_t live;     // used cells
  uint32_t limit;    // live beyond this makes the next add grow the index
  uint32_t erased;   // erasures since the groups were last filled
  void *allocation;  // the block that holds the groups and summaries (malloc's)
};

// Cells filled before an index grows, per kFillDenominator groups.
constexpr uint32_t kFilledPerDenominator = kCells * kFillNumerator;

// Both below in 32-bit arithmetic, split at the denominator, so that no
// product overflows and no 64-bit division (a libgcc helper on i386) is
// needed.
inline uint32_t limit_for(uint32_t group_count) {
  return group_count / kFillDenominator * kFilledPerDenominator +
         group_count % kFillDenominator * kFilledPerDenominator / kFillDenominator;
}

// The most entries a new dictionary's index is made for; a larger capacity
// asked for is reached by growing.
constexpr uint32_t kLargestIndexAtCreation = 1u << 22;

// Groups for an index that holds count entries without growing (at least
// one).
inline uint32_t groups_for(uint32_t count) {
  const uint32_t rest = count % kFilledPerDenominator;
  const uint32_t groups =
      count / kFilledPerDenominator * kFillDenominator +
      (rest * kFillDenominator + kFilledPerDenominator - 1) / kFilledPerDenominator;
  return groups == 0 ? 1 : groups;
}

inline uint32_t next_group(const Index &x, uint32_t g) {
  return g + 1 == x.group_count ? 0 : g + 1;
}

// When a search finds the number of its hash's passed bit: before the first
// summary comes, so that a search that goes on to the next group does not
// wait for it (a removal's, whose lock orders everything before it); or only
// once the home group has not held the hash, which saves a lookup, whose
// searches mostly end in their home group, the instructions.
enum class PassedBit { kFirst, kWhenNeeded };

// Returns the cell of the hash, with its group's number in *group, or -1.
template <PassedBit when = PassedBit::kFirst>
inline int cell_of(const Index &x, uint32_t hash, uint32_t *group) {
  if (hash == 0) return -1;  // a free cell's
  const uint32_t tag = tag_of(hash);
  const uint32_t first_passed_bit = when == PassedBit::kFirst ? passed_bit_number(hash) : 0;
  uint32_t g = home_of(hash, x.group_count);
  // A present key's group is needed: start fetching it with the summary.
  __builtin_prefetch(&x.groups[g]);
  for (uint32_t steps = x.group_count;;) {
    const Summary *s = &x.summaries[g];
    for (unsigned m = cells_tagged(s, tag); m != 0; m &= m - 1) {
      const int cell = __builtin_ctz(m);
      if (x.groups[g].hash[cell] == hash) {
        *group = g;
        return cell;
      }
    }
    const uint32_t passed_bit =
        when == PassedBit::kFirst ? first_passed_bit : passed_bit_number(hash);
    if (!has_passed_bit(s, passed_bit) || --steps == 0) return -1;
    g = next_group(x, g);
  }
}

// Returns the entry with the hash, or null.
inline dd_entry *find(const Index &x, uint32_t hash) {
  uint32_t g = 0;
  const int cell = cell_of(x, hash, &g);
  return cell < 0 ? nullptr : x.groups[g].entry[cell];
}

// Returns the object of the entry with the hash, or null when there is none;
// reads no entry.
inline void *find_object(const Index &x, uint32_t hash) {
  uint32_t g = 0;
  const int cell = cell_of<PassedBit::kWhenNeeded>(x, hash, &g);
  return cell < 0 ? nullptr : x.groups[g].object[cell];
}

// ---- Chain predecessors --------------------------------------------------------
// A removal unlinks its entry from a singly linked bucket chain and needs the
// entry before it. Each entry keeps a link to its chain predecessor in the
// three bytes of the public record between marked_for_removal and hash
// (padding there, and no field's), so a removal finds its predecessor in
// constant time whatever the chain's length. The link is one of:
// - kNoPredecessor for a chain's first entry;
// - the predecessor's distance from the entry, in units of the entry's
//   alignment, when it lies within kOffsetReach units (kOffsetFlag set): the
//   removal then has the predecessor's address from the entry alone, without
//   waiting for an index group first. Entries never move, so the distance
//   stays true however the index is filled;
// - otherwise the number of the index cell that holds the predecessor (group
//   * kCells + cell), which the removal reads the predecessor's address from.
//   Cells move only when the index is filled afresh, and fill sets these
//   numbers again;
// - kPredecessorUnknown when neither fits (a cell past kLargestCellNumber):
//   the removal then walks the chain.

constexpr uint32_t kNoPredecessor = 0xFFFFFF;
constexpr uint32_t kPredecessorUnknown = 0xFFFFFE;
constexpr uint32_t kOffsetFlag = 0x800000;
constexpr uint32_t kOffsetMask = kOffsetFlag - 1;
constexpr uint32_t kLargestCellNumber = kOffsetMask;
constexpr size_t kOffsetUnit = alignof(dd_entry);
// Distances from -kOffsetReach to kOffsetReach - 1 units are kept, except -1
// and -2, whose encodings are the two markers (no two entries lie so close).
constexpr int32_t kOffsetReach = 1 << 22;
// Where a cell number is not at hand (a Tail's cell, a call's argument): it
// is looked up in the index when a link needs it. Never stored in an entry.
constexpr uint32_t kCellNotLookedUp = 0xFFFFFFFFu;
constexpr size_t kPredecessorAt = offsetof(dd_entry, marked_for_removal) + 1;
static_assert(offsetof(dd_entry, hash) >= kPredecessorAt + 3,
              "three bytes of padding follow marked_for_removal");

inline uint32_t predecessor_link(const dd_entry *e) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(e) + kPredecessorAt;
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16;
}

inline void set_predecessor_link(dd_entry *e, uint32_t link) {
  unsigned char *b = reinterpret_cast<unsigned char *>(e) + kPredecessorAt;
  b[0] = static_cast<unsigned char>(link);
  b[1] = static_cast<unsigned char>(link >> 8);
  b[2] = static_cast<unsigned char>(link >> 16);
}

inline bool is_offset_link(uint32_t link) {
  return (link & kOffsetFlag) != 0 && link < kPredecessorUnknown;
}

// Whether a link is a cell number.
inline bool is_cell_link(uint32_t link) { return link <= kLargestCellNumber; }

// The link from e to predecessor as a distance, or kPredecessorUnknown when
// the distance does not fit.
inline uint32_t offset_link(const dd_entry *e, const dd_entry *predecessor) {
  const intptr_t bytes = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(predecessor) -
                                               reinterpret_cast<uintptr_t>(e));
  const intptr_t units = bytes / static_cast<intptr_t>(kOffsetUnit);
  if (units < -kOffsetReach || units >= kOffsetReach || units == -1 || units == -2)
    return kPredecessorUnknown;
  return kOffsetFlag | (static_cast<uint32_t>(units) & kOffsetMask);
}

// The predecessor an offset link leads to.
inline dd_entry *entry_at_offset(const dd_entry *e, uint32_t link) {
  const int32_t units = static_cast<int32_t>(link << 9) >> 9;  // 23 bits, sign-extended
  return reinterpret_cast<dd_entry *>(
      reinterpret_cast<uintptr_t>(e) +
      static_cast<uintptr_t>(static_cast<intptr_t>(units) * static_cast<intptr_t>(kOffsetUnit)));
}

inline uint32_t cell_number(uint32_t group, unsigned cell) {
  const uint64_t n = static_cast<uint64_t>(group) * kCells + cell;
  return n > kLargestCellNumber ? kPredecessorUnknown : static_cast<uint32_t>(n);
}

// The entry in the numbered cell (a number up to kLargestCellNumber).
inline dd_entry *entry_in_cell(const Index &x, uint32_t number) {
  return x.groups[number / kCells].entry[number % kCells];
}

// The number of the cell that holds e, an entry of the index, or
// kPredecessorUnknown when it has no number.
inline uint32_t cell_number_of(const Index &x, const dd_entry *e);

// The link for e to predecessor (null: e is its chain's first), whose cell
// number is predecessor_cell or kCellNotLookedUp; the index is searched for
// the cell only when the distance does not fit.
inline uint32_t link_to(const Index &x, const dd_entry *e, const dd_entry *predecessor,
                        uint32_t predecessor_cell) {
  if (predecessor == nullptr) return kNoPredecessor;
  const uint32_t offset = offset_link(e, predecessor);
  if (offset != kPredecessorUnknown) return offset;
  return predecessor_cell == kCellNotLookedUp ? cell_number_of(x, predecessor) : predecessor_cell;
}

// Puts an entry that is not in the index into its first group with a free
// cell, and returns the cell's number. The index must have a free cell.
inline uint32_t insert(Index &x, dd_entry *e) {
  for (uint32_t g = home_of(e->hash, x.group_count);; g = next_group(x, g)) {
    Summary &s = x.summaries[g];
    if (const unsigned free = free_cells(&s)) {
      const unsigned cell = static_cast<unsigned>(__builtin_ctz(free));
      set_tag(s, cell, tag_of(e->hash));
      Group &group = x.groups[g];
      group.hash[cell] = e->hash;
      group.object[cell] = e->object;
      group.entry[cell] = e;
      ++x.live;
      return cell_number(g, cell);
    }
    s |= passed_bit_of(e->hash);
  }
}

// Takes the entry in cell of group g (a used cell) out of the index.
inline void erase_cell(Index &x, uint32_t g, unsigned cell) {
  set_tag(x.summaries[g], cell, 0);
  Group &group = x.groups[g];
  group.hash[cell] = 0;
  group.object[cell] = nullptr;
  group.entry[cell] = nullptr;
  --x.live;
  ++x.erased;
}

// Takes an entry out of the index and returns true, or returns false and
// writes nothing when the index does not hold the entry. Passed bits stay
// until the index is rebuilt.
inline bool erase(Index &x, const dd_entry *e) {
  uint32_t g = 0;
  const int cell = cell_of(x, e->hash, &g);
  if (cell < 0 || x.groups[g].entry[cell] != e) return false;
  erase_cell(x, g, static_cast<unsigned>(cell));
  return true;
}

inline uint32_t cell_number_of(const Index &x, const dd_entry *e) {
  uint32_t g = 0;
  const int cell = cell_of(x, e->hash, &g);
  if (cell < 0 || x.groups[g].entry[cell] != e) return kPredecessorUnknown;
  return cell_number(g, static_cast<unsigned>(cell));
}

// Per bucket the last entry of its chain (where an add links; null for an
// empty bucket) and the number of the cell that holds it (kNoPredecessor for
// an empty bucket; kCellNotLookedUp after a removal that had only the
// distance to the new last entry), which a new entry of the bucket takes as
// its predecessor's when the distance does not fit: side by side, so that an
// add or a removal that needs both reads one line.
struct Tail {
  dd_entry *entry;
  uint32_t cell;
};

// The buckets' side of the predecessor numbers, for fill.
struct Chains {
  Tail *tails;  // table_size of them
  uint32_t table_size;
  const dd_bucket::Divisor *divisor;
};

// Puts every entry of the insertion-order list from first into groups,
// which hold zeros (a block from calloc, whose large blocks come as zero
// pages, or one that fill has cleared). With chains, sets every entry's
// predecessor cell number (links by distance stay) and every bucket's tail
// cell afresh: a bucket's chain is the list's entries of that bucket in list
// order, so an entry's predecessor is the last entry of its bucket put in
// before it.
inline void fill_zeroed(Index &x, Group *groups, uint32_t group_count, dd_entry *first,
                        const Chains *chains) {
  // Stored atomically: a removal in another thread reads them before it
  // takes the dictionary's lock, to start fetching its group (a prefetch;
  // every search reads them again under the lock).
  __atomic_store_n(&x.groups, groups, __ATOMIC_RELAXED);
  __atomic_store_n(&x.summaries, reinterpret_cast<Summary *>(groups + group_count),
                   __ATOMIC_RELAXED);
  __atomic_store_n(&x.group_count, group_count, __ATOMIC_RELAXED);
  x.live = 0;
  x.erased = 0;
  x.limit = limit_for(group_count);
  if (chains == nullptr) {
    for (dd_entry *e = first; e != nullptr; e = e->list_next) insert(x, e);
    return;
  }
  for (uint32_t b = 0; b < chains->table_size; ++b) chains->tails[b].cell = kNoPredecessor;
  for (dd_entry *e = first; e != nullptr; e = e->list_next) {
    const uint32_t number = insert(x, e);
    uint32_t &tail = chains->tails[dd_bucket::remainder(*chains->divisor, e->hash)].cell;
    // A distance stays true; a cell number is set afresh.
    if (!is_offset_link(predecessor_link(e))) set_predecessor_link(e, tail);
    tail = number;
  }
}

// Empties groups, then fills them as fill_zeroed does.
inline void fill(Index &x, Group *groups, uint32_t group_count, dd_entry *first,
                 const Chains *chains) {
  memset(groups, 0, static_cast<size_t>(group_count) * kBytesPerGroup);
  fill_zeroed(x, groups, group_count, first, chains);
}

// ---- The table's facts -------------------------------------------------------

// An enumerator as the library allocates it: the public record, then its
// links on its dictionary's list of live enumerators.
struct EnumeratorRecord {
  dd_enumerator pub;  // first, so that a dd_enumerator pointer is the record's
  EnumeratorRecord *prev;
  EnumeratorRecord *next;
};

// A counter alone on its cache line wherever the record lies: a line holds
// 64 bytes, and the counter has padding of 60 bytes on either side.
struct LoneCounter {
  char before[kCacheLine - sizeof(uint16_t)];
  uint16_t count;
  char after[kCacheLine - sizeof(uint16_t)];
};

// A recursive lock (dd_data_dictionary.cpp takes and gives it): owner is
// null when it is free; depth is the owner's alone.
struct RemovalLock {
  uintptr_t owner;
  uint32_t depth;
};

// lock serialises what a removal changes (the chains, the list, the index,
// the pool, the counts) and the list of live enumerators with every
// enumerator's movement; it is recursive, since the handlers a removal calls
// may remove, release and enumerate in their turn.
struct TableInfo {
  RemovalLock lock;
  dd_bucket::Divisor divisor;     // for the bucket number of a hash
  dd_hash_function hashed_with;   // the function that kind was found for
  dd_hash::Kind kind;             // which of the library's hashes it is, if any
  EnumeratorRecord *enumerators;  // the live enumerators of the dictionary, newest first
  uint32_t enumerator_count;      // changed under lock, read atomically
  Index index;
  // The reads in progress of threads without a reader line (or with a full
  // one): off the lines that every lookup reads, so that their writes cost
  // the other readers nothing.
  LoneCounter unlined_reads;
  dd_pool::Pool pool;  // where the entries are
};

// ---- The record's allocation ---------------------------------------------------
// The public record with its table_size bucket slots; per bucket its Tail
// (the last entry of its chain, where an add links, and that entry's cell);
// the table's facts. The index lies in a block of its own (Index::allocation),
// so that it can be made smaller when the dictionary shrinks.

struct Layout {
  size_t tails;  // offset of table_size Tails
  size_t info;   // offset of the TableInfo
  size_t total;  // bytes to allocate
};

using dd_pool::round_up;

// Bytes to allocate beyond an array of groups so that it can start on a
// cache line wherever the block lies.
constexpr size_t kLineSlack = kCacheLine - 1;

inline Layout layout_of(uint32_t table_size) {
  Layout l;
  l.tails = offsetof(dd_dictionary, buckets) + table_size * sizeof(dd_entry *);
  l.info = round_up(l.tails + table_size * sizeof(Tail), alignof(TableInfo));
  l.total = l.info + sizeof(TableInfo);
  return l;
}

// The bytes of an index block of that many groups, and its first group.
inline size_t index_block_bytes(uint32_t group_count) {
  return static_cast<size_t>(group_count) * kBytesPerGroup + kLineSlack;
}

inline Group *groups_in(void *block) {
  return reinterpret_cast<Group *>(round_up(reinterpret_cast<uintptr_t>(block), kCacheLine));
}

inline Tail *tails_of(dd_dictionary *d) {
  return reinterpret_cast<Tail *>(reinterpret_cast<char *>(d) + layout_of(d->table_size).tails);
}

inline TableInfo *info_of(const dd_dictionary *d) {
  return reinterpret_cast<TableInfo *>(reinterpret_cast<uintptr_t>(d) +
                                       layout_of(d->table_size).info);
}

// ---- The invariant ---------------------------------------------------------------

// Returns null when the chains, their tails, occupied_buckets, entry_count
// and the index agree with the insertion-order list and with the index's
// invariant, else what is wrong. Walks everything: for tests.
inline const char *check_index(dd_dictionary *d) {
  const TableInfo *info = info_of(d);
  const Index &x = info->index;
  uint32_t listed = 0;
  for (const dd_entry *e = d->first_entry; e != nullptr; e = e->list_next, ++listed) {
    uint32_t g = home_of(e->hash, x.group_count);
    uint32_t found = 0;
    for (uint32_t steps = 0; steps < x.group_count; ++steps, g = next_group(x, g)) {
      const Group &group = x.groups[g];
      for (unsigned cell = 0; cell < kCells; ++cell)
        if (group.hash[cell] != 0 && group.entry[cell] == e) {
          if (group.hash[cell] != e->hash || group.object[cell] != e->object)
            return "an entry's cell has another hash or object";
          if ((x.summaries[g] >> (8 * cell) & 0xFF) != tag_of(e->hash))
            return "an entry's cell has another tag";
          ++found;
        }
      if (found != 0) break;
      if ((x.summaries[g] & passed_bit_of(e->hash)) == 0)
        return "an entry lies past a group without its passed bit";
    }
    if (found != 1) return "an entry is not in the index exactly once";
  }
  // Cells in use, counted from the summaries alone (the groups of a large
  // index are many times their size): a cell whose tag is 0 is never matched
  // and is the one an add takes, whatever its group holds.
  constexpr Summary kTags = (Summary{1} << (8 * kCells)) - 1;
  constexpr Summary kLowBits = kTags / 0xFF;  // bit 0 of every tag
  uint32_t used = 0;
  for (uint32_t g = 0; g < x.group_count; ++g) {
    Summary tagged = x.summaries[g] & kTags;
    tagged |= tagged >> 4;
    tagged |= tagged >> 2;
    tagged |= tagged >> 1;
    used += static_cast<uint32_t>(((tagged & kLowBits) * 0x0101010101010101u) >> 56);
  }
  if (used != listed || x.live != listed) return "the index holds cells of no listed entry";
  if (d->entry_count != listed) return "entry_count differs from the list";

  const Tail *tails = tails_of(d);
  uint32_t chained = 0, occupied = 0;
  for (uint32_t b = 0; b < d->table_size; ++b) {
    const dd_entry *last = nullptr;
    uint32_t last_cell = kNoPredecessor;
    for (const dd_entry *e = d->buckets[b]; e != nullptr; e = e->chain_next, ++chained) {
      if (e->hash % d->table_size != b) return "an entry is in another bucket's chain";
      const uint32_t link = predecessor_link(e);
      if (link == kNoPredecessor ? last != nullptr
          : is_offset_link(link) ? entry_at_offset(e, link) != last
          : is_cell_link(link)   ? link != last_cell || entry_in_cell(x, link) != last
                                 : false)
        return "an entry's predecessor link does not lead to its chain predecessor";
      if ((link == kPredecessorUnknown && last == nullptr) ||
          ((is_cell_link(link) || link == kPredecessorUnknown) &&
           offset_link(e, last) != kPredecessorUnknown))
        return "an entry that could link its predecessor by distance does not";
      uint32_t g = 0;
      const int cell = cell_of(x, e->hash, &g);
      if (cell < 0) return "a chained entry is not in the index";
      last_cell = cell_number(g, static_cast<unsigned>(cell));
      last = e;
    }
    occupied += last != nullptr;
    if (tails[b].entry != last) return "a bucket's tail is not its chain's last entry";
    if (tails[b].cell != kPredecessorUnknown && tails[b].cell != kCellNotLookedUp &&
        tails[b].cell != last_cell)
      return "a bucket's tail cell is not its chain's last entry's cell";
  }
  if (chained != listed) return "the chains hold other entries than the list";
  if (d->occupied_buckets != occupied) return "occupied_buckets differs from the chains";
  return dd_pool::check_pool(info->pool, d->first_entry);
}

}  // namespace dd_table

#endif  // DD_TABLE_H
