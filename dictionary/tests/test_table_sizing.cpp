// Bucket counts chosen from a requested capacity: the small thresholds, the
// prime table with its three exceptions, the cap at 32771, and the rules that
// every result is prime and at least the request.
#include <gtest/gtest.h>

#include <vector>

#include "halvinedd.h"

namespace {

struct SizeCase {
  uint32_t request;
  uint32_t buckets;
};

TEST(TableSizing, KnownRequests) {
  const SizeCase cases[] = {
      {0, 7},        {1, 7},         {7, 7},         {8, 11},        {11, 11},      {12, 17},
      {17, 17},      {18, 37},       {37, 37},       {38, 67},       {67, 67},      {68, 131},
      {131, 131},    {132, 193},     {193, 193},     {194, 257},     {257, 257},    {258, 521},
      {512, 521},    {513, 787},     {768, 787},     {769, 1031},    {1000, 1031},  {1024, 1031},
      {1025, 1283},  {11776, 11779}, {30464, 30469}, {32512, 32531}, {32513, 32771}, {32768, 32771},
      {32769, 32771}, {65536, 32771}, {0xFFFFFFFFu, 32771},
  };
  for (const SizeCase &c : cases)
    EXPECT_EQ(dd_hashtable_size_for_requested_minimum(c.request), c.buckets) << "request " << c.request;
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

}  // namespace
