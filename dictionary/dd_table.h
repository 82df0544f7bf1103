// The dictionary's own data behind the public record, in the record's single
// allocation: the layout of that allocation (one function gives every offset
// and the total), the table's facts, and the index that finds an entry from
// its hash in constant time whatever the bucket count, with its SIMD group
// search. The bucket chains stay as the public record describes them; the
// index only lets an operation skip walking them. Also the check of the
// index's invariant that the differential tests run after every operation.
// Internal; not installed; compiled into the dd_data_dictionary module.
#ifndef DD_TABLE_H
#define DD_TABLE_H

#include <emmintrin.h>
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
// The index is an array of groups, one cache line each. A group holds up to
// kCells cells; a cell holds an entry's hash (never 0: hash 0 marks a free
// cell, and no entry has it), its object and its address. Entries are
// identified by their hash alone, so a lookup that finds the hash in a cell
// has found the entry, and one that only wants the object reads no line but
// the group's.
// An entry lives in the first group from its home group (chosen by its hash)
// that had a free cell when it was added; an add that finds a group full
// sets, in that group's passed mask, the bit its hash chooses, and goes on to
// the next group (the last wraps to the first).
//
// Invariant (check_index below tests it): every entry of the insertion-order
// list is in exactly one used cell, with its hash, object and address, and
// every group from its home group up to the one before its own has the
// entry's passed bit set; no other cell is used. So a search may stop at the
// first group whose passed mask lacks the hash's bit: nothing beyond it
// belongs to the hash. An entry's object never changes once it is added (a
// second add of its key copies into it), so the cell's copy stays true.

constexpr uint32_t kCells =
    (kCacheLine - sizeof(uint32_t)) / (sizeof(uint32_t) + 2 * sizeof(void *));  // 5; 3 on x86-64
static_assert(kCells <= 5, "the search looks at four hashes at once and one more");

struct alignas(kCacheLine) Group {
  uint32_t hash[kCells];  // 0 where free
  uint32_t passed;        // bits of the hashes whose adds went on past this group
  void *object[kCells];
  dd_entry *entry[kCells];
};
static_assert(sizeof(Group) == kCacheLine, "a group fills one cache line");

// Groups are filled to 7/8 of their cells before the index grows.
constexpr uint32_t kFillNumerator = 7;
constexpr uint32_t kFillDenominator = 8;
// A growing index gets this many times its groups (as a fraction): small
// steps keep an index of many entries close to its fill.
constexpr uint32_t kGrowthNumerator = 5;
constexpr uint32_t kGrowthDenominator = 4;
constexpr uint32_t kHomeMixer = 2654435761u;    // odd: a bijection of the hash
constexpr uint32_t kPassedMixer = 2246822519u;  // odd, unrelated to the first

inline uint32_t passed_bit_of(uint32_t hash) { return 1u << (hash * kPassedMixer >> 27); }

inline uint32_t home_of(uint32_t hash, uint32_t group_count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(hash * kHomeMixer) * group_count) >> 32);
}

// Bit i set where cell i holds the hash (0 for the free cells). The first
// 16 bytes of a group are its first four hashes, or on x86-64 its three and
// the passed mask, which the mask leaves out.
inline unsigned cells_with(const Group *g, uint32_t hash) {
  const __m128i head = _mm_load_si128(reinterpret_cast<const __m128i *>(g));
  const __m128i same = _mm_cmpeq_epi32(head, _mm_set1_epi32(static_cast<int>(hash)));
  unsigned cells = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(same)));
  if (kCells < 4) return cells & ((1u << kCells) - 1);
  if (kCells == 5) cells |= static_cast<unsigned>(g->hash[kCells - 1] == hash) << (kCells - 1);
  return cells;
}

inline unsigned free_cells(const Group *g) { return cells_with(g, 0); }

// The index: its groups and how full they are.
struct Index {
  Group *groups;
  uint32_t group_count;
  uint32_t live;     // used cells
  uint32_t limit;    // live beyond this makes the next add grow the index
  uint32_t erased;   // erasures since the groups were last filled
  void *allocation;  // the block that holds groups; null for the record's own
};

inline uint32_t limit_for(uint32_t group_count) {
  return static_cast<uint32_t>(static_cast<uint64_t>(group_count) * kCells * kFillNumerator /
                               kFillDenominator);
}

// The most entries a new dictionary's index is made for; a larger capacity
// asked for is reached by growing.
constexpr uint32_t kLargestIndexAtCreation = 1u << 22;

// Groups for an index that holds count entries without growing.
inline uint32_t groups_for(uint32_t count) {
  const uint64_t per_group = static_cast<uint64_t>(kCells) * kFillNumerator;  // times 1/8
  const uint64_t groups =
      (static_cast<uint64_t>(count) * kFillDenominator + per_group - 1) / per_group;
  return groups == 0 ? 1 : static_cast<uint32_t>(groups);
}

inline uint32_t next_group(const Index &x, uint32_t g) {
  return g + 1 == x.group_count ? 0 : g + 1;
}

// Returns the cell of the hash, with its group in *group, or -1.
inline int cell_of(const Index &x, uint32_t hash, const Group **group_found) {
  if (hash == 0) return -1;  // a free cell's
  const uint32_t passed_bit = passed_bit_of(hash);
  const Group *group = &x.groups[home_of(hash, x.group_count)];
  const Group *const end = x.groups + x.group_count;
  for (uint32_t steps = x.group_count;;) {
    if (const unsigned cells = cells_with(group, hash)) {
      *group_found = group;
      return __builtin_ctz(cells);
    }
    if ((group->passed & passed_bit) == 0 || --steps == 0) return -1;
    group = group + 1 == end ? x.groups : group + 1;
  }
}

// Returns the entry with the hash, or null.
inline dd_entry *find(const Index &x, uint32_t hash) {
  const Group *group = nullptr;
  const int cell = cell_of(x, hash, &group);
  return cell < 0 ? nullptr : group->entry[cell];
}

// Returns the object of the entry with the hash, or null when there is none;
// reads no entry.
inline void *find_object(const Index &x, uint32_t hash) {
  const Group *group = nullptr;
  const int cell = cell_of(x, hash, &group);
  return cell < 0 ? nullptr : group->object[cell];
}

// Puts an entry that is not in the index into its first group with a free
// cell. The index must have one.
inline void insert(Index &x, dd_entry *e) {
  for (uint32_t g = home_of(e->hash, x.group_count);; g = next_group(x, g)) {
    Group *group = &x.groups[g];
    if (const unsigned free = free_cells(group)) {
      const unsigned cell = static_cast<unsigned>(__builtin_ctz(free));
      group->hash[cell] = e->hash;
      group->object[cell] = e->object;
      group->entry[cell] = e;
      ++x.live;
      return;
    }
    group->passed |= passed_bit_of(e->hash);
  }
}

// Takes an entry out of the index. Passed bits stay until the index is
// rebuilt.
inline void erase(Index &x, const dd_entry *e) {
  const Group *found = nullptr;
  const int cell = cell_of(x, e->hash, &found);
  Group *group = const_cast<Group *>(found);
  group->hash[cell] = 0;
  group->object[cell] = nullptr;
  group->entry[cell] = nullptr;
  --x.live;
  ++x.erased;
}

// Empties groups, then puts every entry of the insertion-order list from
// first into them.
inline void fill(Index &x, Group *groups, uint32_t group_count, dd_entry *first) {
  memset(groups, 0, static_cast<size_t>(group_count) * sizeof(Group));
  x.groups = groups;
  x.group_count = group_count;
  x.live = 0;
  x.erased = 0;
  x.limit = limit_for(group_count);
  for (dd_entry *e = first; e != nullptr; e = e->list_next) insert(x, e);
}

// ---- The table's facts -------------------------------------------------------

// An enumerator as the library allocates it: the public record, then its
// links on its dictionary's list of live enumerators.
struct EnumeratorRecord {
  dd_enumerator pub;  // first, so that a dd_enumerator pointer is the record's
  EnumeratorRecord *prev;
  EnumeratorRecord *next;
};

struct TableInfo {
  dd_bucket::Divisor divisor;     // for the bucket number of a hash
  dd_hash_function hashed_with;   // the function that kind was found for
  dd_hash::Kind kind;             // which of the library's hashes it is, if any
  EnumeratorRecord *enumerators;  // the live enumerators of the dictionary, newest first
  uint32_t enumerator_count;
  Index index;
  dd_pool::Pool pool;  // where the entries are
};

// ---- The single allocation -----------------------------------------------------
// The public record with its table_size bucket slots; per bucket the last
// entry of its chain (where an add links); the table's facts; the index
// groups it starts with, on a cache line of their own.

struct Layout {
  size_t tails;   // offset of table_size entry pointers
  size_t info;    // offset of the TableInfo
  size_t groups;  // offset from which the first group's line is sought
  size_t total;   // bytes to allocate, with the slack to align the groups
};

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Bytes to allocate beyond an array of groups so that it can start on a
// cache line wherever the block lies.
constexpr size_t kLineSlack = kCacheLine - 1;

inline Layout layout_of(uint32_t table_size, uint32_t group_count) {
  Layout l;
  l.tails = offsetof(dd_dictionary, buckets) + table_size * sizeof(dd_entry *);
  l.info = round_up(l.tails + table_size * sizeof(dd_entry *), alignof(TableInfo));
  l.groups = l.info + sizeof(TableInfo);
  l.total = l.groups + kLineSlack + static_cast<size_t>(group_count) * sizeof(Group);
  return l;
}

inline dd_entry **tails_of(dd_dictionary *d) {
  return reinterpret_cast<dd_entry **>(reinterpret_cast<char *>(d) +
                                       layout_of(d->table_size, 0).tails);
}

inline TableInfo *info_of(const dd_dictionary *d) {
  return reinterpret_cast<TableInfo *>(reinterpret_cast<uintptr_t>(d) +
                                       layout_of(d->table_size, 0).info);
}

// The record's own groups, the first cache line from Layout::groups on.
inline Group *embedded_groups(dd_dictionary *d) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(d) + layout_of(d->table_size, 0).groups;
  return reinterpret_cast<Group *>(round_up(at, kCacheLine));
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
          ++found;
        }
      if (found != 0) break;
      if ((group.passed & passed_bit_of(e->hash)) == 0)
        return "an entry lies past a group without its passed bit";
    }
    if (found != 1) return "an entry is not in the index exactly once";
  }
  uint32_t used = 0;
  for (uint32_t g = 0; g < x.group_count; ++g)
    used += kCells - static_cast<uint32_t>(__builtin_popcount(free_cells(&x.groups[g])));
  if (used != listed || x.live != listed) return "the index holds cells of no listed entry";
  if (d->entry_count != listed) return "entry_count differs from the list";

  dd_entry **tails = tails_of(d);
  uint32_t chained = 0, occupied = 0;
  for (uint32_t b = 0; b < d->table_size; ++b) {
    const dd_entry *last = nullptr;
    for (const dd_entry *e = d->buckets[b]; e != nullptr; e = e->chain_next, ++chained) {
      if (e->hash % d->table_size != b) return "an entry is in another bucket's chain";
      last = e;
    }
    occupied += last != nullptr;
    if (tails[b] != last) return "a bucket's tail is not its chain's last entry";
  }
  if (chained != listed) return "the chains hold other entries than the list";
  if (d->occupied_buckets != occupied) return "occupied_buckets differs from the chains";
  return nullptr;
}

}  // namespace dd_table

#endif  // DD_TABLE_H
