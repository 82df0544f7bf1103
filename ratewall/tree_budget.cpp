// The budgets of KARVEL_SCOPE=tree: one per direction for every process
// under one ratewall command, in the tree's shared segment, without a lock.
// A budget is a reservation clock, next_free: the moment up to which its
// bytes are spent. At rate R it holds (now - next_free) * R bytes, at most
// one second's worth, so it behaves as the stream pace's bucket. A grant of
// n bytes moves next_free forward by n/R seconds with one compare-and-swap
// and then waits, holding nothing, until the moment it reserved: callers are
// served in the order of their reservations, and a process killed at any
// point (or forked in the middle of a grant) leaves no lock behind; the most
// it takes with it is the one grant it had reserved. A caller that must not
// wait (a non-blocking socket, or a wait looking at one) reserves its turn
// all the same and keeps it with the socket, so that it is served in order
// too instead of winning or losing a race for what is left.
#include "budget.h"

#include <errno.h>

tree_segment *TreeBudgets = nullptr;

namespace {
int64_t monotonic_ns();
}  // namespace
int64_t (*TreeClock)() = monotonic_ns;
const char *TreeBudgetsProblem = nullptr;
tree_budget *OuterBudgets[2][kTreeOuterLevels];
uint64_t OuterBudgetRates[2][kTreeOuterLevels];
int OuterBudgetCount[2] = {0, 0};

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kNanos = static_cast<uint64_t>(kNanosPerSecond);
constexpr int64_t kNanosPerMicro = 1000;
// A turn is 10 ms of the rate (at least the stream pace's floor, at most its
// quantum): processes sharing the budget are served in turns that small, so
// equal transfers end close together, and the tree is woken about a hundred
// times a second whatever the number of processes.
constexpr uint64_t kTurnsPerSecond = 100;

uint64_t turn_size(uint64_t rate) {
  uint64_t turn = rate / kTurnsPerSecond;
  if (turn < kQuantumFloor) turn = kQuantumFloor;
  const uint64_t quantum = pace_quantum(rate);
  if (turn > quantum) turn = quantum;
  return turn < rate ? turn : rate;
}

// A turn reserved for a socket that did not wait for it: bytes that are
// its own from the moment at. Per descriptor and direction; one thread at a
// time uses a descriptor.
struct tree_turn {
  int64_t at;
  uint64_t bytes;
  uint64_t flow;  // the size of the last turn sized to a backlog, 0 for none
};
tree_turn Turns[2][RATEWALL_TABLE_SIZE];

tree_turn *turn_of(const trackedsocket *record, PaceDirection direction) {
  if (!record) return nullptr;
  const long fd = record - Socket;
  if (fd < 0 || fd >= RATEWALL_TABLE_SIZE) return nullptr;
  return &Turns[direction == kPaceWrite ? 1 : 0][fd];
}

// Takes up to allowed bytes of a turn that has come.
uint64_t take_turn(tree_turn *turn, uint64_t allowed) {
  const uint64_t grant = allowed < turn->bytes ? allowed : turn->bytes;
  turn->bytes -= grant;
  return grant;
}

tree_budget *budget_of(PaceDirection direction) {
  return direction == kPaceWrite ? &TreeBudgets->write : &TreeBudgets->read;
}

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

int64_t now_ns() { return TreeClock(); }

// The clock as it stands for a grant made now: a budget idle for more than
// a second holds one second's worth, not more.
int64_t effective(int64_t next_free, int64_t now) {
  return next_free > now - kNanosPerSecond ? next_free : now - kNanosPerSecond;
}

// Sleeps until the moment at (CLOCK_MONOTONIC nanoseconds), traced as the
// stream pace's blocking sleep: 0 once it has come, -1 as pace_sleep when a
// signal or the call's time limit (w) ended the wait first. Never returns 0
// early, whatever cut a sleep short.
int sleep_until(int64_t at, uint64_t bytes, pace_wait *w) {
  bool traced = false;
  for (;;) {
    const int64_t wait = at - now_ns();
    if (wait <= 0) return 0;
    const uint64_t micros = static_cast<uint64_t>((wait + kNanosPerMicro - 1) / kNanosPerMicro);
    if (!traced)
      karvel_log("      >> pacing: sleeping for %lu microseconds for %lu bytes...\n",
                 static_cast<unsigned long>(micros), static_cast<unsigned long>(bytes));
    traced = true;
    if (pace_sleep(w, static_cast<unsigned long>(micros)) != 0) return -1;
  }
}

// The short pause of a refused non-blocking caller: until need bytes are
// there, and never longer than the refusal pause. errno becomes EAGAIN.
void refuse(const tree_budget *budget, uint64_t rate, uint64_t need) {
  const int64_t now = now_ns();
  int64_t wait =
      tree_ready_at(__atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE), rate, need, now) - now;
  const int64_t longest = static_cast<int64_t>(kRefusalPauseMicros) * kNanosPerMicro;
  if (wait > longest) wait = longest;
  if (wait > 0) RatelimClock->sleep(static_cast<unsigned long>(wait / kNanosPerMicro));
  errno = EAGAIN;
}

// The moment, not before now, from which every ceiling above the job holds
// need bytes in direction.
int64_t ceiling_ready_at(PaceDirection direction, uint64_t need, int64_t now) {
  int64_t at = now;
  for (int i = 0; i < OuterBudgetCount[direction]; ++i) {
    const int64_t ready =
        tree_ready_at(__atomic_load_n(&OuterBudgets[direction][i]->next_free, __ATOMIC_ACQUIRE),
                      OuterBudgetRates[direction][i], need, now);
    if (ready > at) at = ready;
  }
  return at;
}

}  // namespace

/* --- The arithmetic, for any moment ------------------------------------ */

int64_t tree_cost(uint64_t bytes, uint64_t rate) {
  if (rate == 0 || bytes == 0) return 0;
  // bytes / rate seconds in nanoseconds, rounded up (a grant never costs
  // less than its share); no 64-bit product can wrap.
  const uint64_t whole = bytes / rate;
  const uint64_t rest = bytes % rate;
  if (whole >= static_cast<uint64_t>(INT64_MAX) / kNanos) return INT64_MAX / 2;
  uint64_t part;
  if (rest <= UINT64_MAX / kNanos) {
    const uint64_t owed = rest * kNanos;
    part = owed / rate + (owed % rate != 0);
  } else {
    part = static_cast<uint64_t>(static_cast<long double>(rest) * kNanos /
                                 static_cast<long double>(rate)) +
           1;
  }
  return static_cast<int64_t>(whole * kNanos + part);
}

uint64_t tree_available(int64_t next_free, uint64_t rate, int64_t now) {
  const int64_t from = effective(next_free, now);
  if (now <= from) return 0;
  const uint64_t elapsed = static_cast<uint64_t>(now - from);  // at most a second
  // elapsed * rate / 1e9 in two parts that cannot wrap: the first is at
  // most rate, the second below 1e18 / 1e9.
  return elapsed * (rate / kNanos) + elapsed * (rate % kNanos) / kNanos;
}

int64_t tree_ready_at(int64_t next_free, uint64_t rate, uint64_t need, int64_t now) {
  if (need > rate) need = rate;
  const int64_t at = effective(next_free, now) + tree_cost(need, rate);
  return at > now ? at : now;
}

uint64_t tree_try_take(tree_budget *budget, uint64_t rate, uint64_t allowed, uint64_t need,
                       int64_t now) {
  int64_t seen = __atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE);
  for (;;) {
    const uint64_t there = tree_available(seen, rate, now);
    if (there < need || there == 0) return 0;
    const uint64_t grant = allowed < there ? allowed : there;
    const int64_t next = effective(seen, now) + tree_cost(grant, rate);
    if (__atomic_compare_exchange_n(&budget->next_free, &seen, next, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return grant;
  }
}

int64_t tree_reserve(tree_budget *budget, uint64_t rate, uint64_t bytes, int64_t now) {
  int64_t seen = __atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE);
  for (;;) {
    const int64_t next = effective(seen, now) + tree_cost(bytes, rate);
    if (__atomic_compare_exchange_n(&budget->next_free, &seen, next, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return next;
  }
}

void tree_give_back(tree_budget *budget, uint64_t rate, uint64_t bytes, int64_t now) {
  const int64_t cost = tree_cost(bytes, rate);
  int64_t seen = __atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE);
  for (;;) {
    int64_t next = seen - cost;
    // Never more than a whole second's worth.
    if (next < now - kNanosPerSecond) next = now - kNanosPerSecond;
    if (next >= seen) return;
    if (__atomic_compare_exchange_n(&budget->next_free, &seen, next, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return;
  }
}

/* --- The ceilings of the jobs around this one ---------------------------- */

bool ceilings_above(PaceDirection direction) { return OuterBudgetCount[direction] > 0; }

uint64_t ceiling_tightest(PaceDirection direction) {
  uint64_t tightest = 0;
  for (int i = 0; i < OuterBudgetCount[direction]; ++i) {
    const uint64_t rate = OuterBudgetRates[direction][i];
    if (tightest == 0 || rate < tightest) tightest = rate;
  }
  return tightest;
}

uint64_t ceiling_cap(PaceDirection direction, uint64_t allowed) {
  const uint64_t tightest = ceiling_tightest(direction);
  if (tightest == 0) return allowed;
  const uint64_t quantum = pace_quantum(tightest);
  return allowed < quantum ? allowed : quantum;
}

long ceiling_micros_until(PaceDirection direction, uint64_t need) {
  if (!ceilings_above(direction)) return 0;
  const int64_t now = now_ns();
  const int64_t at = ceiling_ready_at(direction, need, now);
  return static_cast<long>((at - now + kNanosPerMicro - 1) / kNanosPerMicro);
}

int ceiling_take(PaceDirection direction, uint64_t bytes, bool waits, pace_wait *w) {
  if (!ceilings_above(direction) || bytes == 0) return 0;
  int64_t at = 0;
  for (int i = 0; i < OuterBudgetCount[direction]; ++i) {
    const int64_t paid =
        tree_reserve(OuterBudgets[direction][i], OuterBudgetRates[direction][i], bytes, now_ns());
    if (paid > at) at = paid;
  }
  return waits ? sleep_until(at, bytes, w) : 0;
}

void ceiling_give_back(PaceDirection direction, uint64_t bytes) {
  for (int i = 0; i < OuterBudgetCount[direction]; ++i)
    tree_give_back(OuterBudgets[direction][i], OuterBudgetRates[direction][i], bytes, now_ns());
}

void ceiling_count(PaceDirection direction, uint64_t bytes) {
  const int64_t now = now_ns();
  for (int i = 0; i < OuterBudgetCount[direction]; ++i) {
    tree_budget *budget = OuterBudgets[direction][i];
    const uint64_t rate = OuterBudgetRates[direction][i];
    const uint64_t held =
        tree_available(__atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE), rate, now);
    tree_reserve(budget, rate, bytes < held ? bytes : held, now);
  }
}

void ceilings_start() {
  const int64_t now = now_ns();
  for (int direction = kPaceRead; direction <= kPaceWrite; ++direction)
    for (int i = 0; i < OuterBudgetCount[direction]; ++i) {
      int64_t unstarted = 0;
      __atomic_compare_exchange_n(&OuterBudgets[direction][i]->next_free, &unstarted, now, false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
}

/* --- The stream pace's operations on the tree budgets ------------------ */

void tree_forget_turns() {
  for (auto &direction : Turns)
    for (tree_turn &turn : direction) turn = tree_turn();
}

void tree_started(int fd) {
  if (fd >= 0 && fd < RATEWALL_TABLE_SIZE) Turns[0][fd] = Turns[1][fd] = tree_turn();
  // The first socket of the tree starts both budgets empty; later ones find
  // them started.
  const int64_t now = now_ns();
  tree_budget *const budgets[] = {&TreeBudgets->read, &TreeBudgets->write};
  for (tree_budget *budget : budgets) {
    int64_t unstarted = 0;
    __atomic_compare_exchange_n(&budget->next_free, &unstarted, now, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
  // So do the budgets of the jobs it runs in, when this is their first.
  ceilings_start();
}

void tree_ended(int fd, uint64_t read_rate, uint64_t write_rate) {
  if (fd < 0 || fd >= RATEWALL_TABLE_SIZE) return;
  // Only the tree's own budget was charged for a turn: the ceilings above
  // are charged as its bytes are granted.
  const uint64_t rates[2] = {read_rate, write_rate};
  for (int direction = 0; direction < 2; ++direction) {
    tree_turn &turn = Turns[direction][fd];
    if (turn.bytes > 0 && rates[direction] != 0)
      tree_give_back(direction == 0 ? &TreeBudgets->read : &TreeBudgets->write, rates[direction],
                     turn.bytes, now_ns());
    turn = tree_turn();
  }
}

uint64_t tree_take(PaceDirection direction, uint64_t rate, uint64_t allowed, bool peek,
                   bool dont_wait, const trackedsocket *record, bool *refused, pace_wait *limit) {
  // No grant larger than the tightest ceiling's quantum: a ceiling pays for
  // it in one wait of at most that quantum's time.
  allowed = ceiling_cap(direction, allowed);
  tree_budget *budget = budget_of(direction);
  tree_turn *turn = turn_of(record, direction);
  const uint64_t quantum = turn_size(rate);
  const uint64_t need = allowed < quantum ? allowed : quantum;
  const int64_t now = now_ns();
  // Whether the caller may wait is the kernel's word (a system call): asked
  // only once the answer matters, never for a grant the budget holds.
  int may_wait = -1;
  auto waits = [&]() -> bool {
    if (may_wait < 0) may_wait = !dont_wait && !trackedsocket_nonblocking(record) ? 1 : 0;
    return may_wait == 1;
  };
  // A caller that must not wait is refused while a ceiling above the job
  // has nothing for it; a grant is then taken from every ceiling too.
  const bool ceiled = ceilings_above(direction);
  if (ceiled && ceiling_ready_at(direction, need, now) > now && !waits()) {
    if (peek) return 0;
    const int64_t wait = ceiling_ready_at(direction, need, now) - now;
    const int64_t longest = static_cast<int64_t>(kRefusalPauseMicros) * kNanosPerMicro;
    RatelimClock->sleep(
        static_cast<unsigned long>((wait < longest ? wait : longest) / kNanosPerMicro));
    errno = EAGAIN;
    *refused = true;
    return 0;
  }
  auto granted = [&](uint64_t grant) -> uint64_t {
    if (!ceiled || ceiling_take(direction, grant, waits(), limit) == 0) return grant;
    tree_give_back(budget, rate, grant, now_ns());
    ceiling_give_back(direction, grant);
    *refused = true;
    return 0;
  };
  if (turn && turn->bytes > 0) {
    // A turn reserved earlier: served when it has come.
    if (now < turn->at) {
      if (peek) return 0;
      if (!waits()) {
        const int64_t wait = turn->at - now;
        const int64_t longest = static_cast<int64_t>(kRefusalPauseMicros) * kNanosPerMicro;
        RatelimClock->sleep(
            static_cast<unsigned long>((wait < longest ? wait : longest) / kNanosPerMicro));
        errno = EAGAIN;
        *refused = true;
        return 0;
      }
      // Cut short, the turn stays the socket's for its next call.
      if (sleep_until(turn->at, turn->bytes, limit) != 0) {
        *refused = true;
        return 0;
      }
    }
    if (peek) return allowed < turn->bytes ? allowed : turn->bytes;
    return granted(take_turn(turn, allowed));
  }
  if (peek) {
    const uint64_t there =
        tree_available(__atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE), rate, now);
    if (ceiling_ready_at(direction, need, now) > now) return 0;
    return there < need ? 0 : allowed < there ? allowed : there;
  }
  // Never more than a turn, even from a budget that holds more: a process
  // that comes while the others are busy does not take their share.
  const uint64_t grant = tree_try_take(budget, rate, need, need, now);
  if (grant > 0) return granted(grant);
  // One quantum at a time, so that the processes sharing the budget take
  // turns in the order they asked.
  const int64_t at = tree_reserve(budget, rate, need, now_ns());
  if (waits() || !turn) {
    if (!waits()) {
      refuse(budget, rate, need);
      *refused = true;
      return 0;
    }
    if (sleep_until(at, need, limit) != 0) {
      // The reservation becomes the socket's turn (or goes back to the
      // budget): never a grant before its time.
      if (turn)
        *turn = tree_turn{at, need, 0};
      else
        tree_give_back(budget, rate, need, now_ns());
      *refused = true;
      return 0;
    }
    return granted(need);
  }
  *turn = tree_turn{at, need, 0};
  return tree_take(direction, rate, allowed, false, dont_wait, record, refused, limit);
}

uint64_t tree_take_now(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                       uint64_t allowed) {
  allowed = ceiling_cap(direction, allowed);
  tree_turn *turn = turn_of(record, direction);
  const uint64_t quantum = turn_size(rate);
  const uint64_t need = allowed < quantum ? allowed : quantum;
  if (ceiling_ready_at(direction, need, now_ns()) > now_ns()) return 0;
  uint64_t grant;
  if (turn && turn->bytes > 0)
    grant = now_ns() < turn->at ? 0 : take_turn(turn, allowed);
  else
    grant = tree_try_take(budget_of(direction), rate, need, need, now_ns());
  ceiling_take(direction, grant, false, nullptr);
  return grant;
}

bool tree_allows(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                 uint64_t wanted) {
  const tree_turn *turn = turn_of(record, direction);
  const uint64_t quantum = turn_size(rate);
  const uint64_t need = wanted < quantum ? wanted : quantum;
  if (ceiling_ready_at(direction, need, now_ns()) > now_ns()) return false;
  if (turn && turn->bytes > 0) return now_ns() >= turn->at;
  return tree_available(__atomic_load_n(&budget_of(direction)->next_free, __ATOMIC_ACQUIRE), rate,
                        now_ns()) >= need;
}

long tree_note_held(const trackedsocket *record, uint64_t rate, uint64_t need) {
  const uint64_t turn_bytes = turn_size(rate);
  if (need > turn_bytes) need = turn_bytes;
  tree_turn *turn = turn_of(record, kPaceRead);
  const int64_t now = now_ns();
  if (turn && turn->bytes == 0) {
    // The wait that found the socket held takes its turn now, so that it is
    // woken for it in order with the others.
    tree_budget *budget = budget_of(kPaceRead);
    if (tree_available(__atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE), rate, now) < need)
      *turn = tree_turn{tree_reserve(budget, rate, need, now), need, 0};
  }
  if (turn && turn->bytes > 0) {
    // The later of the socket's turn and what the ceilings above allow.
    int64_t at = ceiling_ready_at(kPaceRead, need, now);
    if (turn->at > at) at = turn->at;
    return at > now ? static_cast<long>((at - now + kNanosPerMicro - 1) / kNanosPerMicro) : 0;
  }
  return tree_micros_until(kPaceRead, rate, need);
}

void tree_reserve_backlog(const trackedsocket *record, uint64_t rate, uint64_t backlog) {
  tree_turn *turn = turn_of(record, kPaceRead);
  if (!turn || turn->bytes > 0 || backlog == 0) return;
  tree_budget *budget = budget_of(kPaceRead);
  const int64_t now = now_ns();
  const int64_t seen = __atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE);
  // The bytes that wait, up to a turn. A flow that went on through its last
  // such turn (more than a take-in waits, within that turn's time of its
  // end) while no caller waits for a turn (nothing is reserved beyond now)
  // doubles it, up to a quantum: a kernel buffer that holds less than the
  // quantum then no longer sets how often a fast transfer wakes, and each
  // wake costs the kernel more than the reads it allows. A flow that ends
  // within its turn waits at most until that turn's end.
  const uint64_t turn_bytes = turn_size(rate);
  uint64_t reserve = backlog < turn_bytes ? backlog : turn_bytes;
  if (backlog > kTakeInBytes && turn->flow > 0 && seen <= now &&
      now - turn->at <= tree_cost(turn->flow, rate)) {
    const uint64_t quantum = pace_quantum(rate);
    const uint64_t grown = turn->flow < quantum / 2 ? 2 * turn->flow : quantum;
    if (grown > reserve) reserve = grown;
  }
  if (tree_available(seen, rate, now) >= reserve) return;
  *turn = tree_turn{tree_reserve(budget, rate, reserve, now), reserve, reserve};
}

long tree_micros_until(PaceDirection direction, uint64_t rate, uint64_t need) {
  const int64_t now = now_ns();
  int64_t at = tree_ready_at(__atomic_load_n(&budget_of(direction)->next_free, __ATOMIC_ACQUIRE),
                             rate, need, now);
  const int64_t above = ceiling_ready_at(direction, need, now);
  if (above > at) at = above;
  return static_cast<long>((at - now + kNanosPerMicro - 1) / kNanosPerMicro);
}

void tree_wait_for(PaceDirection direction, uint64_t rate, uint64_t bytes) {
  const uint64_t want = bytes < rate ? bytes : rate;
  for (;;) {
    const long wait = tree_micros_until(direction, rate, want);
    if (wait <= 0) return;
    sleep_until(now_ns() + wait * kNanosPerMicro, want, nullptr);
  }
}

void tree_count(PaceDirection direction, uint64_t rate, uint64_t bytes) {
  tree_budget *budget = budget_of(direction);
  const int64_t now = now_ns();
  // What the budget holds, no further: a datagram larger than it empties it.
  const uint64_t there =
      tree_available(__atomic_load_n(&budget->next_free, __ATOMIC_ACQUIRE), rate, now);
  tree_reserve(budget, rate, bytes < there ? bytes : there, now);
  ceiling_count(direction, bytes);
}

void tree_return(PaceDirection direction, uint64_t rate, uint64_t bytes) {
  tree_give_back(budget_of(direction), rate, bytes, now_ns());
  ceiling_give_back(direction, bytes);
}

/* --- The reservation clock as the budget of the tree scope -------------- */

namespace {

uint64_t tree_budget_take(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                          uint64_t allowed, bool peek, bool dont_wait, bool *refused,
                          pace_wait *wait) {
  return tree_take(direction, rate, allowed, peek, dont_wait, record, refused, wait);
}

bool tree_datagram_fits(const trackedsocket *, PaceDirection direction, uint64_t rate, size_t len) {
  return tree_micros_until(direction, rate, len) == 0;
}

void tree_datagram_wait(const trackedsocket *, PaceDirection direction, uint64_t rate, size_t len) {
  tree_wait_for(direction, rate, len);
}

void tree_datagram_count(const trackedsocket *, PaceDirection direction, uint64_t rate,
                         size_t len) {
  tree_count(direction, rate, len);
}

void tree_budget_give_back(const trackedsocket *, PaceDirection direction, uint64_t rate,
                           size_t bytes) {
  tree_return(direction, rate, bytes);
}

}  // namespace

const budget_ops kTreeBudget = {tree_budget_take,    tree_take_now,         tree_allows,
                                tree_note_held,      tree_datagram_fits,    tree_datagram_wait,
                                tree_datagram_count, tree_budget_give_back, tree_started};
