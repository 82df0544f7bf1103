// Where a dictionary's entries live: small blocks of its own, taken from
// malloc as the dictionary grows. Each block holds a few entries of one size
// (a size class: the entry's bytes in units of alignof(dd_entry)), packed at
// their type's alignment behind a head of one unit; the number of slots of
// each class is chosen so that malloc's header and rounding cost at most a
// unit or two per entry. A block with a free slot is on its class's list of
// blocks with room, and the next entry of its class takes that slot.
// An entry given back first waits among the pool's pending slots, untouched
// but for its last byte, and the next entry of its size takes it from there;
// its block is told (and goes back to malloc if that was its last entry)
// once kPendingSlots wait, all of them at once, so that the misses on their
// block heads overlap instead of each removal waiting for its own. An
// emptied dictionary settles them at once (dd_data_dictionary.cpp).
// An entry finds its block without a search: the last byte of every slot is
// the slot's number plus one, except in a live entry whose key's terminator
// falls there (then it is 0), and the byte before slot 0 is the head's mark,
// which no slot's last byte holds. So an entry with padding after its
// terminator knows its slot, and one without steps back slot by slot to the
// first that does, or to the mark: at most one step per slot of its block.
// Small blocks are what lets memory go back after removals in random order:
// a block of k slots is kept while any of its k entries lives, so after
// removing all but one entry in a hundred about 1 - 0.99^k of the blocks
// stay (9.6% for 10 slots).
// Under AddressSanitizer the bytes that hold no entry are poisoned, so that
// a read past an entry or of a removed one is still reported; the pool
// itself reads the slot numbers and links there unchecked.
// Rules: not thread-safe; the dictionary takes and gives entries only in an
// add (which overlaps no other call) or under its removal lock. Sizes: an
// entry of a key of 1 to 128 characters, rounded up to alignof(dd_entry);
// blocks of kFewestSlots to kMostSlots slots. A block goes back to malloc
// when the pending slots are settled after its last entry went, so at most
// kPendingSlots blocks are kept without a live entry; every block goes back
// when the dictionary is disposed; none while one of its entries lives:
// entries never move, since callers hold their key texts. Taking and giving
// back are constant time (a settling of kPendingSlots entries each
// kPendingSlots removals).
// Internal; not installed; compiled into the dd_data_dictionary module.
#ifndef DD_ENTRY_POOL_H
#define DD_ENTRY_POOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "halvinedd.h"

#if defined(__SANITIZE_ADDRESS__)
#define DD_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DD_POOL_POISONS 1
#endif
#endif
#ifdef DD_POOL_POISONS
#include <sanitizer/asan_interface.h>
// The slot numbers and the links are read and written in poisoned room.
#define DD_POOL_UNCHECKED __attribute__((no_sanitize_address))
#else
#define DD_POOL_UNCHECKED
#endif

namespace dd_pool {

// Entries are rounded up to their type's alignment; under AddressSanitizer
// to its granule of 8 bytes at least, so that a slot's poisoning is exact
// (a granule that a live entry shares cannot be poisoned).
#ifdef DD_POOL_POISONS
constexpr size_t kUnit = alignof(dd_entry) > 8 ? alignof(dd_entry) : 8;
#else
constexpr size_t kUnit = alignof(dd_entry);
#endif
constexpr size_t kLargestEntry = offsetof(dd_entry, key) + DD_MAXIMUM_KEY_LENGTH + 1;
constexpr size_t kSizes = (kLargestEntry + kUnit - 1) / kUnit + 1;  // classes by size / kUnit

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The bytes an entry of a key of that many characters takes.
inline size_t bytes_for_key(size_t key_length) {
  return round_up(offsetof(dd_entry, key) + key_length + 1, kUnit);
}

// ---- Block shapes ----------------------------------------------------------------
// malloc (glibc) puts a header of one size_t before each block and rounds
// the whole up to its alignment. A class's slot count, from kFewestSlots to
// kMostSlots, is the one that wastes the fewest bytes per entry on that
// header and rounding (the fewest slots among equals): more slots would keep
// more blocks after a random shrink, fewer would cost more per entry.

constexpr size_t kMallocHeader = sizeof(size_t);
constexpr size_t kMallocAlignment = alignof(std::max_align_t);
constexpr uint32_t kFewestSlots = 6;
constexpr uint32_t kMostSlots = 10;
constexpr size_t kHeadBytes = kUnit;
constexpr uint8_t kHeadMark = 0xFF;  // above every slot number plus one
static_assert(kMostSlots < kHeadMark, "a slot's number plus one is never the head's mark");

// The head of every block, kHeadBytes long; its last byte is the mark.
struct alignas(kUnit) Block {
  uint16_t free;  // bit i set: slot i holds no entry
  uint8_t units;  // the block's class: entry bytes / kUnit
  uint8_t rest[kHeadBytes - 3];
};
static_assert(sizeof(Block) == kHeadBytes, "the head is one unit");
static_assert(kMostSlots <= 16, "a slot's bit fits the free mask");

constexpr size_t block_bytes(uint32_t slots, size_t entry_bytes) {
  return kHeadBytes + slots * entry_bytes;
}

// What malloc holds for a block of that many bytes.
constexpr size_t chunk_bytes(size_t bytes) {
  return round_up(bytes + kMallocHeader, kMallocAlignment);
}

constexpr uint32_t slots_for(size_t units) {
  const size_t entry_bytes = units * kUnit;
  uint32_t best = kFewestSlots;
  for (uint32_t slots = kFewestSlots + 1; slots <= kMostSlots; ++slots) {
    // waste(slots) / slots < waste(best) / best, in whole numbers
    const size_t waste = chunk_bytes(block_bytes(slots, entry_bytes)) - slots * entry_bytes;
    const size_t best_waste = chunk_bytes(block_bytes(best, entry_bytes)) - best * entry_bytes;
    if (waste * best < best_waste * slots) best = slots;
  }
  return best;
}

struct SlotCounts {
  uint8_t of[kSizes];
};

constexpr SlotCounts make_slot_counts() {
  SlotCounts s{};
  for (size_t units = 0; units < kSizes; ++units)
    s.of[units] = static_cast<uint8_t>(slots_for(units));
  return s;
}

constexpr SlotCounts kSlotCounts = make_slot_counts();

// The links of a block with room on its class's list, kept in its lowest
// free slot (which no entry uses).
struct Links {
  Block *prev;
  Block *next;
};
static_assert(sizeof(Links) + 1 <= offsetof(dd_entry, key) + 2,
              "links and a slot number fit a slot");

// Entries given back whose blocks have not been told yet (see the top of
// this file). A pending slot is still marked taken in its block, and its
// last byte holds its number plus one.
constexpr uint32_t kPendingSlots = 16;

struct Pool {
  Block *with_room[kSizes];  // by class: the first block with a free slot
  unsigned char *pending[kPendingSlots];
  uint8_t pending_units[kPendingSlots];  // each pending slot's class
  uint32_t pending_count;
};

// ---- Poisoning -------------------------------------------------------------------

inline void poison(const void *at, size_t bytes) {
#ifdef DD_POOL_POISONS
  ASAN_POISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

inline void unpoison(const void *at, size_t bytes) {
#ifdef DD_POOL_POISONS
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

// ---- Slots -----------------------------------------------------------------------

inline unsigned char *mark_of(Block *b) {
  return reinterpret_cast<unsigned char *>(b) + kHeadBytes - 1;
}

inline uint16_t all_free(uint32_t slots) { return static_cast<uint16_t>((1u << slots) - 1); }

inline unsigned char *slot_at(Block *b, unsigned slot, size_t entry_bytes) {
  return reinterpret_cast<unsigned char *>(b) + kHeadBytes + slot * entry_bytes;
}

// A byte that may lie in a free slot.
DD_POOL_UNCHECKED inline unsigned byte_at(const unsigned char *at) { return *at; }

// The block that holds e, an entry of that many bytes (see the top of this
// file for the bytes it reads).
inline Block *block_of(const dd_entry *e, size_t entry_bytes) {
  unsigned char *at = reinterpret_cast<unsigned char *>(const_cast<dd_entry *>(e));
  const unsigned number = byte_at(at + entry_bytes - 1);  // a pending slot is poisoned
  if (number != 0) return reinterpret_cast<Block *>(at - (number - 1) * entry_bytes - kHeadBytes);
  for (;;) {
    const unsigned before = byte_at(at - 1);  // the slot before's last byte, or the mark
    if (before == kHeadMark) return reinterpret_cast<Block *>(at - kHeadBytes);
    at -= entry_bytes;
    if (before != 0) return reinterpret_cast<Block *>(at - (before - 1) * entry_bytes - kHeadBytes);
  }
}

inline unsigned slot_of(Block *b, const dd_entry *e, size_t entry_bytes) {
  return static_cast<unsigned>((reinterpret_cast<const unsigned char *>(e) - slot_at(b, 0, 0)) /
                               entry_bytes);
}

// Makes a slot free: poisoned, its last byte its number.
DD_POOL_UNCHECKED inline void free_slot(unsigned char *at, unsigned slot, size_t entry_bytes) {
  at[entry_bytes - 1] = static_cast<unsigned char>(slot + 1);
  poison(at, entry_bytes);
}

// ---- The lists of blocks with room -------------------------------------------------

inline unsigned char *lowest_free_slot(Block *b) {
  return slot_at(b, static_cast<unsigned>(__builtin_ctz(b->free)), b->units * kUnit);
}

// Plain loads and stores, not memcpy: a call to it would be checked.
DD_POOL_UNCHECKED inline Links links_of(Block *b) {
  return *reinterpret_cast<const Links *>(lowest_free_slot(b));
}

DD_POOL_UNCHECKED inline void put_links(Block *b, const Links &l) {
  *reinterpret_cast<Links *>(lowest_free_slot(b)) = l;
}

inline void set_prev(Block *b, Block *prev) { put_links(b, {prev, links_of(b).next}); }
inline void set_next(Block *b, Block *next) { put_links(b, {links_of(b).prev, next}); }

inline void list_with_room(Pool &p, Block *b) {
  Block *&head = p.with_room[b->units];
  put_links(b, {nullptr, head});
  if (head != nullptr) set_prev(head, b);
  head = b;
}

// Takes b off its list; l are its links.
inline void unlist_with_room(Pool &p, Block *b, const Links &l) {
  if (l.prev != nullptr)
    set_next(l.prev, l.next);
  else
    p.with_room[b->units] = l.next;
  if (l.next != nullptr) set_prev(l.next, l.prev);
}

// ---- Taking and giving back --------------------------------------------------------

// Returns room for an entry of that many bytes (from bytes_for_key), owned by
// the pool; null when it needs a block and malloc has none. A pending slot
// of the size is taken first, the latest given back (the likeliest in cache).
inline dd_entry *take(Pool &p, size_t bytes) {
  const size_t units = bytes / kUnit;
  for (uint32_t i = p.pending_count; i-- != 0;) {
    if (p.pending_units[i] != units) continue;
    unsigned char *at = p.pending[i];
    const uint32_t last = --p.pending_count;
    p.pending[i] = p.pending[last];
    p.pending_units[i] = p.pending_units[last];
    unpoison(at, bytes);
    return reinterpret_cast<dd_entry *>(at);
  }
  Block *b = p.with_room[units];
  if (b == nullptr) {
    const uint32_t slots = kSlotCounts.of[units];
    b = static_cast<Block *>(malloc(block_bytes(slots, bytes)));
    if (b == nullptr) return nullptr;
    b->free = all_free(slots);
    b->units = static_cast<uint8_t>(units);
    *mark_of(b) = kHeadMark;
    for (unsigned slot = 0; slot < slots; ++slot) free_slot(slot_at(b, slot, bytes), slot, bytes);
    list_with_room(p, b);
  }
  unsigned char *at = lowest_free_slot(b);
  const Links l = links_of(b);
  b->free = static_cast<uint16_t>(b->free & (b->free - 1));
  if (b->free == 0)
    unlist_with_room(p, b, l);
  else
    put_links(b, l);  // into the next free slot: the neighbours name the block, not the slot
  unpoison(at, bytes);
  return reinterpret_cast<dd_entry *>(at);
}

// Tells e's block that e, an entry of that many bytes, is gone; the block
// goes back to malloc if e was its last.
inline void give_to_block(Pool &p, dd_entry *e, size_t bytes) {
  Block *b = block_of(e, bytes);
  const unsigned slot = slot_of(b, e, bytes);
  const uint16_t was_free = b->free;
  unsigned char *at = reinterpret_cast<unsigned char *>(e);
  if (static_cast<uint16_t>(was_free | 1u << slot) == all_free(kSlotCounts.of[b->units])) {
    if (was_free != 0) unlist_with_room(p, b, links_of(b));
    unpoison(b, block_bytes(kSlotCounts.of[b->units], bytes));
    free(b);
    return;
  }
  free_slot(at, slot, bytes);
  if (was_free == 0) {
    b->free = static_cast<uint16_t>(1u << slot);
    list_with_room(p, b);
  } else if (slot < static_cast<unsigned>(__builtin_ctz(was_free))) {
    const Links l = links_of(b);  // from the lowest free slot, which this one now is
    b->free = static_cast<uint16_t>(was_free | 1u << slot);
    put_links(b, l);
  } else {
    b->free = static_cast<uint16_t>(was_free | 1u << slot);
  }
}

// Tells the blocks of every pending slot, whose heads are fetched first, all
// at once; blocks left without an entry go back to malloc.
inline void settle(Pool &p) {
  const uint32_t n = p.pending_count;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t bytes = p.pending_units[i] * kUnit;
    const unsigned char *at = p.pending[i];
    __builtin_prefetch(at - (byte_at(at + bytes - 1) - 1) * bytes - kHeadBytes, 1);
  }
  for (uint32_t i = 0; i < n; ++i)
    give_to_block(p, reinterpret_cast<dd_entry *>(p.pending[i]), p.pending_units[i] * kUnit);
  p.pending_count = 0;
}

// Takes back an entry of that many bytes from take, into the pending slots
// (settled once they are full). The slot's last byte gets its number, found
// from the entry's own bytes or its neighbour's: the block head is not read.
DD_POOL_UNCHECKED inline void give(Pool &p, dd_entry *e, size_t bytes) {
  unsigned char *at = reinterpret_cast<unsigned char *>(e);
  if (at[bytes - 1] == 0)
    at[bytes - 1] = static_cast<unsigned char>(slot_of(block_of(e, bytes), e, bytes) + 1);
  poison(at, bytes);
  p.pending[p.pending_count] = at;
  p.pending_units[p.pending_count] = static_cast<uint8_t>(bytes / kUnit);
  if (++p.pending_count == kPendingSlots) settle(p);
}

// Whether an entry of that many bytes needs a new block (an allocation).
inline bool take_allocates(const Pool &p, size_t bytes) {
  for (uint32_t i = 0; i < p.pending_count; ++i)
    if (p.pending_units[i] == bytes / kUnit) return false;
  return p.with_room[bytes / kUnit] == nullptr;
}

// Gives back every entry of the insertion-order list from first, and with
// them every block: no entry of the pool may be used after this. The pool
// is then empty and may be taken from again. The pending slots are settled
// first; the lists of blocks with room are then dropped whole, so a block
// goes back as its last entry is met, and no other block is touched.
inline void release(Pool &p, dd_entry *first) {
  settle(p);
  while (first != nullptr) {
    dd_entry *next = first->list_next;
    const size_t bytes = bytes_for_key(strlen(first->key));
    Block *b = block_of(first, bytes);
    b->free = static_cast<uint16_t>(b->free | 1u << slot_of(b, first, bytes));
    const uint32_t slots = kSlotCounts.of[b->units];
    if (b->free == all_free(slots)) {
      unpoison(b, block_bytes(slots, bytes));
      free(b);
    }
    first = next;
  }
  p = Pool{};
}

// ---- The invariant ---------------------------------------------------------------

// Returns null when every entry of the insertion-order list from first lies
// in a slot of its class marked taken, found from the entry by block_of,
// every block on a list of blocks with room has a free slot and a taken one,
// and every pending slot holds its number and is marked taken in a block of
// its class, else what is wrong. For tests: it walks everything.
inline const char *check_pool(const Pool &p, const dd_entry *first) {
  for (const dd_entry *e = first; e != nullptr; e = e->list_next) {
    const size_t bytes = bytes_for_key(strlen(e->key));
    Block *b = block_of(e, bytes);
    if (*mark_of(b) != kHeadMark) return "an entry's way back leads to no block head";
    if (b->units * kUnit != bytes) return "an entry lies in a block of another size";
    const unsigned slot = slot_of(b, e, bytes);
    if (slot >= kSlotCounts.of[b->units] ||
        slot_at(b, slot, bytes) != reinterpret_cast<const unsigned char *>(e))
      return "an entry lies outside its block's slots";
    if ((b->free >> slot & 1) != 0) return "a live entry's slot is marked free";
  }
  for (size_t units = 0; units < kSizes; ++units) {
    const Block *prev = nullptr;
    for (Block *b = p.with_room[units]; b != nullptr; b = links_of(b).next) {
      if (b->units != units) return "a block is on another size's list";
      if (b->free == 0 || b->free == all_free(kSlotCounts.of[units]))
        return "a listed block is full or empty";
      if (links_of(b).prev != prev) return "a listed block's links do not lead back";
      prev = b;
    }
  }
  if (p.pending_count >= kPendingSlots) return "more pending slots than the pool holds";
  for (uint32_t i = 0; i < p.pending_count; ++i) {
    const size_t bytes = p.pending_units[i] * kUnit;
    const unsigned char *at = p.pending[i];
    const unsigned number = byte_at(at + bytes - 1);
    if (number == 0 || number > kMostSlots) return "a pending slot does not hold its number";
    Block *b = reinterpret_cast<Block *>(const_cast<unsigned char *>(at) - (number - 1) * bytes -
                                         kHeadBytes);
    if (*mark_of(b) != kHeadMark) return "a pending slot's number leads to no block head";
    if (b->units != p.pending_units[i]) return "a pending slot lies in a block of another size";
    if (number > kSlotCounts.of[b->units]) return "a pending slot lies outside its block";
    if ((b->free >> (number - 1) & 1) != 0) return "a pending slot is marked free in its block";
  }
  return nullptr;
}

}  // namespace dd_pool

#endif  // DD_ENTRY_POOL_H
