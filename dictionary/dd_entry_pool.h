// Where a dictionary's entries live: blocks of its own, taken from malloc as
// the dictionary grows. Entries are packed at their type's alignment, with
// none of malloc's per-block header and rounding. Each block holds entries of
// one size (a size class: the entry's bytes in units of alignof(dd_entry));
// an entry given back is kept on its block's free list and taken again by the
// next entry of its class, and a block whose last entry is given back goes
// back to malloc at once. Under AddressSanitizer the bytes that hold no
// entry are poisoned, so that a read past an entry or of a removed one is
// still reported.
// Rules: not thread-safe; the dictionary takes and gives entries only in an
// add (which overlaps no other call) or under its removal lock. Sizes: an
// entry of a key of 1 to 128 characters, rounded up to alignof(dd_entry);
// blocks of 1 KiB to 64 KiB. A block goes back to malloc as soon as it holds
// no entry, and every block when the dictionary is disposed; never while one
// of its entries lives: entries never move, since callers hold their key
// texts.
// Internal; not installed; compiled into the dd_data_dictionary module.
#ifndef DD_ENTRY_POOL_H
#define DD_ENTRY_POOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
#endif

namespace dd_pool {

constexpr size_t kUnit = alignof(dd_entry);
constexpr size_t kLargestEntry = offsetof(dd_entry, key) + DD_MAXIMUM_KEY_LENGTH + 1;
constexpr size_t kSizes = (kLargestEntry + kUnit - 1) / kUnit + 1;  // free lists by size / kUnit

// A new block of a size class is a quarter of that class's blocks so far,
// within these bounds: a small dictionary holds little room unused (at most
// about a fifth of each class's blocks), and a large one loses at most one
// entry's bytes at each block's end and one partly filled block per size in
// use.
constexpr size_t kSmallestBlockBytes = 1024;
constexpr size_t kLargestBlockBytes = 64 * 1024;
constexpr size_t kBlockGrowthDivisor = 4;
// Blocks the pool lists without an allocation of its own; beyond them the
// list of blocks is a block of malloc's, grown by doubling.
constexpr uint32_t kInlineBlocks = 8;

// An entry's place on its block's free list, written over the entry given back.
struct FreeEntry {
  FreeEntry *next;
};
static_assert(sizeof(FreeEntry) <= offsetof(dd_entry, key), "a free list link fits an entry");

// The head of every block.
struct alignas(kUnit) Block {
  Block *prev_with_room;  // the blocks of its class that have room, both ways
  Block *next_with_room;
  FreeEntry *free;  // entries given back
  char *unused;     // bytes never taken, up to end
  char *end;
  size_t bytes;          // the block's, this head included
  uint32_t live;         // entries taken and not given back
  uint32_t entry_units;  // its size class: entry bytes / kUnit
  bool listed;           // on its class's list of blocks with room
};

struct Pool {
  Block *with_room[kSizes];  // by size class: blocks with room for one more
  Block **blocks;            // every block, in address order
  uint32_t block_count;
  uint32_t block_capacity;     // of blocks: kInlineBlocks while it is inline
  size_t class_bytes[kSizes];  // of the blocks of each size class
  Block *inline_blocks[kInlineBlocks];
};

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The bytes an entry of a key of that many characters takes.
inline size_t bytes_for_key(size_t key_length) {
  return round_up(offsetof(dd_entry, key) + key_length + 1, kUnit);
}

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

inline bool has_room(const Block *b) {
  return b->free != nullptr || static_cast<size_t>(b->end - b->unused) >= b->entry_units * kUnit;
}

inline void list_with_room(Pool &p, Block *b) {
  Block *&head = p.with_room[b->entry_units];
  b->prev_with_room = nullptr;
  b->next_with_room = head;
  if (head != nullptr) head->prev_with_room = b;
  head = b;
  b->listed = true;
}

inline void unlist_with_room(Pool &p, Block *b) {
  if (b->prev_with_room != nullptr)
    b->prev_with_room->next_with_room = b->next_with_room;
  else
    p.with_room[b->entry_units] = b->next_with_room;
  if (b->next_with_room != nullptr) b->next_with_room->prev_with_room = b->prev_with_room;
  b->listed = false;
}

// The position in the address-ordered list of the last block that starts at
// or below at, or block_count when none does.
inline uint32_t position_of(const Pool &p, const void *at) {
  uint32_t low = 0, high = p.block_count;  // the answer is below high
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (reinterpret_cast<const void *>(p.blocks[mid]) <= at)
      low = mid + 1;
    else
      high = mid;
  }
  return low == 0 ? p.block_count : low - 1;
}

// Adds b to the address-ordered list; false when the list must grow and
// malloc has no room for it.
inline bool note_block(Pool &p, Block *b) {
  if (p.blocks == nullptr) {
    p.blocks = p.inline_blocks;
    p.block_capacity = kInlineBlocks;
  }
  if (p.block_count == p.block_capacity) {
    Block **grown = static_cast<Block **>(malloc(2 * sizeof(Block *) * p.block_capacity));
    if (grown == nullptr) return false;
    memcpy(grown, p.blocks, sizeof(Block *) * p.block_count);
    if (p.blocks != p.inline_blocks) free(p.blocks);
    p.blocks = grown;
    p.block_capacity *= 2;
  }
  uint32_t at = p.block_count;
  while (at > 0 && p.blocks[at - 1] > b) --at;  // blocks mostly come at rising addresses
  memmove(&p.blocks[at + 1], &p.blocks[at], sizeof(Block *) * (p.block_count - at));
  p.blocks[at] = b;
  ++p.block_count;
  return true;
}

// Returns room for an entry of that many bytes (from bytes_for_key), owned by
// the pool; null when it needs a block and malloc has none.
inline dd_entry *take(Pool &p, size_t bytes) {
  const size_t units = bytes / kUnit;
  Block *b = p.with_room[units];
  if (b == nullptr) {
    size_t block_bytes = p.class_bytes[units] / kBlockGrowthDivisor;
    if (block_bytes < kSmallestBlockBytes) block_bytes = kSmallestBlockBytes;
    if (block_bytes > kLargestBlockBytes) block_bytes = kLargestBlockBytes;
    block_bytes = round_up(block_bytes, kUnit);
    b = static_cast<Block *>(malloc(block_bytes));
    if (b == nullptr) return nullptr;
    if (!note_block(p, b)) {
      free(b);
      return nullptr;
    }
    b->free = nullptr;
    b->unused = reinterpret_cast<char *>(b + 1);
    b->end = reinterpret_cast<char *>(b) + block_bytes;
    b->bytes = block_bytes;
    b->live = 0;
    b->entry_units = static_cast<uint32_t>(units);
    p.class_bytes[units] += block_bytes;
    poison(b->unused, static_cast<size_t>(b->end - b->unused));
    list_with_room(p, b);
  }
  dd_entry *e;
  if (FreeEntry *f = b->free) {
    unpoison(f, bytes);
    b->free = f->next;
    e = reinterpret_cast<dd_entry *>(f);
  } else {
    e = reinterpret_cast<dd_entry *>(b->unused);
    b->unused += bytes;
    unpoison(e, bytes);
  }
  ++b->live;
  if (!has_room(b)) unlist_with_room(p, b);
  return e;
}

// Starts fetching the head of e's block, which give writes.
inline void prefetch_block_of(const Pool &p, const dd_entry *e) {
  __builtin_prefetch(p.blocks[position_of(p, e)], 1);
}

// Takes back an entry of that many bytes from take (at: its block's position
// now, from position_of); its block goes back to malloc once it holds no
// entry.
inline void give(Pool &p, dd_entry *e, size_t bytes, uint32_t at) {
  Block *b = p.blocks[at];
  if (--b->live == 0) {
    if (b->listed) unlist_with_room(p, b);
    memmove(&p.blocks[at], &p.blocks[at + 1], sizeof(Block *) * (p.block_count - at - 1));
    --p.block_count;
    p.class_bytes[b->entry_units] -= b->bytes;
    unpoison(b, b->bytes);
    free(b);
    return;
  }
  FreeEntry *f = reinterpret_cast<FreeEntry *>(e);
  f->next = b->free;
  b->free = f;
  poison(reinterpret_cast<char *>(e) + sizeof(FreeEntry), bytes - sizeof(FreeEntry));
  if (!b->listed) list_with_room(p, b);
}

// Whether an entry of that many bytes needs a new block (an allocation).
inline bool take_allocates(const Pool &p, size_t bytes) {
  return p.with_room[bytes / kUnit] == nullptr;
}

// Frees every block: no entry of the pool may be used after this. The pool
// is then empty and may be taken from again.
inline void release(Pool &p) {
  for (uint32_t i = 0; i < p.block_count; ++i) {
    unpoison(p.blocks[i], p.blocks[i]->bytes);
    free(p.blocks[i]);
  }
  if (p.blocks != nullptr && p.blocks != p.inline_blocks) free(p.blocks);
  p = Pool{};
}

}  // namespace dd_pool

#endif  // DD_ENTRY_POOL_H
