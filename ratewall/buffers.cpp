// Rate-limit buffers of libratewall: queues of received (or written) bytes,
// one heap block per put, handed out from the head in grants of at most
// MaxBytesPerSec bytes per one-second window of the wall clock. Time comes
// from RatelimClock, the blocking mode from trackedsocket_nonblocking(); no
// kernel call is made here. Datagram sockets, whose datagrams are never
// split, keep one window for all their datagrams instead (at the end).
#include "internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

// Zero means no limit: window_get() then caps a grant only by max and the bytes left, and the
// datagram windows let everything through uncounted.
uint64_t MaxBytesPerSec = kDefaultBytesPerSec;

namespace {

void wall_clock_now(struct timeval *now) { gettimeofday(now, nullptr); }

// The clock's sleep returns nothing, so an interrupted sleep shows only as EINTR in errno.
void real_sleep(unsigned long micros) {
  if (sys_sleep(micros) != 0) errno = EINTR;
}

const ratelim_clock kWallClock = {wall_clock_now, real_sleep};

}  // namespace

const ratelim_clock *RatelimClock = &kWallClock;
// While null, the one-second windows below decide; once set, ratelim_get(), micros_to_grantable()
// and holds_spent_window() turn to it instead.
const ratelim_strategy *RatelimStrategy = nullptr;

long clock_micros() {
  struct timeval now;
  RatelimClock->now(&now);
  return timeval_micros(now);
}

void blocking_sleep(unsigned long micros) {
  karvel_log("      >> sleeping for %lu microseconds on blocking socket...\n", micros);
  RatelimClock->sleep(micros);
}

// The pause comes first because the sleep may itself leave EINTR in errno; the caller must find
// EAGAIN.
void ratelim_refuse(unsigned long pause) {
  RatelimClock->sleep(pause);
  errno = EAGAIN;
}

/* ---------------------------------------------------------------------------
 * The lifetime of a record's queues
 * ------------------------------------------------------------------------- */

namespace {

// Lets a thread go on using queue blocks while another ends the record. users counts the holders,
// generation counts the ends, and lock guards both along with set_aside.
struct queue_life {
  uint32_t generation;
  uint32_t users;
  bool lock;
  ratelim *set_aside;  // the queues of ended records, freed at the last release
};
queue_life Lives[RATEWALL_TABLE_SIZE];

// The index is the record's position in Socket, so record must point into that table, never at a
// copy.
queue_life &life_of(const trackedsocket *record) { return Lives[record - Socket]; }

// Appends the queue to the list of blocks set aside.
void set_aside(queue_life &life, ratelim **queue) {
  if (!*queue) return;
  // Walks to the end of the queue to hang the older list behind it: queue A, B with C already set
  // aside gives A, B, C. The caller's pointer ends up null, so its later ratelim_destroy() frees
  // nothing.
  ratelim **tail = queue;
  while (*tail) tail = &(*tail)->next;
  *tail = life.set_aside;
  life.set_aside = *queue;
  *queue = nullptr;
}

}  // namespace

// A spin lock that is not recursive: a thread taking it twice for one record spins forever. Keep
// the work under it short.
void queues_lock(const trackedsocket *record) {
  queue_life &life = life_of(record);
  while (__atomic_test_and_set(&life.lock, __ATOMIC_ACQUIRE)) {
  }
}

void queues_unlock(const trackedsocket *record) {
  __atomic_clear(&life_of(record).lock, __ATOMIC_RELEASE);
}

// Until the matching queues_release(), blocks that queues_end() detaches stay allocated. Comparing
// the returned number with queues_generation() later tells whether the record ended in between.
uint32_t queues_hold(const trackedsocket *record) {
  queue_life &life = life_of(record);
  queues_lock(record);
  ++life.users;
  const uint32_t generation = life.generation;
  queues_unlock(record);
  return generation;
}

void queues_release(const trackedsocket *record) {
  queue_life &life = life_of(record);
  queues_lock(record);
  ratelim *freed = nullptr;
  if (--life.users == 0) {
    // The last holder takes the list under the lock but frees it after unlocking, so that others
    // do not spin during the frees.
    freed = life.set_aside;
    life.set_aside = nullptr;
  }
  queues_unlock(record);
  ratelim_destroy(&freed);
}

uint32_t queues_generation(const trackedsocket *record) {
  return __atomic_load_n(&life_of(record).generation, __ATOMIC_ACQUIRE);
}

void queues_end(trackedsocket *record) {
  queue_life &life = life_of(record);
  queues_lock(record);
  // Writers hold the lock, but queues_generation() reads without it, hence the atomic store.
  __atomic_store_n(&life.generation, life.generation + 1, __ATOMIC_RELEASE);
  ratelim *read_queue = record->read_queue;
  ratelim *write_queue = record->write_queue;
  record->read_queue = nullptr;
  record->write_queue = nullptr;
  // With no holder the local pointers stay set and the blocks are freed below, outside the lock;
  // with holders set_aside() nulls them and the last release frees the blocks.
  if (life.users > 0) {
    set_aside(life, &read_queue);
    set_aside(life, &write_queue);
  }
  queues_unlock(record);
  ratelim_destroy(&read_queue);
  ratelim_destroy(&write_queue);
}

// Only the forking thread exists in the child: a lock or hold of another thread would never be
// given up, so both are reset without locking. Calling this while other threads run would free
// blocks they use.
void queues_fork_child() {
  for (long fd = 0; fd < RATEWALL_TABLE_SIZE; ++fd) {
    queue_life &life = Lives[fd];
    __atomic_clear(&life.lock, __ATOMIC_RELAXED);
    life.users = 0;
    ratelim_destroy(&life.set_aside);
    ratelim_destroy(&Socket[fd].read_queue);
    ratelim_destroy(&Socket[fd].write_queue);
  }
}

unsigned char *ratelim_data(ratelim *buffer) {
  return reinterpret_cast<unsigned char *>(buffer + 1);
}

// A start of zero lies before any present-day second, so the first get opens a new window.
void ratelim_init(ratelim *buffer) {
  buffer->start.tv_sec = 0;
  buffer->start.tv_usec = 0;
  buffer->used = 0;
  buffer->pos = 0;
  buffer->len = 0;
  buffer->next = nullptr;
}

void ratelim_destroy(ratelim **queue) {
  ratelim *buffer = *queue;
  while (buffer) {
    ratelim *next = buffer->next;
    free(buffer);
    buffer = next;
  }
  *queue = nullptr;
}

// Returns count (also when no memory was left and nothing was queued).
size_t ratelim_put(ratelim **queue, const void *bytes, size_t count) {
  karvel_log("      >> %s(len=%zu)\n", "ratelim_put", count);
  if (count == 0) return 0;
  // A count that cannot be added to the header size cannot be allocated either.
  if (count > SIZE_MAX - sizeof(ratelim)) return count;
  // Header and bytes share one allocation, which is why ratelim_data() points just past the header
  // and one free() releases both.
  ratelim *buffer = static_cast<ratelim *>(malloc(sizeof(ratelim) + count));
  if (!buffer) return count;
  ratelim_init(buffer);
  ratelim **tail = queue;
  while (*tail) tail = &(*tail)->next;
  *tail = buffer;
  memcpy(ratelim_data(buffer), bytes, count);
  buffer->len = count;
  return count;
}

void begin_get(ratelim **queue, const unsigned char **out, size_t max, int flags,
               ratelim_outcome *outcome) {
  outcome->refused = false;
  outcome->drained = nullptr;
  karvel_log("        >> %s(%p, %p, %zu, %d)...\n", "ratelim_get", static_cast<void *>(queue),
             static_cast<void *>(out), max, flags);
}

void trace_get_result(size_t grant, const ratelim *r) {
  karvel_log("            >> %s(...) = %zd {r=%p r->pos=%zu r->len=%zu}\n", "ratelim_get",
             static_cast<ssize_t>(grant), static_cast<const void *>(r),
             static_cast<size_t>(r ? r->pos : 0), static_cast<size_t>(r ? r->len : 0));
}

size_t ratelim_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                   int flags, ratelim_outcome *outcome) {
  if (RatelimStrategy) return RatelimStrategy->get(record, queue, out, max, flags, outcome);
  return window_get(record, queue, out, max, flags, outcome);
}

// The window lives in the head block. With a limit of 1000 and a block of 1500, a first get with
// max 4096 grants 1000; another in the same second is refused on a nonblocking socket; one in the
// next second grants the last 500 and drains the block.
size_t window_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                  int flags, ratelim_outcome *outcome) {
  const bool peek = (flags & kFlagPeek) != 0;
  begin_get(queue, out, max, flags, outcome);
  ratelim *r = *queue;
  size_t grant = 0;
  if (r && r->pos < r->len) {
    struct timeval now;
    RatelimClock->now(&now);
    const bool new_second = now.tv_sec > r->start.tv_sec;
    // A peek clears used but leaves start alone, so the next real get still sees a new second and
    // opens the window properly.
    if (new_second) r->used = 0;
    if (!peek) {
      if (new_second) r->start = now;
      if (MaxBytesPerSec != 0 && r->used == MaxBytesPerSec) {
        if (trackedsocket_nonblocking(record)) {
          ratelim_refuse();
          outcome->refused = true;
          return 0;
        }
        blocking_sleep(static_cast<unsigned long>(kMicrosPerSecond - r->start.tv_usec));
        r->used = 0;
      }
    }
    uint64_t left = r->len - r->pos;
    grant = max < left ? max : left;
    // A peek skips the refusal and the sleep above, so with a spent window it gets 0 here.
    if (MaxBytesPerSec != 0 && grant > MaxBytesPerSec - r->used) grant = MaxBytesPerSec - r->used;
    *out = ratelim_data(r) + r->pos;
    if (!peek) {
      r->used += grant;
      r->pos += grant;
      if (r->pos == r->len) {
        *queue = r->next;
        if (r->next) r->next->start = now;
        // The block is unlinked but not freed, since *out still points into it; it is handed on
        // through outcome.
        outcome->drained = r;
      }
    }
  }
  trace_get_result(grant, r);
  return grant;
}

// With another strategy: until the earliest queue that holds_spent_window()
// found held since the last call may grant again.
long micros_to_grantable() {
  if (RatelimStrategy) return RatelimStrategy->micros_to_held();
  struct timeval now;
  RatelimClock->now(&now);
  // Windows turn with the clock's whole second, so at .250000 the wait is 750000 microseconds.
  return kMicrosPerSecond - now.tv_usec;
}

bool holds_spent_window(const trackedsocket *record, size_t granted) {
  // Drained blocks leave the queue, so a queue still there after a zero grant means that bytes are
  // waiting for budget.
  const bool held = granted == 0 && record->read_queue != nullptr;
  if (held && RatelimStrategy) RatelimStrategy->note_held(record);
  return held;
}

/* ---------------------------------------------------------------------------
 * Datagram windows
 * ------------------------------------------------------------------------- */

namespace {

// Opens a fresh window when the clock's second has changed since w began.
void window_turn(ratelim_window *w) {
  struct timeval now;
  RatelimClock->now(&now);
  // A window opened at 10.9 s is replaced at 11.0 s; a clock set back keeps the old window.
  if (now.tv_sec > w->start.tv_sec) {
    w->start = now;
    w->used = 0;
  }
}

}  // namespace

bool ratelim_window_fits(ratelim_window *window, size_t len) {
  if (MaxBytesPerSec == 0) return true;
  window_turn(window);
  // The first datagram of a window passes whatever its size; one larger than the limit could
  // otherwise never go.
  if (window->used == 0) return true;
  // Such a datagram takes used past the limit (1500 of 1000), so the first test must come before
  // the unsigned subtraction, which would wrap.
  return window->used < MaxBytesPerSec && len <= MaxBytesPerSec - window->used;
}

void ratelim_window_wait(ratelim_window *window) {
  blocking_sleep(static_cast<unsigned long>(micros_to_grantable()));
  RatelimClock->now(&window->start);
  window->used = 0;
}

void ratelim_window_count(ratelim_window *window, size_t len) {
  if (MaxBytesPerSec == 0) return;
  // Turning first books the bytes to the present second instead of one already over.
  window_turn(window);
  window->used += len;
}
