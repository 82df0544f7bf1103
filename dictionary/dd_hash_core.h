// The arithmetic of the library's ten key hash functions over a text of known
// length (at most 32 characters, no terminator needed). The exported
// functions in dd_hash_functions.cpp measure the text and call these; the
// dictionary calls them directly on a normalised key whose length it has
// just found, so both give the same values by construction. Rules: pure
// functions, safe from any thread; texts of 1 to 32 characters. Internal;
// not installed.
#ifndef DD_HASH_CORE_H
#define DD_HASH_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "dd_rules.h"
#include "halvinedd.h"

namespace dd_hash {

constexpr size_t kSignificantChars = dd_rules::kSignificantChars;
constexpr uint32_t kResultMask = 0x7FFFFFFFu;

constexpr uint32_t kSdbmMultiplier = 65599u;  // the value of (h<<6)+(h<<16)-h
constexpr uint32_t kDjbStart = 5381u;
constexpr uint32_t kDjbMultiplier = 33u;  // the value of (h<<5)+h
constexpr uint32_t kElfTopNibble = 0xF0000000u;
constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

// ---- Character folding ---------------------------------------------------

struct NoFold {
  static unsigned char apply(unsigned char c) { return c; }
};
// sdbm and djb2 fold a to z to capitals.
struct FoldToCapital {
  static unsigned char apply(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
  }
};
// The ELF, FNVM and HSIEH folding forms fold A to Z to small letters.
struct FoldToSmall {
  static unsigned char apply(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
  }
};

// Returns the character as the arithmetic sees it: signed 8-bit, widened to
// 32 bits with its sign, then taken as unsigned so shifts and sums wrap.
template <typename Fold>
inline uint32_t signed_char_value(const char *text, size_t i) {
  const unsigned char folded = Fold::apply(static_cast<unsigned char>(text[i]));
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(folded)));
}

template <typename Fold>
inline uint32_t unsigned_char_value(const char *text, size_t i) {
  return Fold::apply(static_cast<unsigned char>(text[i]));
}

// ---- The five algorithms over n characters (1 to 32) -----------------------
// FROZEN: every departure from the published algorithms marked below is part
// of the hash values that callers compute and dictionaries store; none may
// be "corrected". Common to all five: at most 32 characters, characters taken
// as signed 8-bit values (all but the folding ELF form), the result masked to
// 31 bits, and 0 for an empty text (the exported functions see to that).

// h = h * M + c over n characters, four characters per step: the four
// products are independent, so the serial chain is one multiply per four
// characters instead of one per character. Wrapping arithmetic makes the
// result identical to the character-by-character form.
template <uint32_t M, typename Fold>
inline uint32_t polynomial(uint32_t h, const char *text, size_t n) {
  constexpr uint32_t m2 = M * M, m3 = m2 * M, m4 = m3 * M;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t block =
        signed_char_value<Fold>(text, i) * m3 + signed_char_value<Fold>(text, i + 1) * m2 +
        signed_char_value<Fold>(text, i + 2) * M + signed_char_value<Fold>(text, i + 3);
    h = h * m4 + block;
  }
  // The last one to three characters in one step as well.
  switch (n - i) {
    case 3:
      return h * m3 + signed_char_value<Fold>(text, i) * m2 +
             signed_char_value<Fold>(text, i + 1) * M + signed_char_value<Fold>(text, i + 2);
    case 2:
      return h * m2 + signed_char_value<Fold>(text, i) * M + signed_char_value<Fold>(text, i + 1);
    case 1:
      return h * M + signed_char_value<Fold>(text, i);
    default:
      return h;
  }
}

template <typename Fold>
inline uint32_t sdbm(const char *text, size_t n) {
  return polynomial<kSdbmMultiplier, Fold>(0, text, n) & kResultMask;
}

template <typename Fold>
inline uint32_t djb(const char *text, size_t n) {
  return polynomial<kDjbMultiplier, Fold>(kDjbStart, text, n) & kResultMask;
}

// FROZEN: the ELF hash over signed characters (the folding form passes
// unsigned ones).
template <uint32_t (*CharValue)(const char *, size_t)>
inline uint32_t elf(const char *text, size_t n) {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    h = (h << 4) + CharValue(text, i);
    const uint32_t g = h & kElfTopNibble;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h & kResultMask;
}

// FROZEN: FNV-1a's combining step with its 32-bit basis and prime, then the
// five final mixing steps of the modified FNV hash.
template <typename Fold>
inline uint32_t fnvm(const char *text, size_t n) {
  uint32_t h = kFnvOffsetBasis;
  for (size_t i = 0; i < n; ++i) h = (h ^ signed_char_value<Fold>(text, i)) * kFnvPrime;
  h += h << 13;
  h ^= h >> 7;
  h += h << 3;
  h ^= h >> 17;
  h += h << 5;
  return h & kResultMask;
}

// FROZEN: SuperFastHash with three departures: each 16-bit piece has its
// first character as the high byte, both signed; the end of a group of four
// replaces h by ((h << 16) ^ t) >> 11 instead of adding that to it; a single
// remaining character is added shifted left by 8.
template <typename Fold>
inline uint32_t hsieh(const char *text, size_t n) {
  auto c = [text](size_t i) { return signed_char_value<Fold>(text, i); };
  uint32_t h = static_cast<uint32_t>(n);
  const size_t rest = n & 3;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    h += (c(i) << 8) + c(i + 1);
    const uint32_t t = (((c(i + 2) << 8) + c(i + 3)) << 11) ^ h;
    h = ((h << 16) ^ t) >> 11;
  }
  switch (rest) {
    case 3:
      h += (c(i) << 8) + c(i + 1);
      h ^= h << 16;
      h ^= c(i + 2) << 18;
      h += h >> 11;
      break;
    case 2:
      h += (c(i) << 8) + c(i + 1);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += c(i) << 8;
      h ^= h << 10;
      h += h >> 1;
      break;
    default:
      break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h & kResultMask;
}

// ---- The ten functions by number -------------------------------------------

// Which hash a dictionary runs: a caller's own function, or one of the ten.
enum class Kind : uint8_t {
  kCaller,
  kSdbm,
  kSdbmToupper,
  kDjb,
  kDjbToupper,
  kElf,
  kElfToupper,
  kFnvm,
  kFnvmToupper,
  kHsieh,
  kHsiehToupper,
};

// Hashes the first n characters (1 to 32) of text with one of the ten.
inline uint32_t hash_of_length(Kind kind, const char *text, size_t n) {
  switch (kind) {
    case Kind::kSdbm:
      return sdbm<NoFold>(text, n);
    case Kind::kSdbmToupper:
      return sdbm<FoldToCapital>(text, n);
    case Kind::kDjb:
      return djb<NoFold>(text, n);
    case Kind::kDjbToupper:
      return djb<FoldToCapital>(text, n);
    case Kind::kElf:
      return elf<signed_char_value<NoFold>>(text, n);
    case Kind::kElfToupper:
      return elf<unsigned_char_value<FoldToSmall>>(text, n);
    case Kind::kFnvm:
      return fnvm<NoFold>(text, n);
    case Kind::kFnvmToupper:
      return fnvm<FoldToSmall>(text, n);
    case Kind::kHsieh:
      return hsieh<NoFold>(text, n);
    case Kind::kHsiehToupper:
      return hsieh<FoldToSmall>(text, n);
    case Kind::kCaller:
      break;
  }
  return 0;
}

// Returns which of the ten the function is, or kCaller.
inline Kind kind_of(dd_hash_function f) {
  if (f == dd_SDBM_hash_string) return Kind::kSdbm;
  if (f == dd_SDBM_hash_string_toupper) return Kind::kSdbmToupper;
  if (f == dd_DJB_hash_string) return Kind::kDjb;
  if (f == dd_DJB_hash_string_toupper) return Kind::kDjbToupper;
  if (f == dd_ELF_hash_string) return Kind::kElf;
  if (f == dd_ELF_hash_string_toupper) return Kind::kElfToupper;
  if (f == dd_FNVM_hash_string) return Kind::kFnvm;
  if (f == dd_FNVM_hash_string_toupper) return Kind::kFnvmToupper;
  if (f == dd_HSIEH_hash_string) return Kind::kHsieh;
  if (f == dd_HSIEH_hash_string_toupper) return Kind::kHsiehToupper;
  return Kind::kCaller;
}

}  // namespace dd_hash

#endif  // DD_HASH_CORE_H
