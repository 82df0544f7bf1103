// RATE arguments of the ratewall command: bytes per second, as curl's and
// wget's --limit-rate take them.
#pragma once

#include <stdint.h>

// Parses text as a rate: digits, optionally a decimal part, optionally one
// of the suffixes k, m, g (either case; 1024, 1024^2, 1024^3). The result is
// rounded down to whole bytes; 0 (written any way) means no limit. Returns
// false, leaving *rate alone, for anything else: empty text, a sign, blanks,
// another suffix, a value beyond 2^64 - 1, or one below a byte per second.
bool parse_rate(const char *text, uint64_t *rate);
