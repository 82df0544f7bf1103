// Fuzz target: the rate limiter's buffers and grants, built with a fake
// clock whose sleeps advance it. The input puts byte runs of chosen sizes
// into one queue, asks for grants and peeks of chosen sizes, moves the
// clock, switches the blocking mode and the budget, and makes allocations
// fail. Checked against a model that knows only the bytes put and, per
// buffer, how many bytes it handed out in the current second of the clock:
//   - the bytes handed out are the bytes put, in order, none lost or
//     repeated; a peek shows the next bytes and consumes none;
//   - a grant is at most what was asked, what the head buffer holds and the
//     budget; a grant that is not a peek, of at least 1 byte asked from a
//     queue that holds bytes, is at least 1 byte;
//   - with the clock never set back, no buffer hands out more than the
//     budget in one second, except the grant that follows a blocking sleep,
//     which counts in no window;
//   - a spent budget sleeps until a later second on a blocking socket and
//     refuses with EAGAIN after a 20 ms pause on a non-blocking one, with
//     nothing consumed; a peek never sleeps and never refuses;
//   - the drained buffer is handed back exactly when its last byte goes.
// Datagram windows are checked the same way: a window takes a datagram when
// it has room for all of it or when it is still empty.
//
// With the stream pace (one budget per socket that fills at the rate, empty
// at the start) the same grants are checked for the bytes in order and for
// the pace itself: up to any moment no more bytes than the rate times the
// time since the start, over any interval no more than the rate times its
// length plus one budget; a blocking grant waits at most a second and then
// hands out what was asked (up to one budget); a refusal pauses at most 20 ms.
//
// Either pace runs under the ceilings of one or two jobs around this one,
// and the stream pace also with the head starts of new fast sockets (the
// window pace's grants under ceilings are then checked for the bytes and
// the ceilings' bounds alone). Under the stream pace, up to 256 more
// sockets are opened (afresh on the same descriptors, each a new budget)
// and draw on their budgets outside the queues. Checked:
//   - each socket's budget: over any interval no more than the rate times
//     its length plus one budget; since the socket's start no more than the
//     rate times the time since, plus its head start, which is at most the
//     smallest grant and only there from 51,200 B/s with head starts on;
//   - the reserve of head starts: what the sockets started in any interval
//     got beyond their rate since their start is at most one second of the
//     rate plus the rate times the interval;
//   - each ceiling: all that every socket is granted is at most its rate
//     times the time since the first socket, and its rate times any interval
//     plus one second's worth; no grant is larger than the tightest
//     ceiling's smallest grant worth a wait. (A stream-pace budget of rate 0
//     never reaches a budget, so takes nothing from them: not checked. The
//     library never runs so under ceilings: its start gives a job without
//     a rate the tightest ceiling's, which the command's nested-job tests
//     hold.)
//
// Input: the clock's start (its top byte also chooses the head starts, bit
// 0, and the number of ceilings, bits 1-2), a budget choice (its top bit
// picks the stream pace), each ceiling's rate, then operations of one code
// byte and operands.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "fuzz_support.h"
#include "../ratewall/tests/grant_fakes.h"

/* --- The rest of the library: the grant sources' shared fakes --------------- */

// The trace of the code under test goes to the fuzz trace.
void trace_piece(const char *piece) { FUZZ_TRACE("%s", piece); }

/* --- Allocation failure on demand ------------------------------------------ */

extern "C" void *__real_malloc(size_t size);

namespace {
bool g_fail_armed = false;
}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
  if (g_fail_armed) {
    g_fail_armed = false;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace {

constexpr long kMicros = 1000000;
constexpr unsigned long kRefusalPause = 20000;
constexpr long long kEpochSeconds = 1700000000;
constexpr int kDescriptor = 5;

/* --- The fake clock -------------------------------------------------------- */

int sleeps_so_far() { return static_cast<int>(g_grant_clock.sleeps.size()); }
unsigned long last_sleep() {
  return g_grant_clock.sleeps.empty() ? 0 : g_grant_clock.sleeps.back();
}

long long clock_second() { return g_grant_clock.micros / kMicros; }

/* --- The model -------------------------------------------------------------- */

constexpr uint64_t kHeadStartBytes = 512;   // the smallest grant
constexpr uint64_t kHeadStartFrom = 51200;  // the rate from which sockets get one
constexpr int kMaxCeilings = 2;
constexpr int kFirstExtra = 16;  // the descriptors of the other sockets
constexpr int kExtras = 256;
constexpr size_t kMaxBudgets = 8192;  // socket budgets modelled per input

// One socket's budget from its start: balance is granted * 1e6 - rate *
// (microseconds since start), lowest its least value seen before a grant,
// excess its greatest after one (what the socket got beyond its rate).
struct SocketBudget {
  long long start = 0;
  unsigned __int128 granted = 0;
  __int128 lowest = 0;
  __int128 excess = 0;
};

// A ceiling of a job around this one, its budget and what the job was granted.
struct CeilingModel {
  uint64_t rate = 0;
  __int128 lowest = 0;
};

struct Buffer {
  std::vector<unsigned char> bytes;
  size_t pos = 0;
  long long second = -1;  // the clock second of spent_in_second
  uint64_t spent_in_second = 0;
  long long last_grant_second = -1;
};

struct Model {
  std::deque<Buffer> queue;
  uint64_t budget = 256;
  bool clock_went_back = false;
  unsigned char next_byte = 1;
  // The stream pace: the budgets of every socket started, in the order of
  // their starts (the queue's socket first), and what the job was granted.
  bool stream = false;
  long long start_micros = 0;
  std::vector<SocketBudget> budgets;
  bool head_starts = false;
  unsigned __int128 job_granted = 0;
  CeilingModel ceiling[kMaxCeilings];
  int ceilings = 0;
  int extra_budget[kExtras];  // the budget of each other descriptor, -1: not open
};

__int128 budget_balance(const Model &m, const SocketBudget &b) {
  return static_cast<__int128>(b.granted * kMicros) -
         static_cast<__int128>(m.budget) * (g_grant_clock.micros - b.start);
}

__int128 ceiling_balance(const Model &m, const CeilingModel &c) {
  return static_cast<__int128>(m.job_granted * kMicros) -
         static_cast<__int128>(c.rate) * (g_grant_clock.micros - m.start_micros);
}

bool model_checks_budgets(const Model &m) { return m.stream && !m.clock_went_back && m.budget; }

// The stream pace takes nothing from the ceilings where the job has no rate
// of its own (its grants never reach a budget; the library's start gives
// such a job the tightest ceiling's rate, which the model leaves to the
// nested-job tests); the window pace always does.
bool model_checks_ceilings(const Model &m) {
  return m.ceilings && !m.clock_went_back && (!m.stream || m.budget);
}

// The smallest grant worth a wait at rate: 100 ms of it, at least 512
// bytes, at most the rate.
uint64_t smallest_useful(uint64_t rate) {
  const uint64_t tenth = rate / 10;
  const uint64_t q = tenth > kHeadStartBytes ? tenth : kHeadStartBytes;
  return q < rate ? q : rate;
}

uint64_t tightest_ceiling(const Model &m) {
  uint64_t tightest = 0;
  for (int i = 0; i < m.ceilings; ++i)
    if (tightest == 0 || m.ceiling[i].rate < tightest) tightest = m.ceiling[i].rate;
  return tightest;
}

// Before a grant on budget b: the balances seen, from which intervals start.
void note_before_grant(Model &m, SocketBudget &b) {
  if (model_checks_budgets(m)) {
    const __int128 balance = budget_balance(m, b);
    if (balance < b.lowest) b.lowest = balance;
  }
  if (!model_checks_ceilings(m)) return;
  for (int i = 0; i < m.ceilings; ++i) {
    const __int128 c = ceiling_balance(m, m.ceiling[i]);
    if (c < m.ceiling[i].lowest) m.ceiling[i].lowest = c;
  }
}

// After a grant of granted bytes: every ceiling's bound over the whole job.
void count_ceiling_grant(Model &m, uint64_t granted) {
  if (!model_checks_ceilings(m)) return;
  m.job_granted += granted;
  for (int i = 0; i < m.ceilings; ++i) {
    const CeilingModel &c = m.ceiling[i];
    const __int128 cb = ceiling_balance(m, c);
    FUZZ_EXPECT(cb <= 0, "the job got %llu bytes in %lld us under a ceiling of %llu bytes a second",
                static_cast<unsigned long long>(m.job_granted),
                g_grant_clock.micros - m.start_micros, static_cast<unsigned long long>(c.rate));
    FUZZ_EXPECT(cb - c.lowest <= static_cast<__int128>(c.rate) * kMicros,
                "the job got more than the ceiling of %llu bytes a second plus one second's worth "
                "over an interval",
                static_cast<unsigned long long>(c.rate));
  }
}

// After a grant of granted bytes on budget b: the socket's own bound, with
// its head start, and the ceilings'.
void count_budget_grant(Model &m, SocketBudget &b, uint64_t granted, const char *whose) {
  count_ceiling_grant(m, granted);
  if (!model_checks_budgets(m)) return;
  b.granted += granted;
  const __int128 balance = budget_balance(m, b);
  if (balance > b.excess) b.excess = balance;
  const bool may_start_ahead = m.head_starts && m.budget >= kHeadStartFrom;
  const __int128 ahead = may_start_ahead ? static_cast<__int128>(kHeadStartBytes) * kMicros : 0;
  FUZZ_EXPECT(balance <= ahead,
              "%s: %llu bytes handed out in %lld us at %llu bytes a second, head start %s", whose,
              static_cast<unsigned long long>(b.granted), g_grant_clock.micros - b.start,
              static_cast<unsigned long long>(m.budget), may_start_ahead ? "allowed" : "none");
  FUZZ_EXPECT(balance - b.lowest <= static_cast<__int128>(m.budget) * kMicros,
              "%s: more than the rate plus one budget handed out over an interval", whose);
}

// The reserve of head starts: over the sockets started between any two
// starts s_j <= s_k, the sum of their excesses is at most rate * 1e6 + rate
// * (s_k - s_j). In byte-microseconds, with P the running sum of excesses:
// P(k) - rate * s_k - min over j <= k of (P(j-1) - rate * s_j) <= rate * 1e6.
void check_head_start_reserve(const Model &m) {
  if (!model_checks_budgets(m)) return;
  const __int128 rate = static_cast<__int128>(m.budget);
  __int128 sum = 0;
  __int128 lowest = 0;
  bool any = false;
  for (size_t k = 0; k < m.budgets.size(); ++k) {
    const SocketBudget &b = m.budgets[k];
    const __int128 s = b.start - m.start_micros;
    const __int128 before = sum - rate * s;
    if (!any || before < lowest) lowest = before;
    any = true;
    sum += b.excess > 0 ? b.excess : 0;
    FUZZ_EXPECT(sum - rate * s - lowest <= rate * kMicros,
                "the sockets started up to socket %zu got %llu bytes beyond their rate, more than "
                "the reserve of head starts holds",
                k, static_cast<unsigned long long>(sum / kMicros));
  }
}

uint64_t spent_now(const Buffer &b) { return b.second == clock_second() ? b.spent_in_second : 0; }

void count_grant(Buffer &b, uint64_t granted) {
  if (b.second != clock_second()) {
    b.second = clock_second();
    b.spent_in_second = 0;
  }
  b.spent_in_second += granted;
}

uint64_t read_budget(fuzz::Reader &in) {
  switch (in.u8() % 6) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 256;
    case 3:
      return 1 + in.u8();
    case 4:
      return 1 + in.u16();
    default:
      return UINT64_MAX >> (in.u8() % 64);
  }
}

size_t read_max(fuzz::Reader &in) {
  const uint8_t b = in.u8();
  if (b < 0x40) return b;
  if (b < 0x80) return in.u16() % 4096;
  if (b < 0xC0) return 1 + (b & 0x3F) * 64;
  return b == 0xFF ? SIZE_MAX : static_cast<size_t>(in.u32());
}

void put(Model &m, ratelim **queue, size_t count, bool fail) {
  std::vector<unsigned char> bytes(count);
  for (unsigned char &c : bytes) {
    c = m.next_byte;
    m.next_byte = static_cast<unsigned char>(m.next_byte * 5 + 3);
  }
  g_fail_armed = fail;
  const size_t result = ratelim_put(queue, bytes.data(), count);
  g_fail_armed = false;
  FUZZ_TRACE("put(%zu)%s -> %zu\n", count, fail ? " failing" : "", result);
  FUZZ_EXPECT_EQ(result, count, "put result");
  // A failed allocation loses the bytes; so does the model.
  if (count == 0 || fail) return;
  Buffer b;
  b.bytes = std::move(bytes);
  m.queue.push_back(std::move(b));
}

// The buffer pace: the budget per buffer and clock second.
void check_buffer_grant(const Model &m, const trackedsocket *record, const Buffer &head, size_t max,
                        bool peek, size_t granted, int slept, size_t left, uint64_t spent,
                        bool budget_spent, long long second_before) {
  FUZZ_EXPECT(granted <= left, "granted %zu, the head holds %zu", granted, left);
  if (m.budget != 0) FUZZ_EXPECT(granted <= m.budget, "granted %zu over the budget", granted);
  if (!peek && max > 0) FUZZ_EXPECT(granted >= 1, "no byte granted from a queue holding %zu", left);
  // Ceilings cut grants, refuse and sleep beside the window: then only
  // their own bounds are checked.
  if (!m.clock_went_back && !m.ceilings) {
    if (!peek && budget_spent) {
      FUZZ_EXPECT(!record->nonblocking, "a non-blocking socket was not refused on a spent budget");
      FUZZ_EXPECT(slept == 1, "a spent budget on a blocking socket did not sleep");
    }
    if (slept == 1) {
      FUZZ_EXPECT(
          !peek && budget_spent, "slept with %llu of the budget %llu handed out this second",
          static_cast<unsigned long long>(spent), static_cast<unsigned long long>(m.budget));
      FUZZ_EXPECT(last_sleep() <= static_cast<unsigned long>(kMicros),
                  "slept %lu us, more than a second", last_sleep());
      FUZZ_EXPECT(clock_second() > head.last_grant_second && clock_second() > second_before,
                  "the blocking sleep ended in the second it began");
    }
    // The grant that follows a blocking sleep counts in no window.
    const uint64_t room = slept ? m.budget : (m.budget ? m.budget - spent : UINT64_MAX);
    if (peek && budget_spent) FUZZ_EXPECT_EQ(granted, 0, "peek with the budget spent");
    const size_t expected = std::min<uint64_t>(std::min<uint64_t>(max, left), room);
    if (!(peek && budget_spent)) FUZZ_EXPECT_EQ(granted, expected, "grant size");
  }
}

// The stream pace: one budget per socket that fills at the rate.
void check_stream_grant(Model &m, const trackedsocket *record, size_t max, bool peek,
                        size_t granted, const ratelim_outcome &outcome, int error, int slept,
                        size_t left) {
  const size_t asked = std::min<uint64_t>(max, left);
  if (outcome.refused) {
    FUZZ_EXPECT(!peek && record->nonblocking, "%s was refused",
                peek ? "a peek" : "a blocking socket");
    FUZZ_EXPECT_EQ(granted, 0, "grant of a refusal");
    FUZZ_EXPECT_EQ(error, EAGAIN, "errno of a refusal");
    FUZZ_EXPECT(slept == 1 && last_sleep() <= kRefusalPause, "refusal paused %lu us",
                slept ? last_sleep() : 0);
    FUZZ_EXPECT(outcome.drained == nullptr, "refusal drained a buffer");
    return;
  }
  FUZZ_EXPECT(granted <= left, "granted %zu, the head holds %zu", granted, left);
  if (m.budget != 0) FUZZ_EXPECT(granted <= m.budget, "granted %zu over one budget", granted);
  if (m.budget == 0) FUZZ_EXPECT_EQ(granted, asked, "grant size without a budget");
  if (peek) FUZZ_EXPECT_EQ(slept, 0, "sleeps in a peek");
  if (!peek && asked > 0)
    FUZZ_EXPECT(granted >= 1, "no byte granted from a queue holding %zu", left);
  if (m.clock_went_back || m.budget == 0) return;
  // Under ceilings a blocking grant may wait for its own budget, then for them.
  const int most_sleeps = m.ceilings ? 2 : 1;
  const uint64_t tightest = tightest_ceiling(m);
  if (!peek && !record->nonblocking)
    FUZZ_EXPECT(slept <= most_sleeps, "%d sleeps in one blocking grant", slept);
  if (slept > 0 && !record->nonblocking) {
    for (int i = 0; i < slept; ++i) {
      const unsigned long length = g_grant_clock.sleeps[g_grant_clock.sleeps.size() - 1 - i];
      FUZZ_EXPECT(length <= static_cast<unsigned long>(kMicros), "slept %lu us for one budget",
                  length);
    }
    // The sleep lasts until a useful grant (the quantum, or all that was asked) is there.
    uint64_t useful = std::min<uint64_t>(asked, pace_quantum(m.budget));
    if (tightest) useful = std::min<uint64_t>(useful, smallest_useful(tightest));
    FUZZ_EXPECT(granted >= useful && granted <= asked,
                "grant of %zu after the blocking sleep, %llu useful", granted,
                static_cast<unsigned long long>(useful));
  }
  if (peek) return;
  count_budget_grant(m, m.budgets.front(), granted, "the queue's socket");
}

void grant(Model &m, trackedsocket *record, ratelim **queue, size_t max, bool peek) {
  const unsigned char *out = nullptr;
  ratelim_outcome outcome{true, reinterpret_cast<ratelim *>(1)};
  const int sleeps_before = sleeps_so_far();
  const long long second_before = clock_second();
  // What the model knows before the call.
  const uint64_t spent = m.queue.empty() ? 0 : spent_now(m.queue.front());
  const bool budget_spent = m.budget != 0 && spent >= m.budget;
  if (!peek) note_before_grant(m, m.budgets.front());
  errno = 0;
  const size_t granted = ratelim_get(record, queue, &out, max, peek ? kFlagPeek : 0, &outcome);
  const int error = errno;
  const int slept = sleeps_so_far() - sleeps_before;
  FUZZ_TRACE("%s(max %zu) at %lld.%06lld -> %zu%s%s%s\n", peek ? "peek" : "grant", max,
             g_grant_clock.micros / kMicros, g_grant_clock.micros % kMicros, granted,
             outcome.refused ? ", refused" : "", slept && !outcome.refused ? ", after a sleep" : "",
             outcome.drained ? ", drained" : "");
  FUZZ_EXPECT(granted <= max, "granted %zu of %zu asked", granted, max);
  if (!m.stream || !m.clock_went_back)
    FUZZ_EXPECT(slept <= (m.ceilings ? 2 : 1), "%d sleeps in one grant", slept);
  if (model_checks_ceilings(m)) {
    const uint64_t tightest = tightest_ceiling(m);
    FUZZ_EXPECT(granted <= smallest_useful(tightest),
                "granted %zu, over the smallest useful grant of a ceiling of %llu", granted,
                static_cast<unsigned long long>(tightest));
  }

  if (m.queue.empty()) {
    FUZZ_EXPECT_EQ(granted, 0, "grant from an empty queue");
    FUZZ_EXPECT(!outcome.refused && outcome.drained == nullptr,
                "refusal or drained buffer from an empty queue");
    FUZZ_EXPECT_EQ(slept, 0, "sleeps on an empty queue");
    return;
  }
  Buffer &head = m.queue.front();
  const size_t left = head.bytes.size() - head.pos;

  if (m.stream) {
    check_stream_grant(m, record, max, peek, granted, outcome, error, slept, left);
  } else if (outcome.refused) {
    FUZZ_EXPECT(!peek, "a peek was refused");
    FUZZ_EXPECT(record->nonblocking, "a blocking socket was refused");
    FUZZ_EXPECT(m.clock_went_back || m.ceilings || budget_spent,
                "refused with %llu of the budget %llu handed out this second",
                static_cast<unsigned long long>(spent), static_cast<unsigned long long>(m.budget));
    FUZZ_EXPECT_EQ(granted, 0, "grant of a refusal");
    FUZZ_EXPECT_EQ(error, EAGAIN, "errno of a refusal");
    // A ceiling short of a useful grant pauses until it holds one, 20 ms at most.
    FUZZ_EXPECT(
        slept == 1 && (m.ceilings ? last_sleep() <= kRefusalPause : last_sleep() == kRefusalPause),
        "refusal paused %lu us", slept ? last_sleep() : 0);
    FUZZ_EXPECT(outcome.drained == nullptr, "refusal drained a buffer");
    return;
  } else {
    check_buffer_grant(m, record, head, max, peek, granted, slept, left, spent, budget_spent,
                       second_before);
  }
  if (outcome.refused) return;
  if (granted > 0) {
    FUZZ_EXPECT(out != nullptr && memcmp(out, head.bytes.data() + head.pos, granted) == 0,
                "%s bytes are not the next %zu bytes put", peek ? "peeked" : "granted", granted);
  }
  const bool drains = !peek && granted == left;
  FUZZ_EXPECT((outcome.drained != nullptr) == drains, "drained buffer %s",
              drains ? "not handed back" : "handed back early");
  if (peek) return;
  if (!m.stream) count_ceiling_grant(m, granted);
  if (slept == 0) count_grant(head, granted);
  head.last_grant_second = clock_second();
  head.pos += granted;
  if (drains) {
    free(outcome.drained);
    const long long now_second = clock_second();
    m.queue.pop_front();
    // The next buffer starts its own count in the second of the drain.
    if (!m.queue.empty()) {
      m.queue.front().second = now_second;
      m.queue.front().spent_in_second = 0;
    }
  }
}

/* --- The other sockets ----------------------------------------------------- */

// Opens count sockets on the other descriptors in turn, each with a budget
// of its own that starts now (with its head start, when it gets one).
void open_sockets(Model &m, int count) {
  for (int i = 0; i < count && m.budgets.size() < kMaxBudgets; ++i) {
    const int slot = static_cast<int>(m.budgets.size() % kExtras);
    const int fd = kFirstExtra + slot;
    Socket[fd] = trackedsocket();
    Socket[fd].domain = kFamilyInet;
    pace_socket_started(fd);
    SocketBudget b;
    b.start = g_grant_clock.micros;
    m.budgets.push_back(b);
    m.extra_budget[slot] = static_cast<int>(m.budgets.size() - 1);
  }
  FUZZ_TRACE("opened %d sockets at %lld.%06lld, %zu budgets\n", count,
             g_grant_clock.micros / kMicros, g_grant_clock.micros % kMicros, m.budgets.size());
}

// Every open socket takes up to max bytes of its budget, outside the queues.
void draw(Model &m, uint64_t max, bool dont_wait, bool blocking) {
  for (int slot = 0; slot < kExtras; ++slot) {
    if (m.extra_budget[slot] < 0) continue;
    const int fd = kFirstExtra + slot;
    SocketBudget &b = m.budgets[static_cast<size_t>(m.extra_budget[slot])];
    Socket[fd].nonblocking = blocking ? 0 : 1;
    note_before_grant(m, b);
    bool refused = false;
    errno = 0;
    const int sleeps_before = sleeps_so_far();
    const uint64_t got = pace_take(&Socket[fd], kPaceRead, max, dont_wait, &refused, nullptr);
    const int error = errno;
    const int slept = sleeps_so_far() - sleeps_before;
    FUZZ_TRACE("draw(fd %d, max %llu) at %lld.%06lld -> %llu%s\n", fd,
               static_cast<unsigned long long>(max), g_grant_clock.micros / kMicros,
               g_grant_clock.micros % kMicros, static_cast<unsigned long long>(got),
               refused ? ", refused" : "");
    FUZZ_EXPECT(got <= max, "drew %llu of %llu asked", static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(max));
    if (refused) {
      FUZZ_EXPECT(dont_wait || !blocking, "a blocking draw was refused");
      FUZZ_EXPECT(got == 0 && error == EAGAIN, "a refusal drew %llu, errno %d",
                  static_cast<unsigned long long>(got), error);
      FUZZ_EXPECT(slept <= 1 && last_sleep() <= kRefusalPause, "refusal paused %lu us",
                  slept ? last_sleep() : 0);
    } else if (max > 0 && m.budget != 0 && !m.clock_went_back) {
      FUZZ_EXPECT(got >= 1, "a draw that was not refused got nothing");
    }
    char whose[48];
    snprintf(whose, sizeof whose, "the socket on descriptor %d", fd);
    count_budget_grant(m, b, got, whose);
  }
}

/* --- Datagram windows ----------------------------------------------------- */

struct WindowModel {
  long long second = -1;
  uint64_t counted = 0;  // bytes counted in the window's second
};

void datagram(Model &m, ratelim_window *window, WindowModel &w, size_t len, bool nonblocking) {
  const bool fits = ratelim_window_fits(window, len);
  FUZZ_TRACE("datagram(%zu) at %lld.%06lld: %s\n", len, g_grant_clock.micros / kMicros,
             g_grant_clock.micros % kMicros, fits ? "fits" : "waits");
  if (w.second != clock_second() && !m.clock_went_back) {
    w.second = clock_second();
    w.counted = 0;
  }
  if (!m.clock_went_back) {
    const bool expected =
        m.budget == 0 || w.counted == 0 || (w.counted < m.budget && len <= m.budget - w.counted);
    FUZZ_EXPECT_EQ(fits, expected, "datagram window fits");
  }
  if (!fits) {
    if (nonblocking) {
      const int before = sleeps_so_far();
      errno = 0;
      ratelim_refuse();
      FUZZ_EXPECT(sleeps_so_far() == before + 1 && last_sleep() == kRefusalPause && errno == EAGAIN,
                  "refusal of a datagram");
      return;
    }
    const long long before = clock_second();
    ratelim_window_wait(window);
    FUZZ_EXPECT(last_sleep() <= static_cast<unsigned long>(kMicros) && clock_second() > before,
                "datagram wait of %lu us ended in the second it began", last_sleep());
    w.second = clock_second();
    w.counted = 0;
  }
  // A datagram larger than the budget goes alone into an empty window.
  const bool alone = w.counted == 0;
  ratelim_window_count(window, len);
  w.counted += len;
  if (!m.clock_went_back && m.budget != 0 && !alone)
    FUZZ_EXPECT(w.counted <= m.budget, "datagram window took %llu bytes of a budget of %llu",
                static_cast<unsigned long long>(w.counted),
                static_cast<unsigned long long>(m.budget));
}

}  // namespace

namespace {

// A ceiling's rate: the slow one of the unit tests, a few bytes, up to
// 64 KiB, or up to 64 KiB times a power of two.
uint64_t read_ceiling_rate(fuzz::Reader &in) {
  const uint8_t b = in.u8();
  switch (b % 4) {
    case 0:
      return 1000;
    case 1:
      return 1 + in.u8();
    case 2:
      return 1 + in.u16();
    default:
      return static_cast<uint64_t>(1 + in.u16()) << (b >> 4);
  }
}

tree_budget g_ceiling_budgets[kMaxCeilings];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  RatelimClock = &kGrantClock;
  TreeClock = grant_clock_ns;
  g_grant_clock = GrantClock();
  g_grant_trace = trace_piece;
  // A wall-clock time of these years, plus up to 49 days the input chooses.
  const uint32_t clock_choice = in.u32();
  g_grant_clock.micros = kEpochSeconds * kMicros + static_cast<long long>(clock_choice) * 997;
  const uint8_t scene = static_cast<uint8_t>(clock_choice >> 24);
  Model m;
  const uint8_t pace_choice = in.peek_u8();
  m.budget = read_budget(in);
  trackedsocket &record = Socket[kDescriptor];
  record = trackedsocket();
  record.domain = kFamilyInet;
  m.stream = (pace_choice & 0x80) != 0;
  // Head starts are the stream pace's; ceilings hold over either pace.
  m.head_starts = m.stream && (scene & 1) != 0;
  m.ceilings = std::min((scene >> 1) & 3, kMaxCeilings);
  for (int i = 0; i < m.ceilings; ++i) {
    m.ceiling[i].rate = read_ceiling_rate(in);
    g_ceiling_budgets[i] = tree_budget();
    OuterBudgets[kPaceRead][i] = &g_ceiling_budgets[i];
    OuterBudgetRates[kPaceRead][i] = m.ceiling[i].rate;
  }
  OuterBudgetCount[kPaceRead] = m.ceilings;
  OuterBudgetCount[kPaceWrite] = 0;
  for (int &b : m.extra_budget) b = -1;
  HeadStarts = m.head_starts;
  MaxBytesPerSec = m.budget;
  pace_configure(m.stream ? "stream" : nullptr, nullptr);
  m.start_micros = g_grant_clock.micros;
  m.budgets.push_back(SocketBudget());
  m.budgets.front().start = m.start_micros;
  pace_socket_started(kDescriptor);
  ratelim *queue = nullptr;
  ratelim_window window{};
  WindowModel w;

  for (int step = 0; step < 3000 && !in.empty(); ++step) {
    const uint8_t op = in.u8() % 10;
    fuzz::set_context(
        "step %d, operation %u, %zu buffers queued, budget %llu, %s, clock %lld.%06lld, head "
        "starts %s, %d ceilings (%llu, %llu), %zu socket budgets",
        step, op, m.queue.size(), static_cast<unsigned long long>(m.budget),
        record.nonblocking ? "non-blocking" : "blocking", g_grant_clock.micros / kMicros,
        g_grant_clock.micros % kMicros, m.head_starts ? "on" : "off", m.ceilings,
        static_cast<unsigned long long>(m.ceiling[0].rate),
        static_cast<unsigned long long>(m.ceiling[1].rate), m.budgets.size());
    switch (op) {
      case 0:
        put(m, &queue, in.u16() % 3000, false);
        break;
      case 1:
        put(m, &queue, 1 + in.u8() % 8, in.flag());
        break;
      case 2:
      case 3:
        grant(m, &record, &queue, read_max(in), false);
        break;
      case 4:
        grant(m, &record, &queue, read_max(in), true);
        break;
      case 5: {
        // Moves the clock on: microseconds, to just before or at the next
        // second, or whole seconds.
        const uint8_t b = in.u8();
        if (b < 0x80)
          g_grant_clock.micros += b * 1000 + in.u8();
        else if (b < 0xC0)
          g_grant_clock.micros += kMicros - g_grant_clock.micros % kMicros - (b & 1);
        else
          g_grant_clock.micros += static_cast<long long>(b & 0x3F) * kMicros;
        break;
      }
      case 6:
        record.nonblocking = in.flag();
        break;
      case 7: {
        // The clock set back: the budget then holds per window only.
        const long long back = static_cast<long long>(in.u16()) * 1000;
        g_grant_clock.micros = back > g_grant_clock.micros ? 0 : g_grant_clock.micros - back;
        m.clock_went_back = true;
        break;
      }
      case 8:
        // Exactly what the head holds, which drains it.
        grant(m, &record, &queue,
              m.queue.empty() ? 1 : m.queue.front().bytes.size() - m.queue.front().pos, false);
        break;
      default: {
        if (!m.stream) {
          const size_t len = in.u16() % 600;
          datagram(m, &window, w, len, record.nonblocking != 0);
          break;
        }
        // The stream pace: more sockets opened, or every open one draws.
        const uint8_t b = in.u8();
        if (b < 0x80)
          open_sockets(m, 1 + (b & 0x7F) * 2);
        else
          draw(m, read_max(in), (b & 1) != 0, (b & 2) != 0);
        break;
      }
    }
  }
  fuzz::set_context("the reserve of head starts, %zu socket budgets", m.budgets.size());
  check_head_start_reserve(m);
  // Everything still queued comes out whole and in order.
  fuzz::set_context("draining %zu buffers", m.queue.size());
  MaxBytesPerSec = 0;
  m.budget = 0;
  m.clock_went_back = true;
  OuterBudgetCount[kPaceRead] = 0;  // (a slow ceiling would make the drain long)
  m.ceilings = 0;
  while (!m.queue.empty()) grant(m, &record, &queue, SIZE_MAX, false);
  FUZZ_EXPECT(queue == nullptr, "queue holds buffers the model does not");
  ratelim_destroy(&queue);
  HeadStarts = false;
  OuterBudgetCount[kPaceRead] = 0;
  return 0;
}
