// The stream pace of libratewall (KARVEL_PACE=stream): instead of a fresh
// budget for every queued buffer, each tracked socket (or, with
// KARVEL_SCOPE=process, the whole process) has one byte budget per direction
// that fills continuously at MaxBytesPerSec bytes per second up to one
// second's worth. Grants are taken from it whatever the buffers, so over any
// interval the bytes handed out stay within the rate times the interval plus
// one budget. The budget starts empty when the socket is made.
#include "internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

PaceMode Pace = kPaceBuffer;
ScopeMode Scope = kScopeSocket;
uint64_t WriteBytesPerSec = 0;
bool WriteBudgetOwn = false;

namespace {

constexpr uint64_t kMicros = static_cast<uint64_t>(kMicrosPerSecond);

// One budget per socket and direction, and the two of the process scope.
pace_bucket ReadBuckets[RATEWALL_TABLE_SIZE];
pace_bucket WriteBuckets[RATEWALL_TABLE_SIZE];
pace_bucket ProcessRead;
pace_bucket ProcessWrite;

// The earliest moment, in clock microseconds, at which a queue found waiting
// on its budget by holds_spent_window() may grant again; 0 when none was
// found since the last look. Shared by all threads: a wait that reads a
// moment another thread stored only wakes early or late and looks again.
long EarliestHeld = 0;

long clock_micros_now() {
  struct timeval now;
  RatelimClock->now(&now);
  return now.tv_sec * kMicrosPerSecond + now.tv_usec;
}

uint64_t write_rate() { return WriteBudgetOwn ? WriteBytesPerSec : MaxBytesPerSec; }

// The budget of a queue's direction.
uint64_t rate_for(const trackedsocket *record, ratelim *const *queue) {
  return queue == &record->write_queue ? write_rate() : MaxBytesPerSec;
}

pace_bucket *bucket_for(const trackedsocket *record, ratelim *const *queue) {
  const bool write = queue == &record->write_queue;
  if (Scope == kScopeProcess) return write ? &ProcessWrite : &ProcessRead;
  const long index = record - Socket;
  return write ? &WriteBuckets[index] : &ReadBuckets[index];
}

// Empties bucket as of now (its lock is left as it is).
void bucket_start(pace_bucket *bucket, long now) {
  bucket->tokens = 0;
  bucket->frac = 0;
  bucket->last = now;
  bucket->started = true;
}

} // namespace

void pace_refill(pace_bucket *bucket, uint64_t rate, long now) {
  if (!bucket->started) bucket_start(bucket, now);
  if (now <= bucket->last) {
    // The clock went back: nothing is earned until it passes the last look.
    bucket->last = now < bucket->last ? now : bucket->last;
    return;
  }
  const uint64_t elapsed = static_cast<uint64_t>(now - bucket->last);
  bucket->last = now;
  if (bucket->tokens >= rate || elapsed >= kMicros) {
    bucket->tokens = rate;
    bucket->frac = 0;
    return;
  }
  // rate bytes per second over elapsed (< 1 s) microseconds, exactly: the
  // whole part elapsed * (rate / 1e6) stays below rate, the rest below 1e12.
  const uint64_t whole = elapsed * (rate / kMicros);
  const uint64_t part = elapsed * (rate % kMicros) + bucket->frac;
  const uint64_t earned = whole + part / kMicros;
  if (earned >= rate - bucket->tokens) {
    bucket->tokens = rate;
    bucket->frac = 0;
  } else {
    bucket->tokens += earned;
    bucket->frac = part % kMicros;
  }
}

uint64_t pace_micros_until(const pace_bucket *bucket, uint64_t rate, uint64_t want) {
  if (want > rate) want = rate;
  if (bucket->tokens >= want) return 0;
  const uint64_t missing = want - bucket->tokens;
  // missing * 1e6 byte-microseconds minus what is already earned, at rate
  // per microsecond, rounded up.
  if (missing <= UINT64_MAX / kMicros) {
    const uint64_t owed = missing * kMicros - bucket->frac;
    return owed / rate + (owed % rate != 0);  // (owed + rate - 1) would wrap near 2^64
  }
  const long double owed = static_cast<long double>(missing) * kMicros;
  return static_cast<uint64_t>(owed / static_cast<long double>(rate)) + 1;
}

void pace_socket_started(int fd) {
  if (Pace != kPaceStream) return;
  const long now = clock_micros_now();
  if (Scope == kScopeProcess) {
    if (!ProcessRead.started) bucket_start(&ProcessRead, now);
    if (!ProcessWrite.started) bucket_start(&ProcessWrite, now);
    return;
  }
  bucket_start(&ReadBuckets[fd], now);
  bucket_start(&WriteBuckets[fd], now);
}

namespace {
const ratelim_strategy kStreamStrategy = {stream_get, stream_note_held, stream_micros_to_held};
} // namespace

void pace_configure(const char *pace, const char *scope) {
  Pace = kPaceBuffer;
  RatelimStrategy = nullptr;
  Scope = kScopeSocket;
  if (pace && strcmp(pace, "stream") == 0) {
    Pace = kPaceStream;
    RatelimStrategy = &kStreamStrategy;
  } else if (pace && strcmp(pace, "buffer") != 0) {
    karvel_log("KARVEL_PACE=%s is neither buffer nor stream: using buffer\n", pace);
  }
  // Until the tree's own budget is in, a tree shares the process's.
  if (scope && (strcmp(scope, "process") == 0 || strcmp(scope, "tree") == 0)) {
    Scope = kScopeProcess;
  } else if (scope && strcmp(scope, "socket") != 0) {
    karvel_log("KARVEL_SCOPE=%s is neither socket nor process: using socket\n", scope);
  }
}

namespace {

// Process-scope budgets are shared by every thread: each look at one is made
// under its spin lock (held for a few instructions, never across a sleep).
void bucket_lock(pace_bucket *bucket) {
  while (__atomic_test_and_set(&bucket->lock, __ATOMIC_ACQUIRE)) {
  }
}

void bucket_unlock(pace_bucket *bucket) { __atomic_clear(&bucket->lock, __ATOMIC_RELEASE); }

// Takes up to allowed bytes from bucket. A peek takes nothing. A blocking
// caller waits until the grant can be whole (or a whole budget) and gets at
// least one byte; a non-blocking one gets what is there, or 0 and *refused
// after a short pause when nothing is.
// The blocking mode is asked of the kernel only when the budget falls short.
uint64_t bucket_take(pace_bucket *bucket, uint64_t rate, uint64_t allowed, bool peek,
                     const trackedsocket *record, bool *refused) {
  const uint64_t want = allowed < rate ? allowed : rate;
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros_now());
  const bool short_of_budget = !peek && bucket->tokens < want;
  const bool nonblocking = short_of_budget && trackedsocket_nonblocking(record);
  if (short_of_budget && bucket->tokens == 0 && nonblocking) {
    // The pause keeps a caller that retries at once from spinning; it never
    // outlasts the moment the next byte is allowed.
    uint64_t pause = pace_micros_until(bucket, rate, 1);
    bucket_unlock(bucket);
    if (pause > kRefusalPauseMicros) pause = kRefusalPauseMicros;
    RatelimClock->sleep(static_cast<unsigned long>(pause));
    *refused = true;
    return 0;
  }
  if (short_of_budget && !nonblocking) {
    // Again if the clock was set back meanwhile, or another thread took the
    // shared budget first.
    while (bucket->tokens < want) {
      const uint64_t wait = pace_micros_until(bucket, rate, want);
      bucket_unlock(bucket);
      karvel_log("      >> pacing: sleeping for %lu microseconds for %lu bytes...\n",
                 static_cast<unsigned long>(wait), static_cast<unsigned long>(want));
      RatelimClock->sleep(static_cast<unsigned long>(wait));
      bucket_lock(bucket);
      pace_refill(bucket, rate, clock_micros_now());
      if (bucket->tokens > 0) break;
    }
  }
  const uint64_t grant = allowed < bucket->tokens ? allowed : bucket->tokens;
  if (!peek) bucket->tokens -= grant;
  bucket_unlock(bucket);
  return grant;
}

} // namespace

// Grants from the head of queue under the stream budget. The trace lines of
// entry and result are those of the buffer pace; a blocking sleep has its own
// line with its length and the bytes it waits for. A refusal writes no
// result line, as with the buffer pace.
size_t stream_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                  int flags, ratelim_outcome *outcome) {
  const bool peek = (flags & kFlagPeek) != 0;
  begin_get(queue, out, max, flags, outcome);
  ratelim *r = *queue;
  size_t grant = 0;
  if (r && r->pos < r->len) {
    const uint64_t left = r->len - r->pos;
    uint64_t allowed = max < left ? max : left;
    const uint64_t rate = rate_for(record, queue);
    if (rate != 0 && allowed > 0) {
      allowed = bucket_take(bucket_for(record, queue), rate, allowed, peek, record,
                            &outcome->refused);
      if (outcome->refused) {
        errno = EAGAIN;
        return 0;
      }
    }
    grant = static_cast<size_t>(allowed);
    *out = ratelim_data(r) + r->pos;
    if (!peek) {
      r->pos += grant;
      if (r->pos == r->len) {
        *queue = r->next;
        outcome->drained = r;
      }
    }
  }
  trace_get_result(grant, r);
  return grant;
}

void stream_note_held(const trackedsocket *record) {
  if (MaxBytesPerSec == 0) return;
  pace_bucket *bucket = bucket_for(record, &record->read_queue);
  const long now = clock_micros_now();
  bucket_lock(bucket);
  pace_refill(bucket, MaxBytesPerSec, now);
  const long at = now + static_cast<long>(pace_micros_until(bucket, MaxBytesPerSec, 1));
  bucket_unlock(bucket);
  const long earliest = __atomic_load_n(&EarliestHeld, __ATOMIC_RELAXED);
  if (earliest == 0 || at < earliest) __atomic_store_n(&EarliestHeld, at, __ATOMIC_RELAXED);
}

long stream_micros_to_held() {
  const long at = __atomic_exchange_n(&EarliestHeld, 0, __ATOMIC_RELAXED);
  // Nothing noted: look again within a millisecond.
  if (at == 0) return kMicrosPerMilli;
  const long wait = at - clock_micros_now();
  return wait > 0 ? wait : 0;
}

bool stream_datagram_fits(const trackedsocket *record, size_t len) {
  pace_bucket *bucket = bucket_for(record, &record->read_queue);
  bucket_lock(bucket);
  pace_refill(bucket, MaxBytesPerSec, clock_micros_now());
  const bool fits = pace_micros_until(bucket, MaxBytesPerSec, len) == 0;
  bucket_unlock(bucket);
  return fits;
}

void stream_datagram_wait(const trackedsocket *record, size_t len) {
  pace_bucket *bucket = bucket_for(record, &record->read_queue);
  const uint64_t want = len < MaxBytesPerSec ? len : MaxBytesPerSec;
  for (;;) {
    bucket_lock(bucket);
    pace_refill(bucket, MaxBytesPerSec, clock_micros_now());
    const uint64_t wait = pace_micros_until(bucket, MaxBytesPerSec, want);
    bucket_unlock(bucket);
    if (wait == 0) return;
    karvel_log("      >> pacing: sleeping for %lu microseconds for %lu bytes...\n",
               static_cast<unsigned long>(wait), static_cast<unsigned long>(want));
    RatelimClock->sleep(static_cast<unsigned long>(wait));
  }
}

void stream_datagram_count(const trackedsocket *record, size_t len) {
  pace_bucket *bucket = bucket_for(record, &record->read_queue);
  bucket_lock(bucket);
  pace_refill(bucket, MaxBytesPerSec, clock_micros_now());
  bucket->tokens -= len < bucket->tokens ? len : bucket->tokens;
  bucket_unlock(bucket);
}

void stream_give_back(const trackedsocket *record, size_t bytes) {
  const uint64_t rate = write_rate();
  if (rate == 0) return;
  pace_bucket *bucket = bucket_for(record, &record->write_queue);
  bucket_lock(bucket);
  const uint64_t room = rate - bucket->tokens;
  bucket->tokens += bytes < room ? bytes : room;
  bucket_unlock(bucket);
}

bool stream_budget_empty(const trackedsocket *record) {
  if (MaxBytesPerSec == 0) return false;
  pace_bucket *bucket = bucket_for(record, &record->read_queue);
  bucket_lock(bucket);
  pace_refill(bucket, MaxBytesPerSec, clock_micros_now());
  const bool empty = bucket->tokens == 0;
  bucket_unlock(bucket);
  return empty;
}
