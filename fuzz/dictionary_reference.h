// A plain reference for the dictionary's key rules, written from the rules
// themselves, one character at a time and without any of the library's
// shortcuts: key normalisation (blanks are space and backspace, at most 32
// leading blanks skipped, at most 128 characters counted, trailing blanks
// dropped) and the ten key hash functions.
#ifndef FUZZ_DICTIONARY_REFERENCE_H
#define FUZZ_DICTIONARY_REFERENCE_H

#include <stdint.h>

#include <string>

namespace ref {

constexpr int kLeadingBlankLimit = 32;  // a blank at position 32 makes the key invalid
constexpr int kMaxKeyLength = 128;
constexpr int kHashedChars = 32;

inline bool is_blank(char c) { return c == 0x20 || c == 0x08; }

struct Key {
  bool valid = false;
  std::string text;  // the normalised key, when valid
};

inline Key normalise(const char *raw) {
  Key key;
  if (raw == nullptr || raw[0] == 0) return key;
  int begin = 0;
  while (is_blank(raw[begin])) {
    if (begin == kLeadingBlankLimit) return key;
    ++begin;
  }
  int counted = 0;
  while (counted < kMaxKeyLength && raw[begin + counted] != 0) ++counted;
  while (counted > 0 && is_blank(raw[begin + counted - 1])) --counted;
  if (counted == 0) return key;
  key.valid = true;
  key.text.assign(raw + begin, counted);
  return key;
}

enum Fold { kNoFold, kToCapital, kToSmall };

// The character as the arithmetic sees it: folded, then signed 8-bit widened
// with its sign (or 0 to 255 where the function takes characters unsigned).
inline uint32_t char_value(char c, Fold fold, bool as_unsigned) {
  unsigned char u = static_cast<unsigned char>(c);
  if (fold == kToCapital && u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 0x20);
  if (fold == kToSmall && u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u + 0x20);
  if (as_unsigned) return u;
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(u)));
}

inline int hashed_length(const char *text) {
  int n = 0;
  while (n < kHashedChars && text[n] != 0) ++n;
  return n;
}

inline int32_t finish(uint32_t h) { return static_cast<int32_t>(h & 0x7FFFFFFFu); }

inline int32_t sdbm(const char *text, Fold fold) {
  if (text == nullptr || text[0] == 0) return 0;
  const int n = hashed_length(text);
  uint32_t h = 0;
  for (int i = 0; i < n; ++i) h = char_value(text[i], fold, false) + (h << 6) + (h << 16) - h;
  return finish(h);
}

inline int32_t djb(const char *text, Fold fold) {
  if (text == nullptr || text[0] == 0) return 0;
  const int n = hashed_length(text);
  uint32_t h = 5381;
  for (int i = 0; i < n; ++i) h = (h << 5) + h + char_value(text[i], fold, false);
  return finish(h);
}

inline int32_t elf(const char *text, Fold fold, bool as_unsigned) {
  if (text == nullptr || text[0] == 0) return 0;
  const int n = hashed_length(text);
  uint32_t h = 0;
  for (int i = 0; i < n; ++i) {
    h = (h << 4) + char_value(text[i], fold, as_unsigned);
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return finish(h);
}

inline int32_t fnvm(const char *text, Fold fold) {
  if (text == nullptr || text[0] == 0) return 0;
  const int n = hashed_length(text);
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i) {
    h ^= char_value(text[i], fold, false);
    h *= 16777619u;
  }
  h += h << 13;
  h ^= h >> 7;
  h += h << 3;
  h ^= h >> 17;
  h += h << 5;
  return finish(h);
}

inline int32_t hsieh(const char *text, Fold fold) {
  if (text == nullptr || text[0] == 0) return 0;
  const int n = hashed_length(text);
  auto b = [&](int i) { return char_value(text[i], fold, false); };
  uint32_t h = static_cast<uint32_t>(n);
  const int r = n & 3;
  int i = 0;
  for (; i < n - r; i += 4) {
    h += (b(i) << 8) + b(i + 1);
    const uint32_t t = (((b(i + 2) << 8) + b(i + 3)) << 11) ^ h;
    h = ((h << 16) ^ t) >> 11;
  }
  if (r == 3) {
    h += (b(i) << 8) + b(i + 1);
    h ^= h << 16;
    h ^= b(i + 2) << 18;
    h += h >> 11;
  } else if (r == 2) {
    h += (b(i) << 8) + b(i + 1);
    h ^= h << 11;
    h += h >> 17;
  } else if (r == 1) {
    h += b(i) << 8;
    h ^= h << 10;
    h += h >> 1;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return finish(h);
}

constexpr int kHashFunctionCount = 10;

// The n-th hash function in the order of the library's header.
inline int32_t hash(int n, const char *text) {
  switch (n) {
    case 0:
      return sdbm(text, kNoFold);
    case 1:
      return sdbm(text, kToCapital);
    case 2:
      return djb(text, kNoFold);
    case 3:
      return djb(text, kToCapital);
    case 4:
      return elf(text, kNoFold, false);
    case 5:
      return elf(text, kToSmall, true);
    case 6:
      return fnvm(text, kNoFold);
    case 7:
      return fnvm(text, kToSmall);
    case 8:
      return hsieh(text, kNoFold);
    default:
      return hsieh(text, kToSmall);
  }
}

inline const char *hash_name(int n) {
  static const char *const names[kHashFunctionCount] = {
      "SDBM",        "SDBM_toupper", "DJB",          "DJB_toupper", "ELF",
      "ELF_toupper", "FNVM",         "FNVM_toupper", "HSIEH",       "HSIEH_toupper"};
  return names[n];
}

}  // namespace ref

#endif  // FUZZ_DICTIONARY_REFERENCE_H
