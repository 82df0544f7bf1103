// Bucket counts for libhalvinedd: maps a requested capacity to a prime table
// size, from fixed thresholds for small requests and from one read of a
// 129-entry prime table for the rest, capped at 32771 buckets.
#include "halvinedd.h"

namespace {

// Entry i (1 to 128) is the smallest prime not below 256 * i, except entries
// 3, 46 and 119, which are the next primes up; entry 0 repeats entry 1.
constexpr uint32_t _dd_prime_table[129] = {
    257,   257,   521,   787,   1031,  1283,  1543,  1801,  2053,  2309,  2579,  2819,  3079,
    3329,  3593,  3847,  4099,  4357,  4621,  4871,  5147,  5381,  5639,  5897,  6151,  6421,
    6659,  6917,  7177,  7433,  7681,  7937,  8209,  8461,  8707,  8963,  9221,  9473,  9733,
    10007, 10243, 10499, 10753, 11027, 11273, 11527, 11779, 12037, 12289, 12547, 12809, 13063,
    13313, 13577, 13829, 14081, 14341, 14593, 14851, 15107, 15361, 15619, 15877, 16139, 16411,
    16649, 16901, 17159, 17417, 17669, 17921, 18181, 18433, 18691, 18947, 19207, 19457, 19717,
    19973, 20231, 20483, 20743, 21001, 21269, 21517, 21767, 22027, 22273, 22531, 22787, 23041,
    23297, 23557, 23813, 24071, 24329, 24593, 24841, 25097, 25349, 25601, 25867, 26113, 26371,
    26627, 26881, 27143, 27397, 27653, 27917, 28163, 28429, 28687, 28933, 29191, 29443, 29717,
    29959, 30211, 30469, 30727, 30977, 31237, 31489, 31751, 32003, 32257, 32531, 32771,
};

constexpr const uint32_t *_dd_largest_prime_in_table = &_dd_prime_table[128];
constexpr const uint32_t *_dd_smallest_prime_in_table = &_dd_prime_table[0];

// The sizes for requests up to 257; each one serves the requests from just
// above the previous size up to itself.
constexpr uint32_t kSmallSizes[] = {7, 11, 17, 37, 67, 131, 193};

constexpr uint32_t kTableStep = 256;
constexpr uint32_t kLargestTableRequest = kTableStep * 128;  // 32768

}  // namespace

extern "C" uint32_t dd_hashtable_size_for_requested_minimum(uint32_t n) {
  // Small requests: a comparison tree over the sizes, at most four deep.
  if (n <= *_dd_smallest_prime_in_table) {
    if (n <= kSmallSizes[3]) {
      if (n <= kSmallSizes[1]) return n <= kSmallSizes[0] ? kSmallSizes[0] : kSmallSizes[1];
      return n <= kSmallSizes[2] ? kSmallSizes[2] : kSmallSizes[3];
    }
    if (n <= kSmallSizes[5]) return n <= kSmallSizes[4] ? kSmallSizes[4] : kSmallSizes[5];
    return n <= kSmallSizes[6] ? kSmallSizes[6] : *_dd_smallest_prime_in_table;
  }
  if (n > kLargestTableRequest) return *_dd_largest_prime_in_table;
  return _dd_prime_table[(n + kTableStep - 1) / kTableStep];
}
