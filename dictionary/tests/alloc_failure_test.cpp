// Allocation failures, injected by wrapping malloc and calloc for the module objects
// linked into this test: the n-th allocation of a scenario fails in turn, and
// each time the operation that asked for it must give its documented result
// and leave the dictionary as it was. free is wrapped too, so that a test can
// count the blocks the library holds and see what it gives back. The wrapper
// can also spread the blocks far apart in memory, so that a test sees the
// chain links that entries too far apart for a link by distance take.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dd_table.h"
#include "dd_test_util.h"

namespace {
int allocations_until_failure = 0;  // 0: never fail
int allocations_seen = 0;
}  // namespace

namespace {
bool this_allocation_fails() {
  ++allocations_seen;
  return allocations_until_failure > 0 && --allocations_until_failure == 0;
}
}  // namespace

// While tracking is on, every block allocated is noted with its size until
// it is freed; a fixed table, so that noting allocates nothing.
namespace {
constexpr size_t kTrackedSlots = 1 << 14;
struct Tracked {
  void *block;
  size_t bytes;
};
bool tracking = false;
Tracked tracked[kTrackedSlots];

void note_allocation(void *block, size_t bytes) {
  if (!tracking || block == nullptr) return;
  for (Tracked &t : tracked)
    if (t.block == nullptr) {
      t = {block, bytes};
      return;
    }
  ADD_FAILURE() << "more live blocks than the tracking table holds";
}

void note_free(void *block) {
  if (!tracking || block == nullptr) return;
  for (Tracked &t : tracked)
    if (t.block == block) {
      t = {nullptr, 0};
      return;
    }
}

// Blocks noted and not yet freed, and their bytes.
size_t tracked_blocks(size_t *bytes = nullptr) {
  size_t blocks = 0, total = 0;
  for (const Tracked &t : tracked)
    if (t.block != nullptr) {
      ++blocks;
      total += t.bytes;
    }
  if (bytes != nullptr) *bytes = total;
  return blocks;
}

void start_tracking() {
  for (Tracked &t : tracked) t = {nullptr, 0};
  tracking = true;
}
}  // namespace

// While spreading is on, malloc's blocks come by turns from two zones of one
// mapping kSpreadGap bytes apart, so that two blocks taken one after the
// other lie further apart than a chain link by distance reaches (2^22 units
// of at most 8 bytes); free gives nothing back there.
namespace {
constexpr size_t kSpreadGap = size_t{40} << 20;
constexpr size_t kZoneBytes = size_t{4} << 20;
constexpr size_t kSpreadAlignment = 16;
bool spreading = false;
unsigned char *spread_base = nullptr;
size_t spread_used[2];
unsigned spread_turn = 0;

void *spread_allocation(size_t size) {
  const unsigned zone = spread_turn++ & 1;
  const size_t bytes = (size + kSpreadAlignment - 1) / kSpreadAlignment * kSpreadAlignment;
  if (spread_used[zone] + bytes > kZoneBytes) return nullptr;
  void *block = spread_base + zone * kSpreadGap + spread_used[zone];
  spread_used[zone] += bytes;
  return block;
}

bool is_spread(const void *block) {
  const unsigned char *at = static_cast<const unsigned char *>(block);
  return spread_base != nullptr && at >= spread_base && at < spread_base + kSpreadGap + kZoneBytes;
}

// Maps the zones (reserved, not committed) and turns spreading on; false
// when there is no room for the mapping.
bool start_spreading() {
  void *map = mmap(nullptr, kSpreadGap + kZoneBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return false;
  spread_base = static_cast<unsigned char *>(map);
  spread_used[0] = spread_used[1] = 0;
  spreading = true;
  return true;
}

// After every spread block has gone back to the wrapper.
void stop_spreading() {
  spreading = false;
  munmap(spread_base, kSpreadGap + kZoneBytes);
  spread_base = nullptr;
}
}  // namespace

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void __real_free(void *block);
extern "C" void *__wrap_malloc(size_t size) {
  void *block = this_allocation_fails() ? nullptr
                : spreading             ? spread_allocation(size)
                                        : __real_malloc(size);
  note_allocation(block, size);
  return block;
}
extern "C" void *__wrap_calloc(size_t count, size_t size) {
  void *block = this_allocation_fails() ? nullptr : __real_calloc(count, size);
  note_allocation(block, count * size);
  return block;
}
extern "C" void __wrap_free(void *block) {
  note_free(block);
  if (is_spread(block)) return;
  __real_free(block);
}

namespace {

using ddtest::calls;
using ddtest::ev;

class AllocationFailure : public ::testing::Test {
 protected:
  void TearDown() override {
    allocations_until_failure = 0;
    tracking = false;
    calls().clear();
  }
  void FailAllocationNumber(int n) {
    allocations_seen = 0;
    allocations_until_failure = n;
  }
};

std::vector<std::string> keys_in_order(const dd_dictionary *d) {
  std::vector<std::string> keys;
  for (const dd_entry *e = d->first_entry; e != nullptr; e = e->list_next)
    keys.emplace_back(e->key);
  return keys;
}

// The scenario's allocations when none fails: the dictionary's record and
// its index (creation), the first block of entries (at the first add), an
// enumerator, and the further blocks of entries, each once the one before
// is full. Failing each one in turn gives that operation's failure result
// and leaves the dictionary as it was; the next add that needs the block
// makes it again.
TEST_F(AllocationFailure, EachAllocationOfAScenarioFailsInTurn) {
  constexpr int kKeys = 30;  // "key number 0" to 29: one size of entry
  const int blocks = static_cast<int>(
      (kKeys + dd_pool::kSlotCounts.of[dd_pool::bytes_for_key(13) / dd_pool::kUnit] - 1) /
      dd_pool::kSlotCounts.of[dd_pool::bytes_for_key(13) / dd_pool::kUnit]);
  ASSERT_EQ(dd_pool::bytes_for_key(12), dd_pool::bytes_for_key(13));
  ASSERT_GE(blocks, 2);
  const int allocations = 3 + blocks;
  std::vector<int> objects(kKeys);
  for (int failing = 1; failing <= allocations + 1; ++failing) {
    SCOPED_TRACE("failing allocation " + std::to_string(failing));
    calls().clear();
    start_tracking();
    FailAllocationNumber(failing);
    dd_dictionary *d = dd_new_dictionary_with_capacity(kKeys);
    if (failing <= 2) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(tracked_blocks(), 0u) << "a failed creation kept a block";
      continue;
    }
    ASSERT_NE(d, nullptr);
    ddtest::install_recorders(d);
    std::vector<std::string> stored;
    int refused = 0;
    for (int i = 0; i < kKeys; ++i) {
      if (i == 1) {
        dd_enumerator *en = dd_new_enumerator_for_dictionary(d, false);
        if (en == nullptr) {
          ++refused;
          EXPECT_EQ(allocations_seen, 4);
          EXPECT_EQ(ddtest::counted_reads(d), 0);
          EXPECT_EQ(dd_retain_count_for_key(d, stored.at(0).c_str()), 1);  // nothing retained
        } else {
          EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
        }
      }
      const std::string key = "key number " + std::to_string(i);
      const int seen_before = allocations_seen;
      calls().clear();
      const int status = dd_add_object_for_key(d, key.c_str(), &objects[i]);
      if (status == DD_STATUS_ALLOCATION_FAILED) {
        ++refused;
        EXPECT_EQ(allocations_seen, failing);
        EXPECT_EQ(allocations_seen, seen_before + 1);
        EXPECT_EQ(calls(), (std::vector<ddtest::Call>{ev("before_add", &objects[i])}));
        EXPECT_EQ(dd_object_for_key(d, key.c_str(), false), nullptr);
      } else {
        ASSERT_EQ(status, DD_STATUS_OK) << key;
        stored.push_back(key);
      }
      ASSERT_EQ(keys_in_order(d), stored);
      ASSERT_EQ(dd_table::check_index(d), nullptr);
      EXPECT_EQ(dd_object_count(d), static_cast<int>(stored.size()));
      EXPECT_EQ(d->active_adds, 0);
    }
    EXPECT_EQ(refused, failing <= allocations ? 1 : 0);
    // A block refused is asked for again by the next add; an enumerator is not.
    const bool block_refused = failing == 3 || (failing >= 5 && failing <= allocations);
    EXPECT_EQ(allocations_seen, block_refused ? allocations + 1 : allocations);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "key number " + std::to_string(i);
      const bool kept = std::find(stored.begin(), stored.end(), key) != stored.end();
      EXPECT_EQ(dd_object_for_key(d, key.c_str(), false), kept ? &objects[i] : nullptr) << key;
    }
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
}

// Also for the largest tables (made for 32,768 to 1,000,000 keys): the
// record, its bucket slots and its own data are one allocation, the index
// made for the capacity a second; when either fails the result is null and
// nothing is kept.
TEST_F(AllocationFailure, DictionaryWithTheLargestTableIsTwoAllocations) {
  for (uint32_t capacity : {32768u, 100000u, 1000000u}) {
    SCOPED_TRACE(capacity);
    FailAllocationNumber(0);
    dd_dictionary *d = dd_new_dictionary_with_capacity(capacity);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(allocations_seen, 2);
    EXPECT_EQ(d->table_size, 32771);
    for (uint32_t i = 0; i < d->table_size; ++i) ASSERT_EQ(d->buckets[i], nullptr) << i;
    int object = 0;
    EXPECT_EQ(dd_add_object_for_key(d, "one", &object), DD_STATUS_OK);
    EXPECT_EQ(allocations_seen, 3);
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
    for (int failing : {1, 2}) {
      start_tracking();
      FailAllocationNumber(failing);
      EXPECT_EQ(dd_new_dictionary_with_capacity(capacity), nullptr) << "allocation " << failing;
      EXPECT_EQ(tracked_blocks(), 0u) << "allocation " << failing << " failed, a block kept";
      tracking = false;
    }
  }
}

// The index grows with an allocation of its own, made before the entry's.
// When that one fails an add still succeeds while the index has a free cell;
// once it has none the add gives 13 and leaves the dictionary as it was; the
// next add whose growth succeeds goes through.
TEST_F(AllocationFailure, IndexThatCannotGrowFillsUpThenRefuses) {
  dd_dictionary *d = dd_new_dictionary_with_capacity(1);
  ASSERT_NE(d, nullptr);
  const dd_table::Index &index = dd_table::info_of(d)->index;
  const void *made_with = index.allocation;
  const uint32_t cells = index.group_count * dd_table::kCells;
  int object = 0;
  std::vector<std::string> stored;
  bool refused = false;
  for (int i = 0; !refused && i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    const bool grows = index.live >= index.limit;
    FailAllocationNumber(grows ? 1 : 0);  // only the growth fails
    const int status = dd_add_object_for_key(d, key.c_str(), &object);
    if (grows && stored.size() == cells) {
      EXPECT_EQ(status, DD_STATUS_ALLOCATION_FAILED);
      EXPECT_EQ(allocations_seen, 1);  // no entry was allocated
      refused = true;
    } else {
      ASSERT_EQ(status, DD_STATUS_OK) << key;
      stored.push_back(key);
    }
    EXPECT_EQ(keys_in_order(d), stored);
    EXPECT_EQ(dd_table::check_index(d), nullptr);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(index.allocation, made_with);
  FailAllocationNumber(0);
  ASSERT_EQ(dd_add_object_for_key(d, "grown", &object), DD_STATUS_OK);
  EXPECT_NE(index.allocation, made_with);
  EXPECT_EQ(dd_table::check_index(d), nullptr);
  for (const std::string &key : stored)
    EXPECT_EQ(dd_object_for_key(d, key.c_str(), false), &object) << key;
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- What the library gives back ---------------------------------------------

// A dictionary emptied by removals, in any order, holds only its record and
// an index of one group: every block of entries has gone back to malloc, and
// the index made or grown for them.
// Filled again, it works as before, and disposal gives back everything.
struct EmptyingCase {
  const char *name;
  uint32_t capacity;
  int keys;
  bool newest_first;
};

class EmptiedDictionary : public ::testing::TestWithParam<EmptyingCase> {
 protected:
  void TearDown() override { tracking = false; }
};

TEST_P(EmptiedDictionary, HoldsNoBlockOfEntries) {
  const EmptyingCase &c = GetParam();
  start_tracking();
  dd_dictionary *d = dd_new_dictionary_with_capacity(c.capacity);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tracked_blocks(), 2u);  // the record and its index
  const dd_table::Index &index = dd_table::info_of(d)->index;
  int object = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < c.keys; ++i)
      ASSERT_EQ(dd_add_object_for_key(d, ("entry " + std::to_string(i)).c_str(), &object),
                DD_STATUS_OK);
    const size_t filled = tracked_blocks();
    EXPECT_GT(filled, 1u);
    for (int i = 0; i < c.keys; ++i) {
      const int k = c.newest_first ? c.keys - 1 - i : i;
      ASSERT_EQ(dd_remove_object_for_key(d, ("entry " + std::to_string(k)).c_str()), DD_STATUS_OK);
    }
    EXPECT_EQ(dd_object_count(d), 0);
    EXPECT_EQ(index.group_count, 1u) << "a large index kept by an empty dictionary";
    EXPECT_EQ(tracked_blocks(), 2u) << "blocks kept by an empty dictionary";
    EXPECT_EQ(dd_table::check_index(d), nullptr);
  }
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  EXPECT_EQ(tracked_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Removals, EmptiedDictionary,
                         ::testing::Values(EmptyingCase{"OneBlockOldestFirst", 0, 10, false},
                                           EmptyingCase{"ManyBlocksOldestFirst", 0, 5000, false},
                                           EmptyingCase{"ManyBlocksNewestFirst", 0, 5000, true},
                                           EmptyingCase{"SizedManyBlocks", 5000, 5000, false}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace

namespace {

// Blocks go back as they empty, not only once the dictionary is empty:
// keys of two lengths added in turn, then every key of one length removed,
// leave a dictionary that holds what one holding only the other keys does
// (a block holds entries of one size, so the removed keys' blocks empty).
TEST(EmptyingBlocks, GoBackAsTheyEmpty) {
  constexpr int kKeys = 6007;  // not a multiple of kPendingSlots
  int object = 0;
  auto short_key = [](int i) { return "s" + std::to_string(i); };
  auto long_key = [](int i) { return "a longer key, number " + std::to_string(i); };
  // The bytes of the blocks of entries: all the library holds less what it
  // held right after creation (the record, made for the same capacity in
  // both).
  size_t record_bytes = 0;
  auto entry_bytes = [&record_bytes] {
    size_t bytes = 0;
    tracked_blocks(&bytes);
    return bytes - record_bytes;
  };
  start_tracking();
  dd_dictionary *alone = dd_new_dictionary_with_capacity(2 * kKeys);
  ASSERT_NE(alone, nullptr);
  tracked_blocks(&record_bytes);
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(dd_add_object_for_key(alone, long_key(i).c_str(), &object), DD_STATUS_OK);
  const size_t alone_bytes = entry_bytes();
  EXPECT_EQ(dd_dispose_dictionary(alone), DD_STATUS_OK);

  start_tracking();
  dd_dictionary *d = dd_new_dictionary_with_capacity(2 * kKeys);
  ASSERT_NE(d, nullptr);
  tracked_blocks(&record_bytes);
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(dd_add_object_for_key(d, short_key(i).c_str(), &object), DD_STATUS_OK);
    ASSERT_EQ(dd_add_object_for_key(d, long_key(i).c_str(), &object), DD_STATUS_OK);
  }
  const size_t both_bytes = entry_bytes();
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(dd_remove_object_for_key(d, short_key(i).c_str()), DD_STATUS_OK);
  // The last few blocks of short keys may wait with the pending slots; once
  // they are settled, what is left is what the long keys alone need.
  const dd_pool::Pool &pool = dd_table::info_of(d)->pool;
  size_t short_block = 0;  // the largest block of a short key's size
  for (size_t length = short_key(0).size(); length <= short_key(kKeys - 1).size(); ++length) {
    const size_t bytes = dd_pool::bytes_for_key(length);
    short_block = std::max(
        short_block, dd_pool::block_bytes(dd_pool::kSlotCounts.of[bytes / dd_pool::kUnit], bytes));
  }
  ASSERT_NE(pool.pending_count, 0u) << "the key count leaves some slots pending";
  EXPECT_LE(entry_bytes(), alone_bytes + pool.pending_count * short_block);
  dd_pool::settle(dd_table::info_of(d)->pool);
  const size_t left_bytes = entry_bytes();
  EXPECT_LT(left_bytes, both_bytes);
  EXPECT_EQ(left_bytes, alone_bytes) << "with both lengths " << both_bytes << " bytes";
  EXPECT_EQ(dd_table::check_index(d), nullptr);
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(dd_object_for_key(d, long_key(i).c_str(), false), &object);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  tracking = false;
}

// A dictionary that shrinks by a large factor gives most of its index back,
// step by step as it shrinks, and stays consistent and complete; one that
// grows again grows its index again. Also the index made at creation for a
// capacity (before, it lay in the record and stayed whole).
struct ShrinkCase {
  const char *name;
  uint32_t capacity;
};

class ShrinkingDictionary : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkingDictionary, GivesTheIndexBackAsItShrinks) {
  constexpr int kKeys = 40000;
  dd_dictionary *d = dd_new_dictionary_with_capacity(GetParam().capacity);
  ASSERT_NE(d, nullptr);
  const dd_table::Index &index = dd_table::info_of(d)->index;
  int object = 0;
  auto key = [](int i) { return "shrinking " + std::to_string(i * 7919 % kKeys); };
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(dd_add_object_for_key(d, key(i).c_str(), &object), DD_STATUS_OK);
  const uint32_t grown = index.group_count;
  uint32_t smallest = grown;
  for (int i = 0; i < kKeys - 100; ++i) {
    ASSERT_EQ(dd_remove_object_for_key(d, key(i).c_str()), DD_STATUS_OK);
    if (index.group_count < smallest) {
      smallest = index.group_count;
      ASSERT_EQ(dd_table::check_index(d), nullptr) << "after " << i + 1 << " removals";
    }
  }
  EXPECT_LE(smallest, grown / 16) << "100 of 40,000 entries left";
  for (int i = kKeys - 100; i < kKeys; ++i)
    EXPECT_EQ(dd_object_for_key(d, key(i).c_str(), false), &object);
  for (int i = 0; i < kKeys - 100; ++i)
    ASSERT_EQ(dd_add_object_for_key(d, key(i).c_str(), &object), DD_STATUS_OK);
  EXPECT_GE(index.group_count, grown * 3 / 4);
  EXPECT_EQ(dd_table::check_index(d), nullptr);
  EXPECT_EQ(dd_object_count(d), kKeys);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Removals, ShrinkingDictionary,
                         ::testing::Values(ShrinkCase{"MadeWith257Buckets", 0},
                                           ShrinkCase{"MadeForEveryKey", 40000}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace

namespace {

// ---- Blocks of entries held exactly while one of their entries lives ----------------

// The shortest key length from 8 on whose entry has no byte after the key's
// terminator (its block is then found by stepping back), and one that has.
size_t length_without_padding() {
  size_t length = 8;
  while (offsetof(dd_entry, key) + length + 1 != dd_pool::bytes_for_key(length)) ++length;
  return length;
}

// A key of that length, distinct for each number.
std::string key_of_length(int number, size_t length) {
  std::string key = std::to_string(number) + "#";
  while (key.size() < length) key += static_cast<char>('a' + key.size() % 26);
  key.resize(length);
  return key;
}

enum class KeyLengths { kOne, kWithoutPadding, kLongest, kEvery };
enum class Order { kRandom, kOldestFirst, kOneInTenLeft };

struct BlockCase {
  const char *name;
  KeyLengths lengths;
  Order order;
};

size_t length_for(KeyLengths lengths, int i) {
  switch (lengths) {
    case KeyLengths::kOne:
      return 1;
    case KeyLengths::kWithoutPadding:
      return length_without_padding();
    case KeyLengths::kLongest:
      return DD_MAXIMUM_KEY_LENGTH;
    case KeyLengths::kEvery:
      break;
  }
  return static_cast<size_t>(std::max(i % DD_MAXIMUM_KEY_LENGTH + 1, 1 + i % 10));
}

class EntryBlocks : public ::testing::TestWithParam<BlockCase> {
 protected:
  void TearDown() override { tracking = false; }
};

// What the dictionary holds is what its live entries need: every live entry
// lies inside a block malloc has not taken back, and every block but the
// record and the index holds a live entry or one of the pool's pending slots
// (at most kPendingSlots such blocks); and each entry's way back to its
// block leads there (check_index checks the pool too). Checked while entries
// are removed in turn; the keys of those left are read whole (under
// AddressSanitizer a block given back too early, or an entry left poisoned,
// is reported there).
TEST_P(EntryBlocks, HeldExactlyWhileAnEntryLives) {
  const BlockCase &c = GetParam();
  constexpr int kKeys = 1200;  // numbers up to 4 digits: keys of one character only below 10
  const int keys = c.lengths == KeyLengths::kOne ? 10 : kKeys;
  start_tracking();
  dd_dictionary *d = dd_new_dictionary_with_capacity(static_cast<uint32_t>(keys));
  ASSERT_NE(d, nullptr);
  int object = 0;
  std::vector<std::string> live;
  for (int i = 0; i < keys; ++i) {
    std::string key = c.lengths == KeyLengths::kOne ? std::string(1, static_cast<char>('0' + i))
                                                    : key_of_length(i, length_for(c.lengths, i));
    ASSERT_EQ(dd_add_object_for_key(d, key.c_str(), &object), DD_STATUS_OK) << key;
    live.push_back(std::move(key));
  }
  std::vector<size_t> order(live.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (c.order == Order::kRandom) std::shuffle(order.begin(), order.end(), std::mt19937(29));
  if (c.order == Order::kOneInTenLeft)
    order.erase(std::remove_if(order.begin(), order.end(), [](size_t i) { return i % 10 == 0; }),
                order.end());
  std::vector<bool> removed(live.size(), false);

  // The tracked block that holds bytes at at, or kTrackedSlots.
  auto block_holding = [](const char *at, size_t bytes) {
    size_t slot = 0;
    while (slot < kTrackedSlots &&
           !(tracked[slot].block != nullptr &&
             static_cast<const char *>(tracked[slot].block) <= at &&
             at + bytes <= static_cast<const char *>(tracked[slot].block) + tracked[slot].bytes))
      ++slot;
    return slot;
  };
  auto check = [&](size_t done) {
    SCOPED_TRACE(std::to_string(done) + " removed");
    ASSERT_EQ(dd_table::check_index(d), nullptr);
    std::vector<bool> block_used(kTrackedSlots, false), block_pending(kTrackedSlots, false);
    for (const dd_entry *e = d->first_entry; e != nullptr; e = e->list_next) {
      const size_t slot = block_holding(reinterpret_cast<const char *>(e),
                                        offsetof(dd_entry, key) + strlen(e->key) + 1);
      ASSERT_LT(slot, kTrackedSlots) << "the entry of " << e->key << " lies in no live block";
      block_used[slot] = true;
    }
    const dd_pool::Pool &pool = dd_table::info_of(d)->pool;
    for (uint32_t i = 0; i < pool.pending_count; ++i) {
      const size_t slot = block_holding(reinterpret_cast<const char *>(pool.pending[i]),
                                        pool.pending_units[i] * dd_pool::kUnit);
      ASSERT_LT(slot, kTrackedSlots) << "a pending slot lies in no live block";
      block_pending[slot] = true;
    }
    size_t kept_for_pending = 0;
    for (size_t slot = 0; slot < kTrackedSlots; ++slot) {
      const void *block = tracked[slot].block;
      if (block == nullptr || block == d || block == dd_table::info_of(d)->index.allocation)
        continue;
      kept_for_pending += !block_used[slot];
      EXPECT_TRUE(block_used[slot] || block_pending[slot])
          << "a block of " << tracked[slot].bytes << " bytes holds no live entry";
    }
    EXPECT_LE(kept_for_pending, dd_pool::kPendingSlots);
    for (size_t i = 0; i < live.size(); ++i) {
      if (removed[i]) continue;
      ASSERT_EQ(dd_key_for_hash(d, dd_SDBM_hash_string(live[i].c_str()), false), live[i]);
    }
  };

  check(0);
  for (size_t n = 0; !HasFatalFailure() && n < order.size(); ++n) {
    ASSERT_EQ(dd_remove_object_for_key(d, live[order[n]].c_str()), DD_STATUS_OK) << live[order[n]];
    removed[order[n]] = true;
    if (n % 97 == 0 || n + 1 == order.size()) check(n + 1);
  }
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  EXPECT_EQ(tracked_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, EntryBlocks,
    ::testing::Values(
        BlockCase{"OneCharacterRandom", KeyLengths::kOne, Order::kRandom},
        BlockCase{"WithoutPaddingRandom", KeyLengths::kWithoutPadding, Order::kRandom},
        BlockCase{"WithoutPaddingOldestFirst", KeyLengths::kWithoutPadding, Order::kOldestFirst},
        BlockCase{"WithoutPaddingOneInTenLeft", KeyLengths::kWithoutPadding, Order::kOneInTenLeft},
        BlockCase{"LongestRandom", KeyLengths::kLongest, Order::kRandom},
        BlockCase{"EveryLengthRandom", KeyLengths::kEvery, Order::kRandom},
        BlockCase{"EveryLengthOneInTenLeft", KeyLengths::kEvery, Order::kOneInTenLeft}),
    [](const auto &p) { return std::string(p.param.name); });

// The room of removed entries is taken again: with every other entry of one
// size removed, as many new entries of that size take the freed slots, and
// the dictionary holds no more blocks than before; with or without padding
// after the key.
TEST(EntryBlocksRoom, FreedSlotsAreTakenBeforeANewBlock) {
  for (size_t length : {length_without_padding(), length_without_padding() + 1}) {
    SCOPED_TRACE("keys of " + std::to_string(length) + " characters");
    constexpr int kKeys = 1000;
    start_tracking();
    dd_dictionary *d = dd_new_dictionary_with_capacity(2 * kKeys);
    ASSERT_NE(d, nullptr);
    int object = 0;
    for (int i = 0; i < kKeys; ++i)
      ASSERT_EQ(dd_add_object_for_key(d, key_of_length(i, length).c_str(), &object), DD_STATUS_OK);
    const size_t full = tracked_blocks();
    for (int i = 0; i < kKeys; i += 2)
      ASSERT_EQ(dd_remove_object_for_key(d, key_of_length(i, length).c_str()), DD_STATUS_OK);
    EXPECT_EQ(tracked_blocks(), full) << "a block with live entries went back";
    for (int i = kKeys; i < kKeys + kKeys / 2; ++i)
      ASSERT_EQ(dd_add_object_for_key(d, key_of_length(i, length).c_str(), &object), DD_STATUS_OK);
    EXPECT_EQ(tracked_blocks(), full) << "new blocks taken while freed slots were left";
    EXPECT_EQ(dd_table::check_index(d), nullptr);
    EXPECT_EQ(dd_object_count(d), kKeys);
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
    EXPECT_EQ(tracked_blocks(), 0u);
    tracking = false;
  }
}

// Hashes "k<n>" and whatever follows to 257 * (n + 1): every key of the
// test falls in bucket 0 of 257, under its own hash.
int32_t one_bucket_hash(const char *key) {
  return static_cast<int32_t>(257 * (strtoul(key + 1, nullptr, 10) + 1));
}

struct LinkKinds {
  int by_distance = 0;
  int by_cell = 0;
};

LinkKinds link_kinds(const dd_dictionary *d) {
  LinkKinds kinds;
  for (const dd_entry *e = d->first_entry; e != nullptr; e = e->list_next) {
    const uint32_t link = dd_table::predecessor_link(e);
    kinds.by_distance += dd_table::is_offset_link(link);
    kinds.by_cell += dd_table::is_cell_link(link);
  }
  return kinds;
}

// One chain of 257 buckets whose entries lie in blocks far apart and near by
// turns, so that some neighbours are linked by distance and others by cell
// number. Adds, removals in random order (first, middle and last of the
// chain, the tail's link looked up again where only its distance was known)
// and the index's refills as it grows, fills afresh and shrinks keep every
// link leading to the chain predecessor: check_index after every step.
TEST(FarChainNeighbours, AreLinkedByCellNumberAndStayExact) {
  ASSERT_TRUE(start_spreading());
  constexpr int kKeys = 300;
  const size_t lengths[] = {1, 9, 17, 25};  // four entry sizes on every build
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    std::string k = "k" + std::to_string(i) + "-";
    k.resize(std::max(k.size(), lengths[i % 4] + 5), 'x');
    keys.push_back(k);
  }
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dd_set_hash_function_for_dictionary(d, one_bucket_hash), DD_STATUS_OK);
  std::mt19937 rng(20270104);
  std::vector<int> live, gone(kKeys);
  for (int i = 0; i < kKeys; ++i) gone[i] = i;
  int object = 0;
  LinkKinds seen;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::shuffle(gone.begin(), gone.end(), rng);
    for (int i : gone) {
      ASSERT_EQ(dd_add_object_for_key(d, keys[i].c_str(), &object), DD_STATUS_OK);
      ASSERT_EQ(dd_table::check_index(d), nullptr) << "after adding " << keys[i];
      live.push_back(i);
    }
    gone.clear();
    const LinkKinds now = link_kinds(d);
    seen.by_distance += now.by_distance;
    seen.by_cell += now.by_cell;
    std::shuffle(live.begin(), live.end(), rng);
    const size_t keep = round == 3 ? 0 : live.size() / 5;
    while (live.size() > keep) {
      const int i = live.back();
      live.pop_back();
      ASSERT_EQ(dd_remove_object_for_key(d, keys[i].c_str()), DD_STATUS_OK);
      ASSERT_EQ(dd_table::check_index(d), nullptr) << "after removing " << keys[i];
      gone.push_back(i);
    }
    EXPECT_EQ(dd_object_count(d), static_cast<int>(keep));
  }
  EXPECT_GT(seen.by_distance, 0) << "no neighbours near enough: the test shows nothing";
  EXPECT_GT(seen.by_cell, 0) << "no neighbours far apart: the test shows nothing";
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  stop_spreading();
}

}  // namespace
