// Parsing of the ratewall command's RATE arguments, exactly and without the
// locale: 1.5m is 1572864 bytes per second, not what a double makes of it.
#include "rate.h"

namespace {

// Wide enough for a 64-bit rate times a suffix.
__extension__ typedef unsigned __int128 wide;

constexpr int kMaxFractionDigits = 18;  // 10^18 still fits 64 bits

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint64_t multiplier(char suffix) {
  switch (suffix) {
    case '\0':
      return 1;
    case 'k':
    case 'K':
      return 1024;
    case 'm':
    case 'M':
      return 1024 * 1024;
    case 'g':
    case 'G':
      return 1024 * 1024 * 1024;
    default:
      return 0;
  }
}

}  // namespace

bool parse_rate(const char *text, uint64_t *rate) {
  const char *p = text;
  if (!is_digit(*p)) return false;
  wide whole = 0;
  for (; is_digit(*p); ++p) {
    whole = whole * 10 + static_cast<unsigned>(*p - '0');
    if (whole > UINT64_MAX) return false;
  }
  uint64_t fraction = 0, scale = 1;
  if (*p == '.') {
    ++p;
    if (!is_digit(*p)) return false;
    for (int digits = 0; is_digit(*p); ++p, ++digits) {
      if (digits >= kMaxFractionDigits) continue;  // beyond a byte at any suffix
      fraction = fraction * 10 + static_cast<unsigned>(*p - '0');
      scale *= 10;
    }
  }
  const uint64_t unit = multiplier(*p);
  if (unit == 0 || (*p != '\0' && p[1] != '\0')) return false;
  const wide value = whole * unit + static_cast<wide>(fraction) * unit / scale;
  if (value > UINT64_MAX) return false;
  // 0.1 is not "no limit": a rate below one byte per second cannot be kept.
  if (value == 0 && (whole != 0 || fraction != 0)) return false;
  *rate = static_cast<uint64_t>(value);
  return true;
}
