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

// The default hash may be found from whole aligned 16-byte blocks of the text
// (sdbm_scan_blocks below): with SSE2 and without a sanitizer, which would
// take the bytes of a block past the terminator for a bad read (memcheck
// takes an aligned load that starts inside a block as it is meant). The
// choice is made here, once, by DD_HASH_SCAN_BLOCKS.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DD_HASH_SCAN_BLOCKS 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#undef DD_HASH_SCAN_BLOCKS
#endif
#endif
#endif
#ifdef DD_HASH_SCAN_BLOCKS
#include <emmintrin.h>
#endif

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

// ---- The default hash from whole blocks ----------------------------------------
// sdbm over a text whose length is not known yet, without a branch that
// depends on where the text ends: a search for the terminator that exits
// at a different place in every key is mispredicted on most lookups, and
// each misprediction keeps the next lookup's text from being fetched early.
// The text is read in the aligned 16-byte blocks that hold its first
// characters (an aligned block never crosses a page, and a block is read
// only once the one before it has shown that the text goes on into it), the
// characters outside the text are cleared, and the polynomial is summed
// over fixed powers of the multiplier by block position, with SSE2's
// multiply-add; multiplying by a power of the multiplier's inverse (it is
// odd, so it has one modulo 2^32) then gives the sum of dd_hash::sdbm.

constexpr size_t kScanBlock = 16;
constexpr size_t kScanBlocks = 3;  // 32 characters from any place in a block
constexpr size_t kScanBytes = kScanBlock * kScanBlocks;

// The inverse of an odd number modulo 2^32 (Newton's iteration; each step
// doubles the bits that are right, and x itself is right in three).
constexpr uint32_t odd_inverse(uint32_t x) {
  uint32_t y = x;
  for (int step = 0; step < 5; ++step) y *= 2u - x * y;
  return y;
}

// For block position j (0 to 47), the multiplier to the power 47 - j in two
// 16-bit halves as the signed multiply-add takes them: low is the low half
// read as signed, and high the high half with the borrow that reading takes
// from it added back. inverse[k] is the inverse multiplier to the power k.
struct alignas(kScanBlock) ScanPowers {
  int16_t low[kScanBytes];
  int16_t high[kScanBytes];
  uint32_t inverse[kScanBytes + 1];
};

constexpr ScanPowers make_scan_powers() {
  ScanPowers p{};
  uint32_t power = 1;
  for (size_t j = kScanBytes; j-- > 0;) {
    const uint32_t low = power & 0xFFFFu;
    p.low[j] = static_cast<int16_t>(low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000
                                                   : static_cast<int32_t>(low));
    const uint32_t high = ((power >> 16) + (low >> 15)) & 0xFFFFu;
    p.high[j] = static_cast<int16_t>(high >= 0x8000u ? static_cast<int32_t>(high) - 0x10000
                                                     : static_cast<int32_t>(high));
    power *= kSdbmMultiplier;
  }
  const uint32_t inverse = odd_inverse(kSdbmMultiplier);
  uint32_t inverse_power = 1;
  for (size_t k = 0; k <= kScanBytes; ++k) {
    p.inverse[k] = inverse_power;
    inverse_power *= inverse;
  }
  return p;
}

inline constexpr ScanPowers kScanPowers = make_scan_powers();
static_assert(kSdbmMultiplier * odd_inverse(kSdbmMultiplier) == 1u, "the inverse is exact");

#ifdef DD_HASH_SCAN_BLOCKS
namespace scan_detail {

#define DD_SCAN_INLINE inline __attribute__((always_inline))

// Where the first 0 byte of the block is, among the bytes set in mask: 16
// for none.
DD_SCAN_INLINE uint32_t first_zero(__m128i block, uint32_t mask) {
  const uint32_t zeros =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
  return static_cast<uint32_t>(__builtin_ctz((zeros & mask) | (1u << kScanBlock)));
}

// 0xFF in the first kScanBytes bytes, 0 in the rest: the 16 bytes from
// kBelow + kScanBytes - n have 0xFF in the first n of them (n up to 16) and
// none for n up to 0 down to -32.
alignas(kScanBlock) inline constexpr unsigned char kBelow[kScanBytes + 3 * kScanBlock] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// 0 in the first 16 bytes, 0xFF in the next 16: the 16 bytes from
// kFromOffset + 16 - offset have 0xFF from byte offset on.
alignas(kScanBlock) inline constexpr unsigned char kFromOffset[2 * kScanBlock] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The 16 bytes of kBelow from at.
DD_SCAN_INLINE __m128i below_from(uint32_t at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(&kBelow[at]));
}

// The multiply-adds of the block's characters where keep is 0xFF (the
// others count as 0) with the halves of their powers, added into low and
// high.
DD_SCAN_INLINE void add_block(__m128i block, __m128i keep, size_t first, __m128i *low,
                              __m128i *high) {
  const __m128i *const low_powers = reinterpret_cast<const __m128i *>(&kScanPowers.low[first]);
  const __m128i *const high_powers = reinterpret_cast<const __m128i *>(&kScanPowers.high[first]);
  const __m128i kept = _mm_and_si128(block, keep);
  const __m128i chars0 = _mm_srai_epi16(_mm_unpacklo_epi8(kept, kept), 8);
  const __m128i chars1 = _mm_srai_epi16(_mm_unpackhi_epi8(kept, kept), 8);
  *low = _mm_add_epi32(*low, _mm_add_epi32(_mm_madd_epi16(chars0, _mm_load_si128(low_powers)),
                                           _mm_madd_epi16(chars1, _mm_load_si128(low_powers + 1))));
  *high =
      _mm_add_epi32(*high, _mm_add_epi32(_mm_madd_epi16(chars0, _mm_load_si128(high_powers)),
                                         _mm_madd_epi16(chars1, _mm_load_si128(high_powers + 1))));
}

// 0xFF in every byte from the first 0xFF byte of z on. (Shifts and ors
// keep memcheck's view exact: the bytes past a key's end that a block holds
// are undefined to it, and a byte that an or with 0xFF sets is defined.)
DD_SCAN_INLINE __m128i from_first(__m128i z) {
  z = _mm_or_si128(z, _mm_slli_si128(z, 1));
  z = _mm_or_si128(z, _mm_slli_si128(z, 2));
  z = _mm_or_si128(z, _mm_slli_si128(z, 4));
  return _mm_or_si128(z, _mm_slli_si128(z, 8));
}

// 0xFF in every byte where the last byte of m is 0xFF, else 0.
DD_SCAN_INLINE __m128i last_byte_everywhere(__m128i m) {
  return _mm_shuffle_epi32(_mm_srai_epi32(m, 31), 0xFF);
}

// The sum of the four 32-bit lanes of low plus those of high shifted left by
// 16, times the inverse power that takes the text's sum to sdbm's.
DD_SCAN_INLINE uint32_t finish(__m128i low, __m128i high, uint32_t end) {
  __m128i sum = _mm_add_epi32(low, _mm_slli_epi32(high, 16));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  const uint32_t total = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
  return total * kScanPowers.inverse[kScanBytes - end] & kResultMask;
}

}  // namespace scan_detail

// sdbm_scan_blocks (below) over three blocks, for a text that goes on past
// its first two: kept out of the common path.
__attribute__((noinline)) inline size_t sdbm_scan_three_blocks(const char *text, uint32_t *hash) {
  using namespace scan_detail;
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text) % kScanBlock);
  const char *const start = text - offset;
  auto block_at = [start](uint32_t at) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(start + at));
  };
  // A block after one that holds the terminator is read from block 0's place
  // again, and none of its bytes is kept.
  const __m128i b0 = block_at(0);
  const uint32_t end0 = first_zero(b0, 0xFFFFu << offset);
  const __m128i b1 = block_at(end0 & kScanBlock);
  const uint32_t end1 = first_zero(b1, 0xFFFFu);
  const __m128i b2 = block_at((end0 & end1 & kScanBlock) << 1);
  const uint32_t end2 = first_zero(b2, 0xFFFFu);
  // The terminator's place from block 0's start (48 when none of the three
  // holds it).
  const uint32_t on0 = 0u - (end0 >> 4), on1 = 0u - (end1 >> 4);
  const uint32_t end = end0 + (on0 & (end1 + (on1 & end2)));
  const uint32_t length = end - offset;
  if (length > kSignificantChars) return 0;
  // Kept: block positions offset to end - 1.
  const __m128i from_offset = _mm_andnot_si128(below_from(kScanBytes - offset), below_from(0));
  __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
  add_block(b0, _mm_and_si128(from_offset, below_from(kScanBytes - end)), 0, &low, &high);
  add_block(b1, below_from(kScanBytes + kScanBlock - end), kScanBlock, &low, &high);
  add_block(b2, below_from(kScanBytes + 2 * kScanBlock - end), 2 * kScanBlock, &low, &high);
  *hash = finish(low, high, end);
  return length;
}

// Returns the length of text when it is 1 to 32 characters, with its sdbm
// hash (as dd_hash::sdbm gives it) in *hash; returns 0 for a longer text
// (*hash is then left as it was). text[0] must not be the terminator. Reads
// the aligned blocks that hold text's characters, terminator included, and
// no other memory. A text that ends within its first two blocks (any text
// of up to 16 characters, and of up to 31 that starts a block, as malloc's
// do) takes no branch on its length; the characters' masks come from the
// blocks themselves, so that the sum does not wait for the length.
DD_SCAN_INLINE size_t sdbm_scan_blocks(const char *text, uint32_t *hash) {
  using namespace scan_detail;
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text) % kScanBlock);
  const char *const start = text - offset;
  const __m128i in_text =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(&kFromOffset[kScanBlock - offset]));
  const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i *>(start));
  const __m128i z0 = _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_setzero_si128()), in_text);
  // Only where the first 0 is, never whether a mask is 0, decides what is
  // read next: memcheck follows a count of trailing zeros exactly past the
  // undefined bits above its first set one, and a comparison of the whole
  // mask it does not.
  const uint32_t end0 = static_cast<uint32_t>(
      __builtin_ctz(static_cast<uint32_t>(_mm_movemask_epi8(z0)) | (1u << kScanBlock)));
  // Block 0 again where the text ends in block 0; none of its bytes is kept.
  const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i *>(start + (end0 & kScanBlock)));
  const __m128i z1 = _mm_cmpeq_epi8(b1, _mm_setzero_si128());
  const uint32_t end1 = static_cast<uint32_t>(
      __builtin_ctz(static_cast<uint32_t>(_mm_movemask_epi8(z1)) | (1u << kScanBlock)));
  if (__builtin_expect((end0 & end1 & kScanBlock) != 0, 0))
    return sdbm_scan_three_blocks(text, hash);
  const __m128i past0 = from_first(z0);
  const __m128i kept0 = _mm_andnot_si128(past0, _mm_and_si128(b0, in_text));
  const __m128i kept1 =
      _mm_andnot_si128(_mm_or_si128(from_first(z1), last_byte_everywhere(past0)), b1);
  __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  add_block(kept0, all, 0, &low, &high);
  add_block(kept1, all, kScanBlock, &low, &high);
  const uint32_t end = end0 + ((0u - (end0 >> 4)) & end1);
  *hash = finish(low, high, end);
  return end - offset;
}
#endif  // DD_HASH_SCAN_BLOCKS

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
