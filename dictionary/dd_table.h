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
#include "dd_hash_core.h"
#include "halvinedd.h"

namespace dd_table {

constexpr size_t kCacheLine = 64;

// ---- Index groups ------------------------------------------------------------
// The index is an array of groups, one cache line each. A group holds up to
// kCells entry pointers and, for each, a tag of 8 bits of the entry's hash
// (never 0: tag 0 marks a free cell); 3 more bits of the hash ride in the low
// bits of the pointer, which malloc's alignment leaves clear. A search thus
// reads an entry only when 11 bits of its hash agree, so that an absent key
// seldom costs a second line.
// An entry lives in the first group from its home group (chosen by its hash)
// that had a free cell when it was added; an add that finds a group full
// sets, in that group's passed mask, the bit its hash chooses, and goes on to
// the next group (the last wraps to the first).
//
// Invariant (check_index below tests it): every entry of the insertion-order
// list is in exactly one used cell, under the tag and pointer bits of its
// hash, and every group from its home group up to the one before its own has
// the entry's passed bit set; no other cell is used. So a search may stop at
// the first group whose passed mask lacks the hash's bit: nothing beyond it
// belongs to the hash.

constexpr uint32_t kTagBytes = 12;
constexpr uint32_t kCells = (kCacheLine - 16) / sizeof(void *);  // 12 on i386, 6 on x86-64
constexpr uint32_t kAllCells = (1u << kCells) - 1;

struct alignas(kCacheLine) Group {
  uint8_t tag[kTagBytes];  // the first kCells are cells' tags, 0 where free; the rest stay 0
  uint32_t passed;         // bits of the hashes whose adds went on past this group
  uintptr_t cell[kCells];  // an entry's address with its pointer bits (below) added
};
static_assert(sizeof(Group) == kCacheLine, "a group fills one cache line");
static_assert(offsetof(Group, passed) == kTagBytes,
              "the tags and the passed mask load as 16 bytes");

// Groups are filled to 7/8 of their cells before the index grows.
constexpr uint32_t kFillNumerator = 7;
constexpr uint32_t kFillDenominator = 8;
// A growing index gets this many times its groups (as a fraction): small
// steps keep an index of many entries close to its fill.
constexpr uint32_t kGrowthNumerator = 5;
constexpr uint32_t kGrowthDenominator = 4;
constexpr uint32_t kHomeMixer = 2654435761u;  // odd: a bijection of the hash
constexpr uint32_t kTagMixer = 2246822519u;   // odd, unrelated to the first

// The tag, the pointer bits (below) and the passed bit are three separate
// fields of one product: bits 24 to 31, 21 to 23 and 16 to 20.
inline uint32_t tag_mix_of(uint32_t hash) { return hash * kTagMixer; }

// Bits 24 to 31, with 0 (a free cell's) taken as 1.
inline uint32_t tag_of(uint32_t hash) {
  const uint32_t tag = tag_mix_of(hash) >> 24;
  return tag + (tag == 0);
}

// The bits of a cell below an entry's address: malloc aligns every block for
// any type, so at least these are clear in the address.
constexpr uintptr_t kPointerBits = 7;
static_assert(alignof(std::max_align_t) > kPointerBits, "malloc leaves the pointer bits clear");

inline uintptr_t pointer_bits_of(uint32_t hash) { return tag_mix_of(hash) >> 21 & kPointerBits; }

inline dd_entry *entry_in(uintptr_t cell) {
  return reinterpret_cast<dd_entry *>(cell & ~kPointerBits);
}

inline uintptr_t cell_for(const dd_entry *e) {
  return reinterpret_cast<uintptr_t>(e) | pointer_bits_of(e->hash);
}

inline uint32_t passed_bit_of(uint32_t hash) { return 1u << (tag_mix_of(hash) >> 16 & 31); }

inline uint32_t home_of(uint32_t hash, uint32_t group_count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(hash * kHomeMixer) * group_count) >> 32);
}

// Bit i set where cell i holds the tag (0 for the free cells).
inline unsigned tag_matches(const Group *g, uint32_t tag) {
  const __m128i head = _mm_load_si128(reinterpret_cast<const __m128i *>(g));
  const unsigned same = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_set1_epi8(static_cast<char>(tag)))));
  return same & kAllCells;
}

inline unsigned free_cells(const Group *g) { return tag_matches(g, 0); }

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

// Returns the entry with the hash, or null.
inline dd_entry *find(const Index &x, uint32_t hash) {
  const uint32_t tag = tag_of(hash);
  const uintptr_t pointer_bits = pointer_bits_of(hash);
  const uint32_t passed_bit = passed_bit_of(hash);
  const Group *group = &x.groups[home_of(hash, x.group_count)];
  // A search goes on to the next group often enough (a third of the misses
  // in a full index) that its line is worth fetching beside the first. After
  // the last group this is the line past the array: a prefetch never faults.
  __builtin_prefetch(group + 1);
  const Group *const end = x.groups + x.group_count;
  for (uint32_t steps = x.group_count;;) {
    for (unsigned m = tag_matches(group, tag); m != 0; m &= m - 1) {
      const uintptr_t cell = group->cell[__builtin_ctz(m)];
      if ((cell & kPointerBits) != pointer_bits) continue;
      dd_entry *e = entry_in(cell);
      if (e->hash == hash) return e;
    }
    if ((group->passed & passed_bit) == 0 || --steps == 0) return nullptr;
    group = group + 1 == end ? x.groups : group + 1;
  }
}

// Puts an entry that is not in the index into its first group with a free
// cell. The index must have one.
inline void insert(Index &x, dd_entry *e) {
  for (uint32_t g = home_of(e->hash, x.group_count);; g = next_group(x, g)) {
    Group *group = &x.groups[g];
    if (const unsigned free = free_cells(group)) {
      const unsigned cell = static_cast<unsigned>(__builtin_ctz(free));
      group->tag[cell] = static_cast<uint8_t>(tag_of(e->hash));
      group->cell[cell] = cell_for(e);
      ++x.live;
      return;
    }
    group->passed |= passed_bit_of(e->hash);
  }
}

// Takes an entry out of the index. Passed bits stay until the index is
// rebuilt.
inline void erase(Index &x, const dd_entry *e) {
  const uint32_t tag = tag_of(e->hash);
  for (uint32_t g = home_of(e->hash, x.group_count);; g = next_group(x, g)) {
    Group *group = &x.groups[g];
    for (unsigned m = tag_matches(group, tag); m != 0; m &= m - 1) {
      const unsigned cell = static_cast<unsigned>(__builtin_ctz(m));
      if (entry_in(group->cell[cell]) == e) {
        group->tag[cell] = 0;
        --x.live;
        ++x.erased;
        return;
      }
    }
  }
}

// Empties groups, then puts every entry of the insertion-order list from
// first into them.
inline void fill(Index &x, Group *groups, uint32_t group_count, dd_entry *first) {
  for (uint32_t g = 0; g < group_count; ++g) {
    memset(groups[g].tag, 0, sizeof groups[g].tag);
    groups[g].passed = 0;
  }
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
        if (group.tag[cell] != 0 && entry_in(group.cell[cell]) == e) {
          if (group.tag[cell] != tag_of(e->hash) || group.cell[cell] != cell_for(e))
            return "an entry's cell has another tag";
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
