// The one set of fakes the grant sources (buffers.cpp, pacing.cpp,
// tree_budget.cpp) are built against in the unit tests and the fuzz target:
// a fake clock that moves only by the sleeps of the code under test and by
// what a test adds, the socket table, the blocking mode as the record says,
// no real sleep, and the trace handed line by line to g_grant_trace when a
// test sets it. Include it in exactly one source of a test program: it
// defines the library functions it stands in for.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <vector>

#include "internal.h"

struct GrantClock {
  long long micros = 0;               // wall time, in microseconds since the epoch
  std::vector<unsigned long> sleeps;  // every sleep asked for, in order
};
inline GrantClock g_grant_clock;

inline void grant_clock_now(struct timeval *now) {
  now->tv_sec = static_cast<time_t>(g_grant_clock.micros / 1000000);
  now->tv_usec = static_cast<suseconds_t>(g_grant_clock.micros % 1000000);
}

inline void grant_clock_sleep(unsigned long micros) {
  g_grant_clock.sleeps.push_back(micros);
  g_grant_clock.micros += static_cast<long long>(micros);
}

inline const ratelim_clock kGrantClock = {grant_clock_now, grant_clock_sleep};

// The same clock for the tree budgets (TreeClock), in nanoseconds.
inline int64_t grant_clock_ns() { return static_cast<int64_t>(g_grant_clock.micros) * 1000; }

// Receives each formatted piece of trace; null: the trace is dropped.
inline void (*g_grant_trace)(const char *piece) = nullptr;

trackedsocket Socket[RATEWALL_TABLE_SIZE];

void karvel_log(const char *format, ...) {
  if (!g_grant_trace) return;
  char piece[512];
  va_list args;
  va_start(args, format);
  vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  g_grant_trace(piece);
}

bool trackedsocket_nonblocking(const trackedsocket *record) { return record->nonblocking != 0; }

// The real sleep never runs: the clock above is the only one.
int sys_sleep(unsigned long) { return 0; }
