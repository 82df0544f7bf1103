// How often distinct keys merge under each of the ten hash functions (equal
// hashes make one key in a dictionary), on "key0" to "key999999", on all
// 3-letter strings of small letters and on 100,000 random keys of 8 to 24
// characters, beside the number a random 31-bit hash would give; the default
// hash across two ranges of numbered keys; and the heap bytes per entry of the
// dictionary, GHashTable and unordered_map at 100,000 and 1,000,000 keys.
#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_common.h"
#include "halvinedd.h"

namespace {

constexpr double kHashValues = 2147483648.0;  // 2^31

// Heap bytes per entry of the dictionary before its buckets kept slots (one
// 32-bit summary and the chain's last entry per bucket), measured by this
// report on the same keys; the memory goal is at most kMemoryGoal times that.
struct MemoryBaseline {
  size_t keys;
  double bytes_per_entry;
};
const MemoryBaseline kBaselines[] = {{100000, 51.9}, {1000000, 48.4}};
constexpr double kMemoryGoal = 1.5;
constexpr uint32_t kSeed = 20120228;

using ddbench::kHashes;
using ddbench::NamedHash;

// Keys lost to merging: the key count less the number of distinct hashes.
size_t merges(const std::vector<std::string> &keys, dd_hash_function f) {
  std::vector<int32_t> hashes;
  hashes.reserve(keys.size());
  for (const std::string &k : keys) hashes.push_back(f(k.c_str()));
  std::sort(hashes.begin(), hashes.end());
  return keys.size() - static_cast<size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
}

// The expected number of keys lost to merging under a random 31-bit hash.
double random_merges(size_t n) {
  return static_cast<double>(n) - kHashValues * -std::expm1(static_cast<double>(n) * std::log1p(-1.0 / kHashValues));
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

// Bytes handed out by malloc, including the large blocks it maps directly.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap bytes per entry of the three containers holding the numbered keys
// key-0000000 upwards, each holding its own copy of every key.
// Returns the dictionary's bytes per entry.
double report_memory(size_t count) {
  const ddbench::KeySets sets = ddbench::make_key_sets(count);
  const double n = static_cast<double>(count);
  static int object;

  size_t before = heap_in_use();
  dd_dictionary *d = dd_new_dictionary_with_capacity(static_cast<uint32_t>(count));
  const size_t table = heap_in_use() - before;
  for (const std::string &k : sets.present) dd_add_object_for_key(d, k.c_str(), &object);
  const size_t dd_total = heap_in_use() - before;
  dd_dispose_dictionary(d);

  before = heap_in_use();
  GHashTable *g = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  for (const std::string &k : sets.present) g_hash_table_insert(g, g_strdup(k.c_str()), &object);
  const size_t glib_total = heap_in_use() - before;
  g_hash_table_destroy(g);

  size_t umap_total;
  {
    before = heap_in_use();
    std::unordered_map<std::string, void *> m;
    m.reserve(count);
    for (const std::string &k : sets.present) m.emplace(k, &object);
    umap_total = heap_in_use() - before;
  }
  std::printf("  %7zu keys: dd %5.1f (table %5.1f of it)   GHashTable %5.1f   unordered_map %5.1f\n", count,
              static_cast<double>(dd_total) / n, static_cast<double>(table) / n,
              static_cast<double>(glib_total) / n, static_cast<double>(umap_total) / n);
  return static_cast<double>(dd_total) / n;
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
  std::printf("  key-0000000 to key-0999999: %zu keys lost to merging (a random 31-bit hash: %.1f)\n",
              merged_within, random_merges(kRange));
  std::printf("  key-1000000 to key-1999999: %zu of them share a hash with a key of the first range\n",
              found_across);
  std::printf("  \"key-1450000\" %s \"key-0000541\" (%d and %d)\n",
              dd_SDBM_hash_string("key-1450000") == dd_SDBM_hash_string("key-0000541") ? "is the same key as"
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
  std::printf("\nHeap bytes per entry, numbered keys of 11 characters (malloc's own headers included):\n");
  double measured[2];
  for (int i = 0; i < 2; ++i) measured[i] = report_memory(kBaselines[i].keys);
  std::printf("  dd entry record: %zu bytes before the key text, one allocation per entry\n",
              offsetof(dd_entry, key));
  std::printf("\nGoal: dictionary bytes per entry at most %.1f times those before the bucket slots\n", kMemoryGoal);
  int missed = 0;
  for (int i = 0; i < 2; ++i) {
    const double ratio = measured[i] / kBaselines[i].bytes_per_entry;
    const bool met = ratio <= kMemoryGoal;
    missed += !met;
    std::printf("memory %7zu keys: dd %.1f bytes, before %.1f, ratio %.2f  target <= %.2f  %s\n", kBaselines[i].keys,
                measured[i], kBaselines[i].bytes_per_entry, ratio, kMemoryGoal, met ? "met" : "MISSED");
  }
  return missed > 0 ? 1 : 0;
}
