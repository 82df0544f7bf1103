// The stream pace of libratewall (KARVEL_PACE=stream): instead of a fresh
// budget for every queued buffer, each tracked socket (or, with
// KARVEL_SCOPE=process, the whole process; with tree, every process under one
// ratewall command, see tree_budget.cpp) has one byte budget per direction
// that fills continuously at MaxBytesPerSec bytes per second up to one
// second's worth. Grants are taken from it whatever the buffers, so over any
// interval the bytes handed out stay within the rate times the interval plus
// one budget. The budget starts empty when the socket is made, but for the
// head start of a fast socket in the socket scope (bucket_started).
#include "budget.h"

#include <errno.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <string.h>

PaceMode Pace = kPaceBuffer;
ScopeMode Scope = kScopeSocket;
bool HeadStarts = false;
uint64_t WriteBytesPerSec = 0;
bool WriteBudgetOwn = false;

namespace {

constexpr uint64_t kMicros = static_cast<uint64_t>(kMicrosPerSecond);

// One budget per socket and direction, and the two of the process scope,
// in memory that the children of a fork share with their parent, so that a
// socket (or process) budget shared through fork is counted once. A socket
// budget is a slot of the shared memory that the socket's record names
// (SlotOf, private, inherited by a child with the socket); a slot counts the
// processes whose records name it and is free again when none does. A
// process that ends without closing (a child's _exit) keeps its count, so
// slots can run out: a socket then has a budget of its own process only.
constexpr uint32_t kBudgetSlots = RATEWALL_TABLE_SIZE;
struct budget_slot {
  pace_bucket read;
  pace_bucket write;
  uint32_t owners;
};
struct shared_budgets {
  pace_bucket process_read;
  pace_bucket process_write;
  pace_bucket head_start[2];  // the reserves of new sockets' head starts, per direction
  budget_slot slot[kBudgetSlots];
};
shared_budgets *Shared = nullptr;
uint32_t SlotOf[RATEWALL_TABLE_SIZE];  // the slot's number + 1; 0: a private budget
uint32_t NextSlot = 0;                 // where the search for a free slot starts
pace_bucket ReadBuckets[RATEWALL_TABLE_SIZE];
pace_bucket WriteBuckets[RATEWALL_TABLE_SIZE];
pace_bucket ProcessRead;
pace_bucket ProcessWrite;

// Maps the shared budgets once; without them every budget is private.
void map_shared_budgets() {
  if (Shared) return;
  void *map = mmap(nullptr, sizeof(shared_budgets), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return;
  Shared = static_cast<shared_budgets *>(map);
}

// Claims a free slot for a new socket; 0 when none is left.
uint32_t claim_slot() {
  for (uint32_t tried = 0; tried < kBudgetSlots; ++tried) {
    const uint32_t at = __atomic_fetch_add(&NextSlot, 1, __ATOMIC_RELAXED) % kBudgetSlots;
    uint32_t none = 0;
    if (__atomic_compare_exchange_n(&Shared->slot[at].owners, &none, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      // No one else uses a free slot: its turns start afresh.
      Shared->slot[at].read = pace_bucket();
      Shared->slot[at].write = pace_bucket();
      return at + 1;
    }
  }
  return 0;
}

void release_slot(int fd) {
  const uint32_t slot = __atomic_exchange_n(&SlotOf[fd], 0, __ATOMIC_ACQ_REL);
  if (slot != 0) __atomic_fetch_sub(&Shared->slot[slot - 1].owners, 1, __ATOMIC_ACQ_REL);
}

// The shared slot that holds bucket, or null for a budget of another kind.
budget_slot *slot_holding(const pace_bucket *bucket) {
  if (!Shared) return nullptr;
  const char *at = reinterpret_cast<const char *>(bucket);
  const char *first = reinterpret_cast<const char *>(&Shared->slot[0]);
  const char *end = reinterpret_cast<const char *>(&Shared->slot[kBudgetSlots]);
  if (at < first || at >= end) return nullptr;
  return &Shared->slot[static_cast<size_t>(at - first) / sizeof(budget_slot)];
}

// A caller waiting on a socket's budget counts as one of its slot's owners,
// so that a close in another thread does not free the slot for a new
// socket while the wait still uses it.
void slot_hold(const pace_bucket *bucket) {
  if (budget_slot *slot = slot_holding(bucket))
    __atomic_fetch_add(&slot->owners, 1, __ATOMIC_ACQ_REL);
}

void slot_drop(const pace_bucket *bucket) {
  if (budget_slot *slot = slot_holding(bucket))
    __atomic_fetch_sub(&slot->owners, 1, __ATOMIC_ACQ_REL);
}

// The earliest moment, in clock microseconds, at which a queue found waiting
// on its budget by holds_spent_window() may grant again; 0 when none was
// found since the last look. Shared by all threads: a wait that reads a
// moment another thread stored only wakes early or late and looks again.
long EarliestHeld = 0;

// Empties bucket as of now (its lock is left as it is).
void bucket_start(pace_bucket *bucket, long now) {
  bucket->tokens = 0;
  bucket->frac = 0;
  bucket->last = now;
  bucket->started = true;
}

// Process-scope budgets are shared by every thread: each look at one is made
// under its spin lock (held for a few instructions, never across a sleep).
// A fork takes the process budgets' locks first (pace_fork_prepare), so no
// child inherits one held.
void bucket_lock(pace_bucket *bucket) {
  while (__atomic_test_and_set(&bucket->lock, __ATOMIC_ACQUIRE)) {
  }
}

void bucket_unlock(pace_bucket *bucket) { __atomic_clear(&bucket->lock, __ATOMIC_RELEASE); }

}  // namespace

pace_bucket *ProcessReadBucket = &ProcessRead;
pace_bucket *ProcessWriteBucket = &ProcessWrite;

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

uint64_t pace_rate(PaceDirection direction) {
  return direction == kPaceWrite && WriteBudgetOwn ? WriteBytesPerSec : MaxBytesPerSec;
}

pace_bucket *pace_budget_for(const trackedsocket *record, PaceDirection direction) {
  const bool write = direction == kPaceWrite;
  if (Scope == kScopeProcess) return write ? ProcessWriteBucket : ProcessReadBucket;
  const long index = record - Socket;
  const uint32_t slot = __atomic_load_n(&SlotOf[index], __ATOMIC_ACQUIRE);
  if (slot != 0) return write ? &Shared->slot[slot - 1].write : &Shared->slot[slot - 1].read;
  return write ? &WriteBuckets[index] : &ReadBuckets[index];
}

uint64_t pace_quantum(uint64_t rate) {
  uint64_t quantum = rate / (kMicros / kQuantumMicros);
  if (quantum < kQuantumFloor) quantum = kQuantumFloor;
  return quantum < rate ? quantum : rate;
}

namespace {

// The budget the settings chose (pace_configure).
const budget_ops *Budget = &kBucketBudget;

// A new socket of the socket scope starts holding the smallest grant
// (kQuantumFloor), so that a short exchange, a request and its reply, does
// not wait for its first bytes: the first bytes of every connection would
// otherwise wait for a budget that starts empty. Only where that grant is
// at most a turn of the rate (10 ms: from 51,200 B/s); slower sockets start
// empty. The head starts come out of a reserve of the process per
// direction that holds one second's worth of the rate, fills at the rate and
// starts full: however many connections a program opens, the head starts
// add at most the rate, plus one second's worth, to what its sockets get
// over any interval, and each socket's own budget paces everything beyond
// its first grant.
constexpr uint64_t kHeadStartTurnsPerSecond = 100;

uint64_t head_start(PaceDirection direction, long now) {
  const uint64_t rate = pace_rate(direction);
  if (!HeadStarts || !Shared || rate == 0 || kQuantumFloor * kHeadStartTurnsPerSecond > rate)
    return 0;
  pace_bucket *reserve = &Shared->head_start[direction == kPaceWrite ? 1 : 0];
  bucket_lock(reserve);
  if (!reserve->started) {
    bucket_start(reserve, now);
    reserve->tokens = rate;
  }
  pace_refill(reserve, rate, now);
  const uint64_t given = reserve->tokens < kQuantumFloor ? reserve->tokens : kQuantumFloor;
  reserve->tokens -= given;
  bucket_unlock(reserve);
  return given;
}

// The read flow of a socket under the bucket (the socket and process
// scopes), as the tree scope's turns are: a take-in that found the budget
// short with more waiting in the kernel sizes the socket's next turn to the
// backlog (want), and the socket is held until the budget holds all of it;
// then the turn's bytes (left) are the socket's, a grant of what is left of
// them useful however small, and no take-in is made while they last, so a
// fast transfer wakes once per turn and reads the kernel directly in
// between. size is the last turn's size, due the clock microsecond by which
// the budget was to hold it. One thread at a time uses a descriptor, but a
// wait may outlast its socket while a new one starts on the number: every
// field is read and written whole (relaxed atomics), and such a waiter only
// shortens the new socket's first turn.
struct bucket_flow {
  uint64_t want;
  uint64_t left;
  uint64_t size;
  long due;
};

template <typename T>
T get(const T &field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <typename T>
void put(T &field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
bucket_flow Flows[RATEWALL_TABLE_SIZE];
int GrowingFlow = -1;  // the process scope's one socket whose turns may grow

bucket_flow *flow_of(const trackedsocket *record, PaceDirection direction) {
  if (!record || direction != kPaceRead) return nullptr;
  const long fd = record - Socket;
  return fd >= 0 && fd < RATEWALL_TABLE_SIZE ? &Flows[fd] : nullptr;
}

// With bucket locked and refilled: the useful grant need, as the socket's
// flow has it (see bucket_flow).
uint64_t flow_need(bucket_flow *flow, const pace_bucket *bucket, uint64_t rate, uint64_t need) {
  if (!flow) return need;
  const uint64_t want = get(flow->want);
  if (want > 0) {
    const uint64_t whole = want < rate ? want : rate;
    if (bucket->tokens < whole) return need > whole ? need : whole;
    put(flow->left, want);
    put(flow->want, uint64_t{0});
  }
  const uint64_t left = get(flow->left);
  return left > 0 && left < need ? left : need;
}

void flow_took(bucket_flow *flow, uint64_t grant) {
  if (!flow) return;
  const uint64_t left = get(flow->left);
  put(flow->left, left - (grant < left ? grant : left));
}

void bucket_started(int fd) {
  const long now = clock_micros();
  put(Flows[fd].want, uint64_t{0});
  put(Flows[fd].left, uint64_t{0});
  put(Flows[fd].size, uint64_t{0});
  put(Flows[fd].due, 0L);
  if (Scope == kScopeProcess) {
    if (!ProcessReadBucket->started) bucket_start(ProcessReadBucket, now);
    if (!ProcessWriteBucket->started) bucket_start(ProcessWriteBucket, now);
    return;
  }
  release_slot(fd);
  if (Shared) __atomic_store_n(&SlotOf[fd], claim_slot(), __ATOMIC_RELEASE);
  const PaceDirection directions[] = {kPaceRead, kPaceWrite};
  for (const PaceDirection direction : directions) {
    pace_bucket *bucket = pace_budget_for(&Socket[fd], direction);
    bucket_start(bucket, now);
    bucket->tokens = head_start(direction, now);
  }
}

}  // namespace

void pace_socket_started(int fd) {
  if (pace_paces_sends()) Budget->started(fd);
}

void pace_socket_ended(int fd) {
  if (fd < 0 || fd >= RATEWALL_TABLE_SIZE) return;
  if (Pace == kPaceStream && Scope == kScopeTree)
    tree_ended(fd, pace_rate(kPaceRead), pace_rate(kPaceWrite));
  release_slot(fd);
}

void pace_fork_prepare() {
  // The child's records will name the slots of the shared socket budgets
  // too: counted before the fork, so that no slot is freed in between. The
  // shared budgets' locks are the same words on both sides, released by
  // whichever thread holds them; the private ones are taken whole, so that
  // no child inherits one held.
  for (long fd = 0; fd < RATEWALL_TABLE_SIZE; ++fd)
    if (const uint32_t slot = __atomic_load_n(&SlotOf[fd], __ATOMIC_ACQUIRE))
      if (Socket[fd].domain != 0)
        __atomic_fetch_add(&Shared->slot[slot - 1].owners, 1, __ATOMIC_ACQ_REL);
  if (!Shared) {
    bucket_lock(ProcessReadBucket);
    bucket_lock(ProcessWriteBucket);
  }
}

void pace_fork_parent() {
  if (!Shared) {
    bucket_unlock(ProcessWriteBucket);
    bucket_unlock(ProcessReadBucket);
  }
}

void pace_fork_child() {
  if (!Shared) {
    bucket_unlock(ProcessWriteBucket);
    bucket_unlock(ProcessReadBucket);
    ProcessReadBucket->serving = ProcessReadBucket->next_ticket;
    ProcessWriteBucket->serving = ProcessWriteBucket->next_ticket;
  }
  // A private socket budget's lock is held for a few instructions by the
  // thread that uses the socket; no such thread exists in the child. The
  // turns of the parent's waiting callers are the parent's.
  for (long i = 0; i < RATEWALL_TABLE_SIZE; ++i) {
    pace_bucket *const buckets[] = {&ReadBuckets[i], &WriteBuckets[i]};
    for (pace_bucket *b : buckets) {
      __atomic_clear(&b->lock, __ATOMIC_RELAXED);
      b->serving = b->next_ticket;
    }
  }
}

namespace {
const ratelim_strategy kStreamStrategy = {stream_get, stream_note_held, stream_micros_to_held};
extern const budget_ops kCeiledBudget;
extern const ratelim_strategy kCeiledWindowStrategy;
// This job's own budget under the ceilings of the jobs around it (the
// bucket), or null when its own grants are the window pace's.
const budget_ops *OwnBudget = nullptr;
}  // namespace

void pace_configure(const char *pace, const char *scope) {
  Pace = kPaceBuffer;
  RatelimStrategy = nullptr;
  Scope = kScopeSocket;
  if (pace && strcmp(pace, "stream") == 0) {
    Pace = kPaceStream;
    RatelimStrategy = &kStreamStrategy;
    map_shared_budgets();
    if (Shared) {
      ProcessReadBucket = &Shared->process_read;
      ProcessWriteBucket = &Shared->process_write;
      Shared->head_start[0] = Shared->head_start[1] = pace_bucket();
    }
  } else if (pace && strcmp(pace, "buffer") != 0) {
    karvel_log("KARVEL_PACE=%s is neither buffer nor stream: using buffer\n", pace);
  }
  if (scope && strcmp(scope, "process") == 0) {
    Scope = kScopeProcess;
  } else if (scope && strcmp(scope, "tree") == 0) {
    // The tree's budgets are in its segment; without one, this process's.
    Scope = TreeBudgets ? kScopeTree : kScopeProcess;
    if (!TreeBudgets)
      karvel_log("KARVEL_SCOPE=tree: the tree's segment %s: using process\n",
                 TreeBudgetsProblem ? TreeBudgetsProblem : "is not named by KARVEL_TREE");
  } else if (scope && strcmp(scope, "socket") != 0) {
    karvel_log("KARVEL_SCOPE=%s is neither socket, process nor tree: using socket\n", scope);
  }
  Budget = Scope == kScopeTree ? &kTreeBudget : &kBucketBudget;
  // The jobs around this one keep their ceilings over whatever this job's
  // pace and scope are: the tree's grants take from them already; the
  // bucket's and the window's go through kCeiledBudget.
  OwnBudget = nullptr;
  if (!ceilings_above(kPaceRead) && !ceilings_above(kPaceWrite)) return;
  if (Pace == kPaceBuffer) {
    Budget = &kCeiledBudget;
    RatelimStrategy = &kCeiledWindowStrategy;
  } else if (Scope != kScopeTree) {
    OwnBudget = Budget;
    Budget = &kCeiledBudget;
  }
}

bool pace_paces_sends() { return Pace == kPaceStream || Budget == &kCeiledBudget; }

namespace {

// The blocking sleep of the stream pace, traced with its length and the
// bytes it waits for; as pace_sleep.
int pacing_sleep(uint64_t micros, uint64_t bytes, pace_wait *w) {
  karvel_log("      >> pacing: sleeping for %lu microseconds for %lu bytes...\n",
             static_cast<unsigned long>(micros), static_cast<unsigned long>(bytes));
  return pace_sleep(w, static_cast<unsigned long>(micros));
}

// Waits in turn with the other blocking callers of bucket until need bytes
// are there, and takes up to allowed of them. Turns are served in the order
// they were asked for, so that equal transfers sharing a budget go at equal
// speeds; while others wait, a turn takes no more than need. A turn that was
// not taken long after it came (its caller is gone) is skipped. A wait that
// a signal or the time limit of w ends gives the turn up (once it has come:
// a turn cannot leave the middle of the line) and refuses, errno EINTR or
// EAGAIN; nothing is granted before its time.
uint64_t bucket_wait_turn(pace_bucket *bucket, uint64_t rate, uint64_t allowed, uint64_t need,
                          pace_wait *w, bool *refused) {
  bucket_lock(bucket);
  const uint32_t ticket = bucket->next_ticket++;
  if (bucket->next_ticket - bucket->serving == 1) bucket->turn_since = clock_micros();
  int cut = 0;  // the errno of the wait that was cut short
  for (;;) {
    const long now = clock_micros();
    pace_refill(bucket, rate, now);
    // Negative once the turn was skipped: then it is served as soon as it can.
    const int32_t ahead = static_cast<int32_t>(ticket - bucket->serving);
    uint64_t wait;
    if (ahead <= 0 && cut != 0) {
      if (ticket == bucket->serving) {
        ++bucket->serving;
        bucket->turn_since = now;
      }
      bucket_unlock(bucket);
      errno = cut;
      *refused = true;
      return 0;
    }
    if (ahead <= 0) {
      if (bucket->tokens >= need) break;
      wait = pace_micros_until(bucket, rate, need);
    } else if (now - bucket->turn_since > kStaleTurnMicros) {
      // The caller whose turn it is has not come for it: skip it.
      ++bucket->serving;
      bucket->turn_since = now;
      continue;
    } else {
      // About when the turns ahead are done, and never longer than the short pause.
      wait = pace_micros_until(bucket, rate, need) +
             static_cast<uint64_t>(ahead) * (need * kMicros / rate);
      if (wait > kRefusalPauseMicros) wait = kRefusalPauseMicros;
      if (wait == 0) wait = 1;
    }
    bucket_unlock(bucket);
    int slept = 0;
    if (cut != 0)
      RatelimClock->sleep(static_cast<unsigned long>(wait));
    else if (ahead <= 0)
      slept = pacing_sleep(wait, need, w);
    else
      slept = pace_sleep(w, static_cast<unsigned long>(wait));
    if (slept != 0) cut = errno;
    bucket_lock(bucket);
  }
  uint64_t grant = allowed < bucket->tokens ? allowed : bucket->tokens;
  if (ticket == bucket->serving) ++bucket->serving;
  // While others wait, a turn is one quantum.
  if (bucket->next_ticket != bucket->serving && grant > need) grant = need;
  bucket->tokens -= grant;
  bucket->turn_since = clock_micros();
  bucket_unlock(bucket);
  return grant;
}

// Takes up to allowed bytes from bucket. A grant is useful when it is at
// least need = min(allowed, the quantum): a peek reports what is there when
// that much is; a blocking caller waits until that much is there and gets
// all it may of what is (callers that share the budget wait their turns); a
// non-blocking one gets it, or 0 and *refused after a pause no longer than
// the short pause and than the time until need is there.
// The blocking mode is asked of the kernel only when the budget falls short.
uint64_t bucket_take(pace_bucket *bucket, uint64_t rate, uint64_t allowed, bool peek,
                     bool dont_wait, const trackedsocket *record, bool *refused, pace_wait *w,
                     bucket_flow *flow) {
  const uint64_t quantum = pace_quantum(rate);
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros());
  const uint64_t need = flow_need(flow, bucket, rate, allowed < quantum ? allowed : quantum);
  if (peek || (bucket->tokens >= need && bucket->next_ticket == bucket->serving)) {
    const uint64_t grant = peek && bucket->tokens < need ? 0
                           : allowed < bucket->tokens    ? allowed
                                                         : bucket->tokens;
    if (!peek) {
      bucket->tokens -= grant;
      flow_took(flow, grant);
    }
    bucket_unlock(bucket);
    return grant;
  }
  bucket_unlock(bucket);
  if (dont_wait || trackedsocket_nonblocking(record)) {
    bucket_lock(bucket);
    pace_refill(bucket, rate, clock_micros());
    uint64_t pause = pace_micros_until(bucket, rate, need);
    bucket_unlock(bucket);
    ratelim_refuse(
        static_cast<unsigned long>(pause < kRefusalPauseMicros ? pause : kRefusalPauseMicros));
    *refused = true;
    return 0;
  }
  slot_hold(bucket);
  const uint64_t grant = bucket_wait_turn(bucket, rate, allowed, need, w, refused);
  slot_drop(bucket);
  flow_took(flow, grant);
  return grant;
}

}  // namespace

// Grants from the head of queue under the stream budget. The trace lines of
// entry and result are those of the buffer pace; a blocking sleep has its own
// line with its length and the bytes it waits for. A refusal writes no
// result line, as with the buffer pace.
size_t stream_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                  int flags, ratelim_outcome *outcome) {
  const bool peek = (flags & kFlagPeek) != 0;
  begin_get(queue, out, max, flags, outcome);
  // The head is read under the queues' lock: the record may end in another
  // thread while the grant waits.
  queues_lock(record);
  const uint32_t generation = queues_generation(record);
  ratelim *r = *queue;
  queues_unlock(record);
  size_t grant = 0;
  if (r && r->pos < r->len) {
    const uint64_t left = r->len - r->pos;
    uint64_t allowed = max < left ? max : left;
    const PaceDirection direction = queue == &record->write_queue ? kPaceWrite : kPaceRead;
    const uint64_t rate = pace_rate(direction);
    if (rate != 0 && allowed > 0) {
      const bool dont_wait = (flags & kFlagDontWait) != 0;
      allowed = Budget->take(record, direction, rate, allowed, peek, dont_wait, &outcome->refused,
                             outcome->wait);
      // errno tells a refusal (EAGAIN) from a wait cut short (EINTR, EAGAIN).
      if (outcome->refused) return 0;
    }
    // The socket may have ended while the grant waited: then r is set aside
    // (the caller holds a use), and the grant goes with the socket's budget.
    queues_lock(record);
    if (queues_generation(record) != generation) {
      queues_unlock(record);
      outcome->refused = true;
      errno = EBADF;
      return 0;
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
    queues_unlock(record);
  }
  trace_get_result(grant, r);
  return grant;
}

uint64_t pace_take(const trackedsocket *record, PaceDirection direction, uint64_t allowed,
                   bool dont_wait, bool *refused, pace_wait *wait) {
  *refused = false;
  const uint64_t rate = pace_rate(direction);
  if (rate == 0 || allowed == 0) return allowed;
  return Budget->take(record, direction, rate, allowed, false, dont_wait, refused, wait);
}

uint64_t pace_try_take(const trackedsocket *record, PaceDirection direction, uint64_t allowed) {
  const uint64_t rate = pace_rate(direction);
  if (rate == 0) return allowed;
  return Budget->take_now(record, direction, rate, allowed);
}

bool pace_allows(const trackedsocket *record, PaceDirection direction, uint64_t wanted) {
  const uint64_t rate = pace_rate(direction);
  if (rate == 0 || wanted == 0) return true;
  return Budget->allows(record, direction, rate, wanted);
}

void stream_note_held(const trackedsocket *record) {
  if (MaxBytesPerSec == 0) return;
  const ratelim *head = record->read_queue;
  const uint64_t queued = head && head->pos < head->len ? head->len - head->pos : 1;
  const uint64_t quantum = pace_quantum(MaxBytesPerSec);
  const long at = clock_micros() + Budget->micros_to_held(record, MaxBytesPerSec,
                                                          queued < quantum ? queued : quantum);
  const long earliest = __atomic_load_n(&EarliestHeld, __ATOMIC_RELAXED);
  if (earliest == 0 || at < earliest) __atomic_store_n(&EarliestHeld, at, __ATOMIC_RELAXED);
}

long stream_micros_to_held() {
  const long at = __atomic_exchange_n(&EarliestHeld, 0, __ATOMIC_RELAXED);
  // Nothing noted: look again within a millisecond.
  if (at == 0) return kMicrosPerMilli;
  const long wait = at - clock_micros();
  return wait > 0 ? wait : 0;
}

namespace {
void bucket_note_backlog(const trackedsocket *record, uint64_t rate, uint64_t backlog);
}  // namespace

void stream_note_backlog(const trackedsocket *record, uint64_t backlog) {
  if (MaxBytesPerSec == 0) return;
  if (Scope == kScopeTree)
    tree_reserve_backlog(record, MaxBytesPerSec, backlog);
  else
    bucket_note_backlog(record, MaxBytesPerSec, backlog);
}

bool pace_datagram_fits(const trackedsocket *record, PaceDirection direction, size_t len) {
  return Budget->datagram_fits(record, direction, pace_rate(direction), len);
}

void pace_datagram_wait(const trackedsocket *record, PaceDirection direction, size_t len) {
  Budget->datagram_wait(record, direction, pace_rate(direction), len);
}

void pace_datagram_count(const trackedsocket *record, PaceDirection direction, size_t len) {
  Budget->datagram_count(record, direction, pace_rate(direction), len);
}

void pace_give_back(const trackedsocket *record, PaceDirection direction, size_t bytes) {
  const uint64_t rate = pace_rate(direction);
  if (rate == 0 || bytes == 0) return;
  Budget->give_back(record, direction, rate, bytes);
}

bool stream_budget_short(const trackedsocket *record) {
  if (MaxBytesPerSec == 0) return false;
  return !Budget->allows(record, kPaceRead, MaxBytesPerSec, pace_quantum(MaxBytesPerSec));
}

/* ---------------------------------------------------------------------------
 * The bucket as the budget of the socket and process scopes
 * ------------------------------------------------------------------------- */

namespace {

uint64_t bucket_budget_take(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                            uint64_t allowed, bool peek, bool dont_wait, bool *refused,
                            pace_wait *wait) {
  return bucket_take(pace_budget_for(record, direction), rate, allowed, peek, dont_wait, record,
                     refused, wait, flow_of(record, direction));
}

uint64_t bucket_take_now(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                         uint64_t allowed) {
  const uint64_t quantum = pace_quantum(rate);
  pace_bucket *bucket = pace_budget_for(record, direction);
  bucket_flow *flow = flow_of(record, direction);
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros());
  const uint64_t need = flow_need(flow, bucket, rate, allowed < quantum ? allowed : quantum);
  uint64_t grant = 0;
  if (bucket->tokens >= need && bucket->next_ticket == bucket->serving) {
    grant = allowed < bucket->tokens ? allowed : bucket->tokens;
    bucket->tokens -= grant;
    flow_took(flow, grant);
  }
  bucket_unlock(bucket);
  return grant;
}

bool bucket_allows(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                   uint64_t wanted) {
  const uint64_t quantum = pace_quantum(rate);
  pace_bucket *bucket = pace_budget_for(record, direction);
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros());
  const uint64_t need =
      flow_need(flow_of(record, direction), bucket, rate, wanted < quantum ? wanted : quantum);
  const bool allows = bucket->tokens >= need;
  bucket_unlock(bucket);
  return allows;
}

long bucket_micros_to_held(const trackedsocket *record, uint64_t rate, uint64_t need) {
  pace_bucket *bucket = pace_budget_for(record, kPaceRead);
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros());
  need = flow_need(flow_of(record, kPaceRead), bucket, rate, need);
  const long wait = static_cast<long>(pace_micros_until(bucket, rate, need));
  bucket_unlock(bucket);
  return wait;
}

// Microseconds that bytes take at rate, rounded up.
long flow_micros(uint64_t bytes, uint64_t rate) {
  return static_cast<long>((bytes * kMicros + rate - 1) / rate);
}

// The turn of a socket whose take-in found the budget short with backlog
// bytes waiting: the backlog, up to a quantum (the bucket's useful grant).
// A flow that went on through its last turn (more than a take-in waits,
// within that turn's time of its end) while no caller waits its turn on the
// budget doubles it, up to the quantum: a kernel buffer smaller than the
// quantum then no longer sets how often a fast transfer wakes. In the
// process scope one socket's turns grow at a time, so that the others
// sharing the budget keep turns of their backlog beside it.
void bucket_note_backlog(const trackedsocket *record, uint64_t rate, uint64_t backlog) {
  bucket_flow *flow = flow_of(record, kPaceRead);
  if (!flow || backlog == 0) return;
  const int fd = static_cast<int>(record - Socket);
  pace_bucket *bucket = pace_budget_for(record, kPaceRead);
  const long now = clock_micros();
  const uint64_t quantum = pace_quantum(rate);
  uint64_t want = backlog < quantum ? backlog : quantum;
  const int growing = __atomic_load_n(&GrowingFlow, __ATOMIC_RELAXED);
  bool alone = Scope != kScopeProcess || growing < 0 || growing == fd;
  if (!alone) {
    const bucket_flow &other = Flows[growing];
    alone = now - get(other.due) > flow_micros(get(other.size), rate);
  }
  const uint64_t last = get(flow->size);
  bucket_lock(bucket);
  pace_refill(bucket, rate, now);
  const bool no_one_waits = bucket->next_ticket == bucket->serving;
  if (backlog > kTakeInBytes && last > 0 && no_one_waits && alone &&
      now - get(flow->due) <= flow_micros(last, rate)) {
    const uint64_t grown = last < quantum / 2 ? 2 * last : quantum;
    if (grown > want) {
      want = grown;
      if (Scope == kScopeProcess) __atomic_store_n(&GrowingFlow, fd, __ATOMIC_RELAXED);
    }
  }
  put(flow->want, want);
  put(flow->left, uint64_t{0});
  put(flow->size, want);
  put(flow->due, now + static_cast<long>(pace_micros_until(bucket, rate, want)));
  bucket_unlock(bucket);
}

bool bucket_datagram_fits(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                          size_t len) {
  pace_bucket *bucket = pace_budget_for(record, direction);
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros());
  const bool fits = pace_micros_until(bucket, rate, len) == 0;
  bucket_unlock(bucket);
  return fits;
}

void bucket_datagram_wait(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                          size_t len) {
  pace_bucket *bucket = pace_budget_for(record, direction);
  const uint64_t want = len < rate ? len : rate;
  for (;;) {
    bucket_lock(bucket);
    pace_refill(bucket, rate, clock_micros());
    const uint64_t wait = pace_micros_until(bucket, rate, want);
    bucket_unlock(bucket);
    if (wait == 0) return;
    pacing_sleep(wait, want, nullptr);
  }
}

void bucket_datagram_count(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                           size_t len) {
  pace_bucket *bucket = pace_budget_for(record, direction);
  bucket_lock(bucket);
  pace_refill(bucket, rate, clock_micros());
  bucket->tokens -= len < bucket->tokens ? len : bucket->tokens;
  bucket_unlock(bucket);
}

void bucket_give_back(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                      size_t bytes) {
  pace_bucket *bucket = pace_budget_for(record, direction);
  bucket_lock(bucket);
  const uint64_t room = rate - bucket->tokens;
  bucket->tokens += bytes < room ? bytes : room;
  bucket_unlock(bucket);
}

}  // namespace

const budget_ops kBucketBudget = {bucket_budget_take,    bucket_take_now,      bucket_allows,
                                  bucket_micros_to_held, bucket_datagram_fits, bucket_datagram_wait,
                                  bucket_datagram_count, bucket_give_back,     bucket_started};

/* ---------------------------------------------------------------------------
 * The ceilings of the jobs around this one, over the bucket and the window
 * ------------------------------------------------------------------------- */

namespace {

// Whether this job's own budget has a say (the bucket, with a rate).
bool own_budget(uint64_t rate) { return OwnBudget && rate != 0; }

// A grant of this job's budget, then of every ceiling, as the bucket's take:
// no larger than the tightest ceiling's quantum, refused (or, for a peek,
// 0) while a caller that must not wait finds a ceiling short of it; a
// blocking caller waits for the ceilings after its own budget.
uint64_t ceiled_take(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                     uint64_t allowed, bool peek, bool dont_wait, bool *refused, pace_wait *wait) {
  allowed = ceiling_cap(direction, allowed);
  const long short_for = ceiling_micros_until(direction, allowed);
  if (short_for > 0) {
    if (peek) return 0;
    if (dont_wait || trackedsocket_nonblocking(record)) {
      ratelim_refuse(static_cast<unsigned long>(
          short_for < static_cast<long>(kRefusalPauseMicros) ? short_for : kRefusalPauseMicros));
      *refused = true;
      return 0;
    }
  }
  const uint64_t grant = own_budget(rate) ? OwnBudget->take(record, direction, rate, allowed, peek,
                                                            dont_wait, refused, wait)
                                          : allowed;
  if (peek || *refused || grant == 0) return grant;
  // A ceiling that held the grant when asked pays for it without a wait.
  if (ceiling_take(direction, grant, short_for > 0, wait) == 0) return grant;
  if (own_budget(rate)) OwnBudget->give_back(record, direction, rate, grant);
  ceiling_give_back(direction, grant);
  *refused = true;
  return 0;
}

uint64_t ceiled_take_now(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                         uint64_t allowed) {
  allowed = ceiling_cap(direction, allowed);
  if (ceiling_micros_until(direction, allowed) > 0) return 0;
  const uint64_t grant =
      own_budget(rate) ? OwnBudget->take_now(record, direction, rate, allowed) : allowed;
  ceiling_take(direction, grant, false, nullptr);
  return grant;
}

bool ceiled_allows(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                   uint64_t wanted) {
  if (ceiling_micros_until(direction, ceiling_cap(direction, wanted)) > 0) return false;
  return !own_budget(rate) || OwnBudget->allows(record, direction, rate, wanted);
}

long ceiled_micros_to_held(const trackedsocket *record, uint64_t rate, uint64_t need) {
  const long own = own_budget(rate) ? OwnBudget->micros_to_held(record, rate, need) : 0;
  const long above = ceiling_micros_until(kPaceRead, ceiling_cap(kPaceRead, need));
  return own > above ? own : above;
}

bool ceiled_datagram_fits(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                          size_t len) {
  if (ceiling_micros_until(direction, len) > 0) return false;
  return !own_budget(rate) || OwnBudget->datagram_fits(record, direction, rate, len);
}

void ceiled_datagram_wait(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                          size_t len) {
  if (own_budget(rate)) OwnBudget->datagram_wait(record, direction, rate, len);
  // Each sleep lasts until the ceilings held len bytes (at most a second's
  // worth of each) at the time it began.
  for (long wait; (wait = ceiling_micros_until(direction, len)) > 0;)
    pacing_sleep(static_cast<uint64_t>(wait), len, nullptr);
}

void ceiled_datagram_count(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                           size_t len) {
  if (own_budget(rate)) OwnBudget->datagram_count(record, direction, rate, len);
  ceiling_count(direction, len);
}

void ceiled_give_back(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                      size_t bytes) {
  if (own_budget(rate)) OwnBudget->give_back(record, direction, rate, bytes);
  ceiling_give_back(direction, bytes);
}

void ceiled_started(int fd) {
  if (OwnBudget) OwnBudget->started(fd);
  ceilings_start();
}

const budget_ops kCeiledBudget = {ceiled_take,           ceiled_take_now,      ceiled_allows,
                                  ceiled_micros_to_held, ceiled_datagram_fits, ceiled_datagram_wait,
                                  ceiled_datagram_count, ceiled_give_back,     ceiled_started};

// The window pace's grant under the ceilings: what the head's window grants,
// no larger than the tightest ceiling's quantum, taken from every ceiling
// too. A useful grant, which the ceilings must hold, is the quantum or all
// that the head holds; a peek reports 0 and a non-blocking caller is
// refused (after the short pause at most) while they do not; a blocking one
// waits for them once its window has granted.
size_t ceiled_window_get(trackedsocket *record, ratelim **queue, const unsigned char **out,
                         size_t max, int flags, ratelim_outcome *outcome) {
  const PaceDirection direction = queue == &record->write_queue ? kPaceWrite : kPaceRead;
  const bool peek = (flags & kFlagPeek) != 0;
  const ratelim *head = *queue;
  const uint64_t queued = head && head->pos < head->len ? head->len - head->pos : 0;
  if (!ceilings_above(direction) || queued == 0 || max == 0)
    return window_get(record, queue, out, max, flags, outcome);
  max = static_cast<size_t>(ceiling_cap(direction, max));
  const uint64_t useful = ceiling_cap(direction, peek ? queued : (max < queued ? max : queued));
  const long short_for = ceiling_micros_until(direction, useful);
  if (short_for > 0 && (peek || trackedsocket_nonblocking(record))) {
    begin_get(queue, out, max, flags, outcome);
    if (peek) {
      trace_get_result(0, head);
      return 0;
    }
    ratelim_refuse(static_cast<unsigned long>(
        short_for < static_cast<long>(kRefusalPauseMicros) ? short_for : kRefusalPauseMicros));
    outcome->refused = true;
    return 0;
  }
  const size_t grant = window_get(record, queue, out, max, flags, outcome);
  // The bytes are the caller's now: a wait cut short leaves them charged.
  if (!peek && grant > 0) ceiling_take(direction, grant, short_for > 0, outcome->wait);
  return grant;
}

// Notes when a queue held by its window or by a ceiling may grant again.
void ceiled_window_note_held(const trackedsocket *record) {
  const ratelim *head = record->read_queue;
  const uint64_t queued = head && head->pos < head->len ? head->len - head->pos : 1;
  long wait = ceiling_micros_until(kPaceRead, ceiling_cap(kPaceRead, queued));
  if (wait == 0) {
    struct timeval now;
    RatelimClock->now(&now);
    wait = kMicrosPerSecond - now.tv_usec;
  }
  const long at = clock_micros() + wait;
  const long earliest = __atomic_load_n(&EarliestHeld, __ATOMIC_RELAXED);
  if (earliest == 0 || at < earliest) __atomic_store_n(&EarliestHeld, at, __ATOMIC_RELAXED);
}

// Until the earliest queue noted may grant; the next change of second when
// none was noted.
long ceiled_window_micros_to_held() {
  const long at = __atomic_exchange_n(&EarliestHeld, 0, __ATOMIC_RELAXED);
  if (at == 0) {
    struct timeval now;
    RatelimClock->now(&now);
    return kMicrosPerSecond - now.tv_usec;
  }
  const long wait = at - clock_micros();
  return wait > 0 ? wait : 0;
}

const ratelim_strategy kCeiledWindowStrategy = {ceiled_window_get, ceiled_window_note_held,
                                                ceiled_window_micros_to_held};

}  // namespace
