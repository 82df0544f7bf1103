// The bucket number of a hash: its remainder by the bucket count, computed
// with a multiply by a reciprocal found at creation instead of a division.
// Rules: pure functions, safe from any thread; divisors 2 to 65535.
// Internal; not installed; the tests check the remainder against the %
// operator for every bucket count the library makes.
#ifndef DD_BUCKET_MATH_H
#define DD_BUCKET_MATH_H

#include <stdint.h>

namespace dd_bucket {

// Unsigned division of any 32-bit value by a fixed divisor from 2 to 65535
// (the round-up reciprocal method of Granlund and Montgomery): with
// l = ceil(log2 d) and m = floor(2^32 * (2^l - d) / d) + 1,
// n / d = (t + ((n - t) >> 1)) >> (l - 1) where t = (m * n) >> 32.
// Only a 32 x 32 -> 64-bit multiply is needed, which i386 does in one
// instruction; no 64-bit division helper is called.
struct Divisor {
  uint32_t divisor;
  uint32_t multiplier;
  uint32_t shift;  // l - 1
};

inline Divisor make_divisor(uint32_t d) {
  uint32_t l = 0;
  while ((1u << l) < d) ++l;
  // floor(((2^l - d) << 32) / d) by long division in 16-bit steps; every
  // partial remainder is below d < 2^16, so nothing overflows 32 bits.
  const uint32_t high = (1u << l) - d;
  const uint32_t upper = (high << 16) / d;
  const uint32_t lower = (((high << 16) % d) << 16) / d;
  return Divisor{d, ((upper << 16) | lower) + 1, l - 1};
}

inline uint32_t remainder(const Divisor &v, uint32_t n) {
  const uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(v.multiplier) * n) >> 32);
  const uint32_t q = (t + ((n - t) >> 1)) >> v.shift;
  return n - q * v.divisor;
}

}  // namespace dd_bucket

#endif  // DD_BUCKET_MATH_H
