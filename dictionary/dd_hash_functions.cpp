// The ten key hash functions of libhalvinedd: sdbm, djb2, the ELF hash, a
// modified FNV-1a and SuperFastHash, each plain and case-folding. All read at
// most 32 characters, take characters as signed 8-bit values (except the
// folding ELF form), wrap modulo 2^32 and mask the result to 31 bits; a null or
// empty text hashes to 0. Dictionaries identify entries by these values alone.
#include "dd_rules.h"
#include "halvinedd.h"

#include <string.h>

namespace {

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

inline int32_t finish(uint32_t h) { return static_cast<int32_t>(h & kResultMask); }

// ---- The five algorithms -------------------------------------------------

// h = h * M + c over n characters, four characters per step: the four
// products are independent, so the serial chain is one multiply per four
// characters instead of one per character. Wrapping arithmetic makes the
// result identical to the character-by-character form.
template <uint32_t M, typename Fold>
inline uint32_t polynomial(uint32_t h, const char *text, size_t n) {
  constexpr uint32_t m2 = M * M, m3 = m2 * M, m4 = m3 * M;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t block = signed_char_value<Fold>(text, i) * m3 + signed_char_value<Fold>(text, i + 1) * m2 +
                           signed_char_value<Fold>(text, i + 2) * M + signed_char_value<Fold>(text, i + 3);
    h = h * m4 + block;
  }
  for (; i < n; ++i) h = h * M + signed_char_value<Fold>(text, i);
  return h;
}

// sdbm measures the whole text first, then hashes at most 32 characters.
template <typename Fold>
int32_t sdbm(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  size_t n = strlen(text);
  if (n > kSignificantChars) n = kSignificantChars;
  return finish(polynomial<kSdbmMultiplier, Fold>(0, text, n));
}

template <typename Fold>
int32_t djb(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  return finish(polynomial<kDjbMultiplier, Fold>(kDjbStart, text, strnlen(text, kSignificantChars)));
}

template <uint32_t (*CharValue)(const char *, size_t)>
int32_t elf(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  uint32_t h = 0;
  for (size_t i = 0; i < kSignificantChars && text[i] != '\0'; ++i) {
    h = (h << 4) + CharValue(text, i);
    const uint32_t g = h & kElfTopNibble;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return finish(h);
}

template <typename Fold>
int32_t fnvm(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  uint32_t h = kFnvOffsetBasis;
  for (size_t i = 0; i < kSignificantChars && text[i] != '\0'; ++i)
    h = (h ^ signed_char_value<Fold>(text, i)) * kFnvPrime;
  h += h << 13;
  h ^= h >> 7;
  h += h << 3;
  h ^= h >> 17;
  h += h << 5;
  return finish(h);
}

template <typename Fold>
int32_t hsieh(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  size_t n = 0;
  while (n < kSignificantChars && text[n] != '\0') ++n;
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
  return finish(h);
}

}  // namespace

// ---- Exports -------------------------------------------------------------

extern "C" {

int32_t dd_SDBM_hash_string(const char *text) { return sdbm<NoFold>(text); }
int32_t dd_SDBM_hash_string_toupper(const char *text) { return sdbm<FoldToCapital>(text); }
int32_t dd_DJB_hash_string(const char *text) { return djb<NoFold>(text); }
int32_t dd_DJB_hash_string_toupper(const char *text) { return djb<FoldToCapital>(text); }
int32_t dd_ELF_hash_string(const char *text) { return elf<signed_char_value<NoFold>>(text); }
int32_t dd_ELF_hash_string_toupper(const char *text) {
  return elf<unsigned_char_value<FoldToSmall>>(text);
}
int32_t dd_FNVM_hash_string(const char *text) { return fnvm<NoFold>(text); }
int32_t dd_FNVM_hash_string_toupper(const char *text) { return fnvm<FoldToSmall>(text); }
int32_t dd_HSIEH_hash_string(const char *text) { return hsieh<NoFold>(text); }
int32_t dd_HSIEH_hash_string_toupper(const char *text) { return hsieh<FoldToSmall>(text); }

}  // extern "C"
