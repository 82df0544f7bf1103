// Shared by the dictionary benchmarks: the ten hash functions by name, and
// seeded random keys of 8 to 24 characters, distinct as texts and under the default hash (so every
// container stores the same set), plus a disjoint set of absent keys.
#ifndef DD_BENCH_COMMON_H
#define DD_BENCH_COMMON_H

#include <cstdint>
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

struct KeySets {
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Returns count present and count absent keys, all distinct in text and in
// their dd_SDBM_hash_string value.
inline KeySets make_key_sets(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::unordered_set<std::string> texts;
  std::unordered_set<int32_t> hashes;
  KeySets sets;
  auto fill = [&](std::vector<std::string> &out) {
    while (out.size() < count) {
      std::string key = random_key(rng, kMinKeyLength, kMaxKeyLength);
      const int32_t hash = dd_SDBM_hash_string(key.c_str());
      if (texts.count(key) || hashes.count(hash)) continue;
      texts.insert(key);
      hashes.insert(hash);
      out.push_back(std::move(key));
    }
  };
  fill(sets.present);
  fill(sets.absent);
  return sets;
}

}  // namespace ddbench

#endif  // DD_BENCH_COMMON_H
