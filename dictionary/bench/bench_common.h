// Shared by the dictionary benchmarks: the ten hash functions by name, the
// numbered key sets ("key-0000000", "key-0000001", ...), and seeded key sets
// of random texts of 8 to 24 characters, the input the goals are judged on.
#ifndef DD_BENCH_COMMON_H
#define DD_BENCH_COMMON_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvinedd.h"

namespace ddbench {

constexpr size_t kMinKeyLength = 8;
constexpr size_t kMaxKeyLength = 24;

struct NamedHash {
  const char *name;
  dd_hash_function function;
};

inline const NamedHash kHashes[] = {
    {"SDBM", dd_SDBM_hash_string},   {"SDBM_toupper", dd_SDBM_hash_string_toupper},
    {"DJB", dd_DJB_hash_string},     {"DJB_toupper", dd_DJB_hash_string_toupper},
    {"ELF", dd_ELF_hash_string},     {"ELF_toupper", dd_ELF_hash_string_toupper},
    {"FNVM", dd_FNVM_hash_string},   {"FNVM_toupper", dd_FNVM_hash_string_toupper},
    {"HSIEH", dd_HSIEH_hash_string}, {"HSIEH_toupper", dd_HSIEH_hash_string_toupper},
};

inline std::string random_key(std::mt19937 &rng, size_t min_length, size_t max_length) {
  static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
  std::uniform_int_distribution<size_t> length(min_length, max_length);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string key(length(rng), ' ');
  for (char &c : key) c = alphabet[pick(rng)];
  return key;
}

inline std::string numbered_key(long n) {
  char text[24];
  std::snprintf(text, sizeof text, "key-%07ld", n);
  return text;
}

struct KeySets {
  std::vector<std::string> present;  // in the order they are added
  std::vector<std::string> absent;   // keys that no present key merges with
};

// Returns count present keys and count absent ones. Numbered keys of another
// range can share a default hash with a present key (the dictionary would
// find them), so absent keys whose hash is taken are passed over: every
// container then misses on every absent key.
inline KeySets make_key_sets(size_t count) {
  KeySets sets;
  std::unordered_set<int32_t> hashes;
  for (size_t i = 0; i < count; ++i) {
    sets.present.push_back(numbered_key(static_cast<long>(i)));
    hashes.insert(dd_SDBM_hash_string(sets.present.back().c_str()));
  }
  for (long n = static_cast<long>(count); sets.absent.size() < count; ++n) {
    std::string key = numbered_key(n);
    if (hashes.count(dd_SDBM_hash_string(key.c_str())) == 0) sets.absent.push_back(std::move(key));
  }
  return sets;
}

// Returns count random keys of kMinKeyLength to kMaxKeyLength characters and
// count absent ones, drawn from one generator seeded with seed. A dictionary
// takes keys of equal hash for one key, so a key whose default hash is taken
// is drawn again: every container then holds the same number of keys and
// misses on every absent key.
// count random keys of distinct default hashes, each hash remainder modulo
// modulus: the keys of one bucket of a table of that many buckets.
inline std::vector<std::string> make_one_bucket_keys(size_t count, uint32_t modulus,
                                                     uint32_t remainder, uint32_t seed) {
  std::mt19937 rng(seed);
  std::unordered_set<int32_t> hashes;
  std::vector<std::string> keys;
  keys.reserve(count);
  while (keys.size() < count) {
    std::string key = random_key(rng, kMinKeyLength, kMaxKeyLength);
    const int32_t h = dd_SDBM_hash_string(key.c_str());
    if (static_cast<uint32_t>(h) % modulus == remainder && hashes.insert(h).second)
      keys.push_back(std::move(key));
  }
  return keys;
}

inline KeySets make_random_key_sets(size_t count, uint32_t seed) {
  KeySets sets;
  std::mt19937 rng(seed);
  std::unordered_set<int32_t> hashes;
  hashes.reserve(2 * count);
  for (std::vector<std::string> *keys : {&sets.present, &sets.absent}) {
    keys->reserve(count);
    while (keys->size() < count) {
      std::string key = random_key(rng, kMinKeyLength, kMaxKeyLength);
      if (hashes.insert(dd_SDBM_hash_string(key.c_str())).second) keys->push_back(std::move(key));
    }
  }
  return sets;
}

}  // namespace ddbench

#endif  // DD_BENCH_COMMON_H
