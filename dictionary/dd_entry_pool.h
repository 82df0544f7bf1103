// Where a dictionary's entries live: small blocks of its own, taken from
// malloc as the dictionary grows. Each block holds a few entries of one size
// (a size class: the entry's bytes in units of alignof(dd_entry)), packed at
// their type's alignment behind a head of one unit; the number of slots of
// each class is chosen so that malloc's header and rounding cost at most a
// unit or two per entry. A block whose last entry goes back goes back to
// malloc at once; a block with a free slot is on its class's list of blocks
// with room, and the next entry of its class takes that slot.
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
// blocks of kFewestSlots to kMostSlots slots. A block goes back to malloc as
// soon as it holds no entry, and every block when the dictionary is
// disposed; never while one of its entries lives: entries never move, since
// callers hold their key texts. Taking and giving back are constant time.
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

struct Pool {
  Block *with_room[kSizes];  // by class: the first block with a free slot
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
  const unsigned number = at[entry_bytes - 1];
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
// the pool; null when it needs a block and malloc has none.
inline dd_entry *take(Pool &p, size_t bytes) {
  const size_t units = bytes / kUnit;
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

// Starts fetching the head of the block of e (an entry of that many bytes),
// which give writes, when e knows its slot.
inline void prefetch_block_of(const dd_entry *e, size_t bytes) {
  const unsigned char *at = reinterpret_cast<const unsigned char *>(e);
  const unsigned number = at[bytes - 1];
  if (number != 0) __builtin_prefetch(at - (number - 1) * bytes - kHeadBytes, 1);
}

// Takes back an entry of that many bytes from take; its block goes back to
// malloc once it holds no entry.
inline void give(Pool &p, dd_entry *e, size_t bytes) {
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

// Whether an entry of that many bytes needs a new block (an allocation).
inline bool take_allocates(const Pool &p, size_t bytes) {
  return p.with_room[bytes / kUnit] == nullptr;
}

// Gives back every entry of the insertion-order list from first, and with
// them every block: no entry of the pool may be used after this. The pool
// is then empty and may be taken from again. The lists of blocks with room
// are dropped whole, so a block goes back as its last entry is met, and no
// other block is touched.
inline void release(Pool &p, dd_entry *first) {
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
// in a slot of its class marked taken, found from the entry by block_of, and
// every block on a list of blocks with room has a free slot and a taken one,
// else what is wrong. For tests: it walks everything.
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
  return nullptr;
}

}  // namespace dd_pool

#endif  // DD_ENTRY_POOL_H
