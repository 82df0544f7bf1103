// Where a dictionary's entries live: blocks of its own, taken from malloc as
// the dictionary grows and given back when it is disposed or left empty.
// Entries are packed at their type's alignment, with none of malloc's
// per-block header and rounding; an entry given back is kept on a free list
// of its size and taken again by the next entry of that size. Under
// AddressSanitizer the bytes that hold no entry are poisoned, so that a read
// past an entry or of a removed one is still reported.
// Rules: not thread-safe; the dictionary takes and gives entries only in an
// add (which overlaps no other call) or under its removal lock. Sizes: an
// entry of a key of 1 to 128 characters, rounded up to alignof(dd_entry);
// blocks of 1 KiB to 64 KiB. Blocks go back to malloc when the dictionary is
// left empty or disposed, never while one of their entries lives: entries
// never move, since callers hold their key texts.
// Internal; not installed; compiled into the dd_data_dictionary module.
#ifndef DD_ENTRY_POOL_H
#define DD_ENTRY_POOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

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

// A new block is a quarter of the blocks so far, within these bounds: a small
// dictionary holds little room unused (at most a fifth of its blocks once
// past the first), and a large one loses at most one entry's bytes at each
// block's end.
constexpr size_t kSmallestBlockBytes = 1024;
constexpr size_t kLargestBlockBytes = 64 * 1024;
constexpr size_t kBlockGrowthDivisor = 4;

// The head of every block: the blocks of a pool form a list, newest first.
struct alignas(kUnit) Block {
  Block *next;
  size_t bytes;  // the block's, this head included
};

// An entry's place on a free list, written over the entry given back.
struct FreeEntry {
  FreeEntry *next;
};
static_assert(sizeof(FreeEntry) <= offsetof(dd_entry, key), "a free list link fits an entry");

struct Pool {
  char *unused;  // the current block's bytes not yet taken, up to end
  char *end;
  Block *blocks;
  size_t block_bytes;  // of all the blocks
  FreeEntry *free[kSizes];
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

// Returns room for an entry of that many bytes (from bytes_for_key), owned by
// the pool; null when it needs a block and malloc has none.
inline dd_entry *take(Pool &p, size_t bytes) {
  FreeEntry *&list = p.free[bytes / kUnit];
  if (FreeEntry *f = list) {
    unpoison(f, bytes);
    list = f->next;
    return reinterpret_cast<dd_entry *>(f);
  }
  if (static_cast<size_t>(p.end - p.unused) < bytes) {
    size_t block_bytes = p.block_bytes / kBlockGrowthDivisor;
    if (block_bytes < kSmallestBlockBytes) block_bytes = kSmallestBlockBytes;
    if (block_bytes > kLargestBlockBytes) block_bytes = kLargestBlockBytes;
    block_bytes = round_up(block_bytes, kUnit);
    Block *b = static_cast<Block *>(malloc(block_bytes));
    if (b == nullptr) return nullptr;
    b->next = p.blocks;
    b->bytes = block_bytes;
    p.blocks = b;
    p.unused = reinterpret_cast<char *>(b + 1);
    p.end = reinterpret_cast<char *>(b) + block_bytes;
    p.block_bytes += block_bytes;
    poison(p.unused, static_cast<size_t>(p.end - p.unused));
  }
  dd_entry *e = reinterpret_cast<dd_entry *>(p.unused);
  p.unused += bytes;
  unpoison(e, bytes);
  return e;
}

// Takes back an entry of that many bytes from take.
inline void give(Pool &p, dd_entry *e, size_t bytes) {
  FreeEntry *f = reinterpret_cast<FreeEntry *>(e);
  FreeEntry *&list = p.free[bytes / kUnit];
  f->next = list;
  list = f;
  poison(reinterpret_cast<char *>(e) + sizeof(FreeEntry), bytes - sizeof(FreeEntry));
}

// Frees every block: no entry of the pool may be used after this. The pool
// is then empty and may be taken from again.
inline void release(Pool &p) {
  for (Block *b = p.blocks; b != nullptr;) {
    Block *next = b->next;
    unpoison(b, b->bytes);
    free(b);
    b = next;
  }
  p = Pool{};
}

}  // namespace dd_pool

#endif  // DD_ENTRY_POOL_H
