// Parsing of the ratewall command's RATE arguments, exactly and without the
// locale: 1.5m is 1572864 bytes per second, not what a double makes of it.
#include "rate.h"

namespace {

// Wide enough for a 64-bit rate times a suffix.
__extension__ typedef unsigned __int128 wide;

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
  bool nonzero = false;  // any digit but 0: not "no limit"
  wide whole = 0;
  for (; is_digit(*p); ++p) {
    whole = whole * 10 + static_cast<unsigned>(*p - '0');
    nonzero |= *p != '0';
    if (whole > UINT64_MAX) return false;
  }
  const char *fraction_begin = p, *fraction_end = p;
  if (*p == '.') {
    ++p;
    if (!is_digit(*p)) return false;
    fraction_begin = p;
    for (; is_digit(*p); ++p) nonzero |= *p != '0';
    fraction_end = p;
  }
  const uint64_t unit = multiplier(*p);
  if (unit == 0 || (*p != '\0' && p[1] != '\0')) return false;
  // The whole bytes of 0.d1d2...dn times unit, exactly, from the last digit
  // back: floor((d + x) / 10) is floor((d + floor(x)) / 10) for a whole d.
  wide fraction = 0;
  for (const char *d = fraction_end; d > fraction_begin; --d)
    fraction = (static_cast<wide>(static_cast<unsigned>(d[-1] - '0')) * unit + fraction) / 10;
  const wide value = whole * unit + fraction;
  if (value > UINT64_MAX) return false;
  // 0.1 is not "no limit": a rate below one byte per second cannot be kept.
  if (value == 0 && nonzero) return false;
  *rate = static_cast<uint64_t>(value);
  return true;
}
