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
// Input: the clock's start, a budget choice (its top bit picks the stream
// pace), then operations of one code byte and operands.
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
  // The stream pace: bytes handed out since the start, and the lowest value
  // seen before a grant of granted * 1e6 - budget * (microseconds since start).
  bool stream = false;
  long long start_micros = 0;
  unsigned __int128 granted_total = 0;
  __int128 lowest_balance = 0;
};

__int128 pace_balance(const Model &m) {
  return static_cast<__int128>(m.granted_total * kMicros) -
         static_cast<__int128>(m.budget) * (g_grant_clock.micros - m.start_micros);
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
  if (!m.clock_went_back) {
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
  if (!peek && !record->nonblocking)
    FUZZ_EXPECT(slept <= 1, "%d sleeps in one blocking grant", slept);
  if (slept > 0 && !record->nonblocking) {
    FUZZ_EXPECT(last_sleep() <= static_cast<unsigned long>(kMicros), "slept %lu us for one budget",
                last_sleep());
    // The sleep lasts until a useful grant (the quantum, or all that was asked) is there.
    const uint64_t useful = std::min<uint64_t>(asked, pace_quantum(m.budget));
    FUZZ_EXPECT(granted >= useful && granted <= asked,
                "grant of %zu after the blocking sleep, %llu useful", granted,
                static_cast<unsigned long long>(useful));
  }
  if (peek) return;
  m.granted_total += granted;
  const __int128 balance = pace_balance(m);
  FUZZ_EXPECT(balance <= 0, "%llu bytes handed out in %lld us at %llu bytes a second",
              static_cast<unsigned long long>(m.granted_total),
              g_grant_clock.micros - m.start_micros, static_cast<unsigned long long>(m.budget));
  FUZZ_EXPECT(balance - m.lowest_balance <= static_cast<__int128>(m.budget) * kMicros,
              "more than the rate plus one budget handed out over an interval");
}

void grant(Model &m, trackedsocket *record, ratelim **queue, size_t max, bool peek) {
  const unsigned char *out = nullptr;
  ratelim_outcome outcome{true, reinterpret_cast<ratelim *>(1)};
  const int sleeps_before = sleeps_so_far();
  const long long second_before = clock_second();
  // What the model knows before the call.
  const uint64_t spent = m.queue.empty() ? 0 : spent_now(m.queue.front());
  const bool budget_spent = m.budget != 0 && spent >= m.budget;
  if (m.stream && !m.clock_went_back && !peek) {
    const __int128 balance = pace_balance(m);
    if (balance < m.lowest_balance) m.lowest_balance = balance;
  }
  errno = 0;
  const size_t granted = ratelim_get(record, queue, &out, max, peek ? kFlagPeek : 0, &outcome);
  const int error = errno;
  const int slept = sleeps_so_far() - sleeps_before;
  FUZZ_TRACE("%s(max %zu) at %lld.%06lld -> %zu%s%s%s\n", peek ? "peek" : "grant", max,
             g_grant_clock.micros / kMicros, g_grant_clock.micros % kMicros, granted,
             outcome.refused ? ", refused" : "", slept && !outcome.refused ? ", after a sleep" : "",
             outcome.drained ? ", drained" : "");
  FUZZ_EXPECT(granted <= max, "granted %zu of %zu asked", granted, max);
  if (!m.stream || !m.clock_went_back) FUZZ_EXPECT(slept <= 1, "%d sleeps in one grant", slept);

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
    FUZZ_EXPECT(m.clock_went_back || budget_spent,
                "refused with %llu of the budget %llu handed out this second",
                static_cast<unsigned long long>(spent), static_cast<unsigned long long>(m.budget));
    FUZZ_EXPECT_EQ(granted, 0, "grant of a refusal");
    FUZZ_EXPECT_EQ(error, EAGAIN, "errno of a refusal");
    FUZZ_EXPECT(slept == 1 && last_sleep() == kRefusalPause, "refusal paused %lu us",
                slept ? last_sleep() : 0);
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  RatelimClock = &kGrantClock;
  g_grant_clock = GrantClock();
  g_grant_trace = trace_piece;
  // A wall-clock time of these years, plus up to 49 days the input chooses.
  g_grant_clock.micros = kEpochSeconds * kMicros + static_cast<long long>(in.u32()) * 997;
  Model m;
  const uint8_t pace_choice = in.peek_u8();
  m.budget = read_budget(in);
  trackedsocket &record = Socket[kDescriptor];
  record = trackedsocket();
  record.domain = kFamilyInet;
  m.stream = (pace_choice & 0x80) != 0;
  MaxBytesPerSec = m.budget;
  pace_configure(m.stream ? "stream" : nullptr, nullptr);
  m.start_micros = g_grant_clock.micros;
  pace_socket_started(kDescriptor);
  ratelim *queue = nullptr;
  ratelim_window window{};
  WindowModel w;

  for (int step = 0; step < 3000 && !in.empty(); ++step) {
    const uint8_t op = in.u8() % 10;
    fuzz::set_context(
        "step %d, operation %u, %zu buffers queued, budget %llu, %s, clock %lld.%06lld", step, op,
        m.queue.size(), static_cast<unsigned long long>(m.budget),
        record.nonblocking ? "non-blocking" : "blocking", g_grant_clock.micros / kMicros,
        g_grant_clock.micros % kMicros);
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
        const size_t len = in.u16() % 600;
        if (!m.stream) datagram(m, &window, w, len, record.nonblocking != 0);
        break;
      }
    }
  }
  // Everything still queued comes out whole and in order.
  fuzz::set_context("draining %zu buffers", m.queue.size());
  MaxBytesPerSec = 0;
  m.budget = 0;
  m.clock_went_back = true;
  while (!m.queue.empty()) grant(m, &record, &queue, SIZE_MAX, false);
  FUZZ_EXPECT(queue == nullptr, "queue holds buffers the model does not");
  ratelim_destroy(&queue);
  return 0;
}
