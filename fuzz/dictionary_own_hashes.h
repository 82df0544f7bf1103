// Three hash functions of the kind a caller installs: all use all 32 bits
// and refuse some texts with 0; the coarse one has only four other values,
// so unrelated keys often share a hash and so count as one key; the crowding
// one gives 100 hashes that all fall into one bucket of the largest table
// (32771 buckets), so that chains grow long there. Each call
// is counted and its text kept, to show what the dictionary handed over.
#ifndef FUZZ_DICTIONARY_OWN_HASHES_H
#define FUZZ_DICTIONARY_OWN_HASHES_H

#include <stdint.h>

#include <string>

namespace own {

struct Calls {
  int count = 0;
  std::string last_text;
};

inline Calls &calls() {
  static Calls recorded;
  return recorded;
}

inline uint32_t value(const char *text) {
  uint32_t h = 0x811C9DC5u;
  for (const char *p = text; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 0x01000193u;
  return h;
}

inline uint32_t spread(const char *text) {
  const uint32_t h = value(text);
  return h % 61u == 0 ? 0u : h;
}

inline uint32_t coarse(const char *text) {
  const uint32_t h = value(text) % 5u;
  return h == 0 ? 0u : (0x80000000u | h);
}

constexpr uint32_t kLargestTable = 32771;

inline uint32_t crowding(const char *text) {
  const uint32_t h = value(text) % 101u;
  return h == 0 ? 0u : 0x7F000000u / kLargestTable * kLargestTable + h * kLargestTable + 5u;
}

inline int32_t crowding_hash(const char *text) {
  ++calls().count;
  calls().last_text = text;
  return static_cast<int32_t>(crowding(text));
}

inline int32_t spread_hash(const char *text) {
  ++calls().count;
  calls().last_text = text;
  return static_cast<int32_t>(spread(text));
}

inline int32_t coarse_hash(const char *text) {
  ++calls().count;
  calls().last_text = text;
  return static_cast<int32_t>(coarse(text));
}

}  // namespace own

#endif  // FUZZ_DICTIONARY_OWN_HASHES_H
