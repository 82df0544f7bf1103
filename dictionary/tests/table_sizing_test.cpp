// Bucket counts chosen from a requested capacity: the small thresholds, the
// prime table with its three exceptions, the cap at 32771, and the rules that
// every result is prime and at least the request; the bucket number of a hash
// by reciprocal for every bucket count the library makes, and the index a
// dictionary is made with: inside the record's block, holding the capacity
// without growing.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "dd_bucket_math.h"
#include "dd_table.h"
#include "halvinedd.h"

namespace {

struct SizeCase {
  uint32_t request;
  uint32_t buckets;
};

TEST(TableSizing, KnownRequests) {
  const SizeCase cases[] = {
      {0, 7},         {1, 7},         {7, 7},
      {8, 11},        {11, 11},       {12, 17},
      {17, 17},       {18, 37},       {37, 37},
      {38, 67},       {67, 67},       {68, 131},
      {131, 131},     {132, 193},     {193, 193},
      {194, 257},     {257, 257},     {258, 521},
      {512, 521},     {513, 787},     {768, 787},
      {769, 1031},    {1000, 1031},   {1024, 1031},
      {1025, 1283},   {11776, 11779}, {30464, 30469},
      {32512, 32531}, {32513, 32771}, {32768, 32771},
      {32769, 32771}, {65536, 32771}, {0xFFFFFFFFu, 32771},
  };
  for (const SizeCase &c : cases)
    EXPECT_EQ(dd_hashtable_size_for_requested_minimum(c.request), c.buckets)
        << "request " << c.request;
}

// The sizes from 258 on follow one rule: the smallest prime not below
// 256 * ceil(n / 256), except where the table has 787, 11779 and 30469.
TEST(TableSizing, EveryRequestGivesTheDocumentedPrime) {
  constexpr uint32_t kLimit = 33000;
  std::vector<bool> composite(kLimit + 1, false);
  composite[0] = composite[1] = true;
  for (uint32_t i = 2; i * i <= kLimit; ++i)
    if (!composite[i])
      for (uint32_t j = i * i; j <= kLimit; j += i) composite[j] = true;
  auto next_prime = [&](uint32_t n) {
    while (composite[n]) ++n;
    return n;
  };

  for (uint32_t n = 0; n <= 32800; ++n) {
    const uint32_t got = dd_hashtable_size_for_requested_minimum(n);
    ASSERT_FALSE(composite[got]) << "request " << n << " gave " << got;
    if (n <= 32771) {
      ASSERT_GE(got, n) << "request " << n;
    }
    if (n > 257 && n <= 32768) {
      const uint32_t slot = (n + 255) / 256;
      uint32_t expected = next_prime(256 * slot);
      if (slot == 3) expected = 787;
      if (slot == 46) expected = 11779;
      if (slot == 119) expected = 30469;
      ASSERT_EQ(got, expected) << "request " << n;
    }
  }
}

TEST(TableSizing, DictionaryUsesTheSizeForItsCapacity) {
  const SizeCase cases[] = {{0, 257}, {1, 7}, {100, 131}, {10000, 10243}, {40000, 32771}};
  for (const SizeCase &c : cases) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(c.request);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dd_hashtable_size(d), static_cast<int>(c.buckets)) << "capacity " << c.request;
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dd_hashtable_size(d), 257);
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

// ---- Bucket numbers by reciprocal -------------------------------------------

std::set<uint32_t> every_table_size() {
  std::set<uint32_t> sizes;
  for (uint32_t request = 0; request <= 32769; ++request)
    sizes.insert(dd_hashtable_size_for_requested_minimum(request));
  return sizes;
}

// The remainder by multiplication must equal hash % size for every hash. For
// each size the test covers the hashes where a wrong reciprocal goes wrong
// first: around every multiple of the size near both ends of the range and at
// a stride across it, the top of the range, and seeded random values.
TEST(BucketNumber, ReciprocalEqualsRemainderForEveryTableSize) {
  const std::set<uint32_t> sizes = every_table_size();
  ASSERT_EQ(sizes.size(), 135u);  // the seven small sizes and the 128 of the prime table
  std::mt19937 rng(20120228);
  for (uint32_t size : sizes) {
    SCOPED_TRACE("table size " + std::to_string(size));
    const dd_bucket::Divisor divisor = dd_bucket::make_divisor(size);
    auto check = [&](uint32_t hash) {
      if (dd_bucket::remainder(divisor, hash) != hash % size) {
        ADD_FAILURE() << "hash " << hash;
        return false;
      }
      return true;
    };
    for (uint32_t h = 0; h < 70000; ++h)
      if (!check(h)) return;
    for (uint32_t h = 0xFFFFFFFFu; h > 0xFFFFFFFFu - 70000; --h)
      if (!check(h)) return;
    const uint32_t top_multiple = 0xFFFFFFFFu / size * size;
    for (uint64_t k = 0; k <= top_multiple; k += static_cast<uint64_t>(size) * 101) {
      const uint32_t m = static_cast<uint32_t>(k);
      if (!check(m) || !check(m - 1) || !check(m + size - 1)) return;
    }
    for (uint32_t multiple = top_multiple, n = 0; n < 2000; ++n, multiple -= size)
      if (!check(multiple) || !check(multiple - 1)) return;
    for (int i = 0; i < 20000; ++i)
      if (!check(static_cast<uint32_t>(rng()))) return;
  }
}

TEST(BucketNumber, DictionaryPutsEntriesWhereTheRemainderSays) {
  // A hash function using all 32 bits, in a small table and in the largest
  // one in both layouts.
  for (uint32_t capacity : {1u, 30000u, 100000u, 1000000u}) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(capacity);
    ASSERT_NE(d, nullptr);
    struct Top {
      static int32_t hash(const char *key) {
        return static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(dd_FNVM_hash_string(key)));
      }
    };
    ASSERT_EQ(dd_set_hash_function_for_dictionary(d, Top::hash), DD_STATUS_OK);
    int object = 0;
    for (int i = 0; i < 500; ++i)
      ASSERT_EQ(dd_add_object_for_key(d, ("k" + std::to_string(i)).c_str(), &object), DD_STATUS_OK);
    for (const dd_entry *e = d->first_entry; e != nullptr; e = e->list_next) {
      const dd_entry *c = d->buckets[e->hash % d->table_size];
      while (c != nullptr && c != e) c = c->chain_next;
      ASSERT_EQ(c, e) << e->key << " is not in bucket " << e->hash % d->table_size;
      EXPECT_EQ(dd_key_for_hash(d, e->hash, false), e->key);
    }
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
}

// ---- The index a dictionary is made with -------------------------------------

// An index's groups start on a cache line and end inside its block wherever
// malloc places the block (at any multiple of 8 bytes), for a range of index
// sizes; and the record's own data ends inside the record, for every bucket
// count.
TEST(IndexSizing, GroupsAndRecordDataLieInsideTheirBlocks) {
  for (uint32_t groups : {1u, 2u, 25u, 1000u}) {
    const size_t bytes = dd_table::index_block_bytes(groups);
    for (uintptr_t block = 4096; block < 4096 + dd_table::kCacheLine; block += 8) {
      const uintptr_t first =
          reinterpret_cast<uintptr_t>(dd_table::groups_in(reinterpret_cast<void *>(block)));
      ASSERT_EQ(first % dd_table::kCacheLine, 0u);
      ASSERT_GE(first, block);
      ASSERT_LE(first + groups * dd_table::kBytesPerGroup, block + bytes)
          << groups << " groups, block at " << block % dd_table::kCacheLine << " mod 64";
    }
  }
  for (uint32_t table_size : every_table_size()) {
    const dd_table::Layout l = dd_table::layout_of(table_size);
    ASSERT_GE(l.tails, offsetof(dd_dictionary, buckets) + table_size * sizeof(dd_entry *));
    ASSERT_GE(l.info, l.tails + table_size * sizeof(dd_table::Tail));
    ASSERT_EQ(l.info % alignof(dd_table::TableInfo), 0u);
    ASSERT_GE(l.total, l.info + sizeof(dd_table::TableInfo)) << "table size " << table_size;
  }
}

// A dictionary holds the entries it was made for without growing its index
// (the block it was made with stays), and grows it beyond them.
TEST(IndexSizing, HoldsTheCapacityWithoutGrowingAndGrowsBeyondIt) {
  for (uint32_t capacity : {0u, 1u, 7u, 100u, 257u, 1000u, 5000u}) {
    SCOPED_TRACE(capacity);
    dd_dictionary *d = dd_new_dictionary_with_capacity(capacity);
    ASSERT_NE(d, nullptr);
    const dd_table::Index &index = dd_table::info_of(d)->index;
    const uint32_t made_for = capacity == 0 ? 257 : capacity;
    const void *made_with = index.allocation;
    const uint32_t groups = index.group_count;
    ASSERT_NE(made_with, nullptr);
    int object = 0;
    uint32_t added = 0;
    for (; added < made_for; ++added)
      ASSERT_EQ(dd_add_object_for_key(d, ("k" + std::to_string(added)).c_str(), &object),
                DD_STATUS_OK);
    EXPECT_EQ(index.allocation, made_with) << "grown before the capacity was reached";
    EXPECT_EQ(index.group_count, groups);
    while (index.group_count == groups && added < 4 * made_for + 100)
      ASSERT_EQ(dd_add_object_for_key(d, ("k" + std::to_string(added++)).c_str(), &object),
                DD_STATUS_OK);
    EXPECT_GT(index.group_count, groups) << "never grown";
    EXPECT_EQ(dd_table::check_index(d), nullptr);
    for (uint32_t i = 0; i < added; ++i)
      ASSERT_EQ(dd_object_for_key(d, ("k" + std::to_string(i)).c_str(), false), &object) << i;
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
}

}  // namespace
