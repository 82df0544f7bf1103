// How often distinct keys merge under each of the ten hash functions (equal
// hashes make one key in a dictionary), on "key0" to "key999999", on all
// 3-letter strings of small letters and on 100,000 random keys of 8 to 24
// characters, beside the number a random 31-bit hash would give; and the
// default hash across two ranges of numbered keys. A report: no goals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_common.h"
#include "halvinedd.h"

namespace {

constexpr double kHashValues = 2147483648.0;  // 2^31

constexpr uint32_t kSeed = 20120228;

using ddbench::kHashes;
using ddbench::NamedHash;

// Keys lost to merging: the key count less the number of distinct hashes.
size_t merges(const std::vector<std::string> &keys, dd_hash_function f) {
  std::vector<int32_t> hashes;
  hashes.reserve(keys.size());
  for (const std::string &k : keys) hashes.push_back(f(k.c_str()));
  std::sort(hashes.begin(), hashes.end());
  return keys.size() -
         static_cast<size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
}

// The expected number of keys lost to merging under a random 31-bit hash.
double random_merges(size_t n) {
  return static_cast<double>(n) -
         kHashValues * -std::expm1(static_cast<double>(n) * std::log1p(-1.0 / kHashValues));
}

std::vector<std::string> numbered_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000000; ++i) keys.push_back("key" + std::to_string(i));
  return keys;
}

std::vector<std::string> three_letter_keys() {
  std::vector<std::string> keys;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      for (char c = 'a'; c <= 'z'; ++c) keys.push_back({a, b, c});
  return keys;
}

std::vector<std::string> random_keys() {
  std::mt19937 rng(kSeed);
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  while (keys.size() < 100000) {
    std::string k = ddbench::random_key(rng, ddbench::kMinKeyLength, ddbench::kMaxKeyLength);
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

// The default hash on numbered keys of two ranges: within one range, and
// across them, which is where numbered keys merge.
void report_numbered_ranges() {
  constexpr long kRange = 1000000;
  std::unordered_set<int32_t> first;
  size_t merged_within = 0;
  for (long i = 0; i < kRange; ++i)
    merged_within += !first.insert(dd_SDBM_hash_string(ddbench::numbered_key(i).c_str())).second;
  size_t found_across = 0;
  for (long i = kRange; i < 2 * kRange; ++i)
    found_across += first.count(dd_SDBM_hash_string(ddbench::numbered_key(i).c_str()));
  std::printf("\nDefault hash (dd_SDBM_hash_string) on numbered keys:\n");
  std::printf(
      "  key-0000000 to key-0999999: %zu keys lost to merging (a random 31-bit hash: %.1f)\n",
      merged_within, random_merges(kRange));
  std::printf(
      "  key-1000000 to key-1999999: %zu of them share a hash with a key of the first range\n",
      found_across);
  std::printf("  \"key-1450000\" %s \"key-0000541\" (%d and %d)\n",
              dd_SDBM_hash_string("key-1450000") == dd_SDBM_hash_string("key-0000541")
                  ? "is the same key as"
                  : "differs from",
              dd_SDBM_hash_string("key-1450000"), dd_SDBM_hash_string("key-0000541"));
}

}  // namespace

int main() {
  struct Set {
    const char *label;
    std::vector<std::string> keys;
  };
  const Set sets[] = {{"key0..key999999", numbered_keys()},
                      {"3 small letters", three_letter_keys()},
                      {"100000 random 8-24", random_keys()}};
  std::printf("Keys lost to merging (distinct keys with an equal hash)\n");
  std::printf("%-14s", "function");
  for (const Set &s : sets) std::printf(" %20s", s.label);
  std::printf("\n%-14s", "random 31-bit");
  for (const Set &s : sets) std::printf(" %20.1f", random_merges(s.keys.size()));
  std::printf("\n");
  for (const NamedHash &h : kHashes) {
    std::printf("%-14s", h.name);
    for (const Set &s : sets) std::printf(" %20zu", merges(s.keys, h.function));
    std::printf("\n");
  }
  report_numbered_ranges();
  return 0;
}
