// The stream pace's arithmetic, exactly, against a fake clock: the budget
// fills at the rate to the byte and microsecond, up to one budget; grants,
// sleeps and refusals of blocking and non-blocking sockets; the bound over
// every interval for random read sizes; the process-wide budget. Built from
// the grant sources alone, with fakes for the trace and the blocking mode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "grant_fakes.h"

namespace {

constexpr long kSecond = 1000000;

// The trace of the code under test, for the tests that read it.
std::string g_trace;
void keep_trace(const char *piece) { g_trace += piece; }

class Pacing : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = RatelimClock;
    RatelimClock = &kGrantClock;
    g_grant_clock = GrantClock();
    g_grant_clock.micros = 1700000000L * kSecond + 250000;  // a quarter into a second
    g_trace.clear();
    g_grant_trace = keep_trace;
    pace_configure("stream", nullptr);
  }
  void TearDown() override {
    for (int fd = 0; fd < 8; ++fd) {
      ratelim_destroy(&Socket[fd].read_queue);
      ratelim_destroy(&Socket[fd].write_queue);
      Socket[fd] = trackedsocket();
    }
    RatelimClock = saved_clock_;
    pace_configure(nullptr, nullptr);
    MaxBytesPerSec = kDefaultBytesPerSec;
  }

  // A tracked socket on fd with its budget started now and bytes queued.
  trackedsocket *socket_with(int fd, size_t queued, bool nonblocking = false) {
    trackedsocket *record = &Socket[fd];
    record->domain = 2;
    record->nonblocking = nonblocking ? 1 : 0;
    pace_socket_started(fd);
    std::string bytes(queued, 'x');
    if (queued) ratelim_put(&record->read_queue, bytes.data(), queued);
    return record;
  }

  // One read of up to max bytes; -1 when refused.
  long take(trackedsocket *record, size_t max, int flags = 0) {
    const unsigned char *out = nullptr;
    ratelim_outcome outcome;
    size_t grant = ratelim_get(record, &record->read_queue, &out, max, flags, &outcome);
    free(outcome.drained);
    return outcome.refused ? -1 : static_cast<long>(grant);
  }

  const ratelim_clock *saved_clock_ = nullptr;
};

TEST(PaceBucket, FillsAtTheRateToTheByteAndStopsAtOneBudget) {
  struct Case {
    uint64_t rate;
    long elapsed;
    uint64_t tokens;
  } cases[] = {
      {3, 333333, 0},  // 0.999999 of a byte is not a byte
      {3, 333334, 1},  // 1.000002 is
      {16384, kSecond / 2, 8192},
      {16384, kSecond, 16384},
      {16384, 10 * kSecond, 16384},  // idle time earns one budget at most
      {1000, 1, 0},
      {1000, 1000, 1},
      {UINT64_MAX, 1, UINT64_MAX / 1000000},
  };
  for (const Case &c : cases) {
    pace_bucket bucket = {};
    pace_refill(&bucket, c.rate, 5 * kSecond);  // starts empty
    EXPECT_EQ(bucket.tokens, 0u);
    pace_refill(&bucket, c.rate, 5 * kSecond + c.elapsed);
    EXPECT_EQ(bucket.tokens, c.tokens) << "rate " << c.rate << " after " << c.elapsed << " us";
  }
}

TEST(PaceBucket, FractionsAddUpAcrossManyLooks) {
  // 7 bytes per second looked at every microsecond for a second: exactly 7.
  pace_bucket bucket = {};
  pace_refill(&bucket, 7, 0);
  for (long t = 1; t <= kSecond; ++t) pace_refill(&bucket, 7, t);
  EXPECT_EQ(bucket.tokens, 7u);
}

TEST(PaceBucket, TheClockSetBackEarnsNothing) {
  pace_bucket bucket = {};
  pace_refill(&bucket, 1000, 10 * kSecond);
  pace_refill(&bucket, 1000, 5 * kSecond);
  EXPECT_EQ(bucket.tokens, 0u);
  pace_refill(&bucket, 1000, 5 * kSecond + 2000);  // earning again from where it was set
  EXPECT_EQ(bucket.tokens, 2u);
}

TEST(PaceBucket, MicrosUntilRoundsUpAndCapsAtOneBudget) {
  pace_bucket bucket = {};
  pace_refill(&bucket, 1000, 0);
  EXPECT_EQ(pace_micros_until(&bucket, 1000, 1), 1000u);
  EXPECT_EQ(pace_micros_until(&bucket, 1000, 1000), 1000000u);
  EXPECT_EQ(pace_micros_until(&bucket, 1000, 5000), 1000000u);  // never more than a budget
  EXPECT_EQ(pace_micros_until(&bucket, 3, 1), 333334u);
  pace_refill(&bucket, 1000, 1500);  // 1.5 bytes earned
  EXPECT_EQ(bucket.tokens, 1u);
  EXPECT_EQ(pace_micros_until(&bucket, 1000, 1), 0u);
  EXPECT_EQ(pace_micros_until(&bucket, 1000, 2), 500u);
}

// A budget close to 2^64 (what strtoul gives for any KARVEL_BPS too large to
// represent) must still round a missing byte up to a wait, or a blocking grant
// sleeps 0 us and looks again for ever.
TEST(PaceBucket, MicrosUntilStaysPositiveForTheLargestRates) {
  for (const uint64_t rate : {UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63}) {
    pace_bucket bucket = {};
    pace_refill(&bucket, rate, 0);
    EXPECT_EQ(pace_micros_until(&bucket, rate, 1772), 1u) << "rate " << rate;
    EXPECT_EQ(pace_micros_until(&bucket, rate, 1), 1u) << "rate " << rate;
  }
}

TEST_F(Pacing, BlockingReadsSleepUntilTheGrantCanBeWhole) {
  MaxBytesPerSec = 256;
  trackedsocket *record = socket_with(3, 1000);
  const long begin = g_grant_clock.micros;
  std::vector<long> grants, at;
  while (record->read_queue) {
    grants.push_back(take(record, 4096));
    at.push_back(g_grant_clock.micros - begin);
  }
  // The budget starts empty: 256 after a second, again a second later, and
  // the last 232 bytes after 232/256 of a second.
  EXPECT_EQ(grants, (std::vector<long>{256, 256, 256, 232}));
  EXPECT_EQ(at, (std::vector<long>{1000000, 2000000, 3000000, 3906250}));
  EXPECT_NE(g_trace.find("      >> pacing: sleeping for 1000000 microseconds for 256 bytes...\n"),
            std::string::npos);
  EXPECT_NE(g_trace.find("      >> pacing: sleeping for 906250 microseconds for 232 bytes...\n"),
            std::string::npos);
}

// The quantum at 1000 bytes a second is the 512-byte floor: a non-blocking
// read gets a grant of at least that much (or all it asked for), or is
// refused after a pause that ends no later than the quantum is there.
TEST_F(Pacing, NonBlockingReadsTakeAQuantumOrAreRefused) {
  MaxBytesPerSec = 1000;
  EXPECT_EQ(pace_quantum(1000), 512u);
  trackedsocket *record = socket_with(3, 5000, true);
  errno = 0;
  const long before = g_grant_clock.micros;
  EXPECT_EQ(take(record, 4096), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(g_grant_clock.micros - before, 20000);  // the short pause
  g_grant_clock.micros = before + 511000;
  EXPECT_EQ(take(record, 4096), -1);
  EXPECT_EQ(g_grant_clock.micros - before, 512000);  // the pause ends when the quantum is there
  EXPECT_EQ(take(record, 4096), 512);
  g_grant_clock.micros += 250000;
  EXPECT_EQ(take(record, 4096), -1);  // 250 bytes are not worth a wake
  EXPECT_EQ(take(record, 100), 100);  // but they are for a read of 100
  g_grant_clock.micros += 5 * kSecond;
  EXPECT_EQ(take(record, 4096), 1000);  // one budget after a long idle, no more
  EXPECT_EQ(take(record, 4096), -1);
}

TEST_F(Pacing, TheRefusalPauseIsAtMostTwentyMilliseconds) {
  MaxBytesPerSec = 10;  // the next byte is 100 ms away
  trackedsocket *record = socket_with(3, 100, true);
  const long before = g_grant_clock.micros;
  EXPECT_EQ(take(record, 100), -1);
  EXPECT_EQ(g_grant_clock.micros - before, 20000);
}

TEST_F(Pacing, PeeksSeeTheBudgetAndTakeNothing) {
  MaxBytesPerSec = 1000;
  trackedsocket *record = socket_with(3, 5000, true);
  EXPECT_EQ(take(record, 1, kFlagPeek), 0);  // empty budget: not readable
  EXPECT_TRUE(holds_spent_window(record, 0));
  // Until the quantum is there (512 bytes), not the next second.
  EXPECT_EQ(micros_to_grantable(), 512000);
  g_grant_clock.micros += 3000;
  EXPECT_EQ(take(record, 4096, kFlagPeek), 0);  // 3 bytes are short of the quantum
  EXPECT_EQ(take(record, 3, kFlagPeek), 3);     // but not of a peek of 3
  g_grant_clock.micros += 600000;
  EXPECT_EQ(take(record, 4096, kFlagPeek), 603);
  EXPECT_EQ(take(record, 4096, kFlagPeek), 603);
  EXPECT_EQ(take(record, 4096), 603);
}

TEST_F(Pacing, NoCapHandsOutEverythingQueued) {
  MaxBytesPerSec = 0;
  trackedsocket *record = socket_with(3, 5000);
  EXPECT_EQ(take(record, 4096), 4096);
  EXPECT_EQ(take(record, 4096), 904);
  EXPECT_EQ(g_trace.find("sleeping"), std::string::npos);
}

TEST_F(Pacing, ProcessScopeSharesOneBudgetBetweenSockets) {
  pace_configure("stream", "process");
  MaxBytesPerSec = 1000;
  trackedsocket *a = socket_with(3, 5000, true);
  trackedsocket *b = socket_with(4, 5000, true);
  g_grant_clock.micros += 600000;
  EXPECT_EQ(take(a, 4096), 600);
  EXPECT_EQ(take(b, 4096), -1);  // a took the shared budget; b paused 20 ms
  g_grant_clock.micros += 500000;
  EXPECT_EQ(take(b, 4096), 520);
  // A later socket does not refill what the process has spent.
  trackedsocket *c = socket_with(5, 5000, true);
  EXPECT_EQ(take(c, 4096), -1);
}

TEST_F(Pacing, SocketScopeGivesEachSocketItsOwnBudget) {
  MaxBytesPerSec = 1000;
  trackedsocket *a = socket_with(3, 5000, true);
  trackedsocket *b = socket_with(4, 5000, true);
  g_grant_clock.micros += 600000;
  EXPECT_EQ(take(a, 4096), 600);
  EXPECT_EQ(take(b, 4096), 600);
}

// A new socket of the socket scope holds its first grant, the smallest
// (512 bytes), at once where that is at most 10 ms of the rate, each way:
// a short exchange (a 32-byte request, a 100-byte reply) does not wait.
// Slower sockets, and the process scope's one budget, start empty.
struct HeadStartCase {
  const char *name;
  const char *scope;
  uint64_t rate;
  long reply;    // the grant of a non-blocking read of the 100 queued bytes
  long request;  // that of a non-blocking write of 32
};

void PrintTo(const HeadStartCase &c, std::ostream *os) { *os << c.name; }

class HeadStart : public ::testing::TestWithParam<HeadStartCase> {};

TEST_P(HeadStart, ShortExchangeOfANewSocket) {
  const HeadStartCase &c = GetParam();
  const ratelim_clock *saved = RatelimClock;
  RatelimClock = &kGrantClock;
  g_grant_clock = GrantClock();
  g_grant_clock.micros = 1700000000L * kSecond;
  pace_configure("stream", c.scope);
  HeadStarts = true;
  MaxBytesPerSec = c.rate;
  trackedsocket *record = &Socket[3];
  record->domain = 2;
  record->nonblocking = 1;
  pace_socket_started(3);
  ratelim_put(&record->write_queue, std::string(32, 'q').data(), 32);
  ratelim_put(&record->read_queue, std::string(100, 'r').data(), 100);
  const unsigned char *out = nullptr;
  ratelim_outcome sent, got;
  const size_t request = ratelim_get(record, &record->write_queue, &out, 4096, 0, &sent);
  const size_t reply = ratelim_get(record, &record->read_queue, &out, 4096, 0, &got);
  EXPECT_EQ(sent.refused ? -1 : static_cast<long>(request), c.request);
  EXPECT_EQ(got.refused ? -1 : static_cast<long>(reply), c.reply);
  free(sent.drained);
  free(got.drained);
  ratelim_destroy(&record->read_queue);
  ratelim_destroy(&record->write_queue);
  *record = trackedsocket();
  RatelimClock = saved;
  pace_configure(nullptr, nullptr);
  HeadStarts = false;
  MaxBytesPerSec = kDefaultBytesPerSec;
}

const HeadStartCase kHeadStarts[] = {
    {"one_mebibyte_a_second", nullptr, 1048576, 100, 32},
    {"where_512_bytes_are_10_ms", nullptr, 51200, 100, 32},
    {"just_below", nullptr, 51199, -1, -1},
    {"a_slow_socket", nullptr, 1000, -1, -1},
    {"the_process_scope", "process", 1048576, -1, -1},
};

INSTANTIATE_TEST_SUITE_P(SocketScope, HeadStart, ::testing::ValuesIn(kHeadStarts),
                         [](const ::testing::TestParamInfo<HeadStartCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

// The head starts come out of a reserve of the process that holds one
// second's worth of the rate and fills at it: opening sockets never adds
// more than that to what the process gets.
TEST_F(Pacing, HeadStartsComeOutOfAReserveOfOneSecondAtTheRate) {
  MaxBytesPerSec = 51200;  // 100 head starts of 512 bytes a second
  HeadStarts = true;
  auto head_start = [&](size_t peek) {
    trackedsocket *record = socket_with(3, 512, true);
    const long grant = take(record, peek, kFlagPeek);
    ratelim_destroy(&record->read_queue);
    return grant;
  };
  long given = 0;
  for (int i = 0; i < 150; ++i) given += head_start(512);
  EXPECT_EQ(given, 51200);  // a full reserve at the first socket, and no more
  EXPECT_EQ(head_start(1), 0);
  g_grant_clock.micros += 5000;
  EXPECT_EQ(head_start(256), 256);  // 5 ms of the rate: 256 bytes,
  EXPECT_EQ(head_start(1), 0);      // all of them taken by that socket
  g_grant_clock.micros += 10000;
  EXPECT_EQ(head_start(512), 512);  // 10 ms: a whole head start again
  g_grant_clock.micros += 5 * kSecond;
  given = 0;
  for (int i = 0; i < 150; ++i) given += head_start(512);
  EXPECT_EQ(given, 51200);  // a long idle refills one second's worth at most
  HeadStarts = false;
}

// A job inside another, whatever its own pace and scope: no grant is larger
// than the quantum of the ceiling above it (512 bytes at 1000 B/s), a
// non-blocking read is refused while the ceiling is short of a useful
// grant, and a blocking one waits until the ceiling has paid for its grant,
// however much the job's own budget holds (100,000 B/s here).
struct CeilingCase {
  const char *name;
  const char *pace;
  const char *scope;
};

void PrintTo(const CeilingCase &c, std::ostream *os) { *os << c.name; }

class Ceiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(Ceiling, HoldsTheJobToTheRateAbove) {
  const ratelim_clock *saved = RatelimClock;
  int64_t (*saved_tree_clock)() = TreeClock;
  RatelimClock = &kGrantClock;
  TreeClock = grant_clock_ns;
  g_grant_clock = GrantClock();
  g_grant_clock.micros = 1700000000L * kSecond;
  static tree_budget above;
  above = tree_budget();
  OuterBudgets[kPaceRead][0] = &above;
  OuterBudgetRates[kPaceRead][0] = 1000;
  OuterBudgetCount[kPaceRead] = 1;
  pace_configure(GetParam().pace, GetParam().scope);
  MaxBytesPerSec = 100000;
  trackedsocket *record = &Socket[3];
  record->domain = 2;
  record->nonblocking = 1;
  pace_socket_started(3);  // the ceiling starts empty with the job's first socket
  ratelim_put(&record->read_queue, std::string(50000, 'c').data(), 50000);
  auto take = [&](size_t max) {
    const unsigned char *out = nullptr;
    ratelim_outcome outcome;
    const size_t grant = ratelim_get(record, &record->read_queue, &out, max, 0, &outcome);
    free(outcome.drained);
    return outcome.refused ? -1 : static_cast<long>(grant);
  };
  g_grant_clock.micros += kSecond;  // the ceiling holds 1000 bytes
  EXPECT_EQ(take(4096), 512);
  EXPECT_EQ(take(400), 400);
  const long refused_at = g_grant_clock.micros;
  EXPECT_EQ(take(4096), -1);  // 88 bytes are short of the ceiling's quantum
  EXPECT_EQ(g_grant_clock.micros - refused_at, 20000);  // the short pause
  record->nonblocking = 0;
  const long before = g_grant_clock.micros;
  EXPECT_EQ(take(4096), 512);
  // 912 bytes were paid for at the second, 1424 are 1.424 s after the start.
  EXPECT_EQ(g_grant_clock.micros - before, 404000);
  ratelim_destroy(&record->read_queue);
  *record = trackedsocket();
  OuterBudgetCount[kPaceRead] = 0;
  TreeClock = saved_tree_clock;
  RatelimClock = saved;
  pace_configure(nullptr, nullptr);
  MaxBytesPerSec = kDefaultBytesPerSec;
}

const CeilingCase kCeilings[] = {
    {"socket_scope", "stream", "socket"},
    {"process_scope", "stream", "process"},
    {"window_pace", "buffer", nullptr},
};

INSTANTIATE_TEST_SUITE_P(JobInsideAJob, Ceiling, ::testing::ValuesIn(kCeilings),
                         [](const ::testing::TestParamInfo<CeilingCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(Pacing, WritesHaveABudgetOfTheirOwn) {
  MaxBytesPerSec = 1000;
  trackedsocket *record = socket_with(3, 5000, true);
  ratelim_put(&record->write_queue, std::string(3000, 'w').data(), 3000);
  g_grant_clock.micros += 600000;
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  EXPECT_EQ(ratelim_get(record, &record->write_queue, &out, 3000, 0, &outcome), 600u);
  EXPECT_EQ(take(record, 4096), 600);  // reading is untouched by the write
  // The kernel took only 50 of the 600: the rest is the budget's again.
  pace_give_back(record, kPaceWrite, 550);
  EXPECT_EQ(ratelim_get(record, &record->write_queue, &out, 3000, 0, &outcome), 550u);
  pace_give_back(record, kPaceWrite, 5000);  // never beyond one budget
  EXPECT_EQ(ratelim_get(record, &record->write_queue, &out, 3000, 0, &outcome), 1000u);
}

// Random read sizes, blocking or not, with random pauses between reads:
// over every run of reads, bytes <= rate * (end - begin) + rate.
// A caller already waits its turn on the budget (its ticket is taken): a
// newcomer queues behind it even though the budget holds all it asks for; a
// non-blocking one is refused. Once the turn is served it goes at once.
TEST_F(Pacing, ANewcomerQueuesBehindAWaitingCaller) {
  MaxBytesPerSec = 10000;
  trackedsocket *record = socket_with(3, 5000, true);
  g_grant_clock.micros += kSecond;  // a whole budget
  pace_bucket *bucket = pace_budget_for(record, kPaceRead);
  bucket->next_ticket = bucket->serving + 1;
  EXPECT_EQ(take(record, 5000), -1);
  bucket->serving = bucket->next_ticket;
  EXPECT_EQ(take(record, 5000), 5000);
}

// The bucket of fd 3's reads, which the late clock's first sleep gives a
// second waiting caller before it oversleeps by half a second.
pace_bucket *g_late_bucket = nullptr;
bool g_late_done = false;
void late_sleep(unsigned long micros) {
  if (!g_late_done && g_late_bucket) {
    ++g_late_bucket->next_ticket;
    g_grant_clock.micros += kSecond / 2;
    g_late_done = true;
  }
  g_grant_clock.micros += static_cast<long long>(micros);
}
const ratelim_clock kLateClock = {grant_clock_now, late_sleep};

// A blocking caller woken late finds far more than a quantum in the budget;
// while another caller waits, its turn is still one quantum.
TEST_F(Pacing, ATurnIsOneQuantumWhileOthersWaitEvenAfterALateWake) {
  MaxBytesPerSec = 10000;  // quantum 1000
  trackedsocket *record = socket_with(3, 20000);
  g_late_bucket = pace_budget_for(record, kPaceRead);
  g_late_done = false;
  RatelimClock = &kLateClock;
  EXPECT_EQ(take(record, 20000), 1000);
  EXPECT_TRUE(g_late_done);
  RatelimClock = &kGrantClock;
  // Alone again (the other caller was served), a turn takes what is there.
  g_late_bucket->serving = g_late_bucket->next_ticket;
  g_grant_clock.micros += kSecond;
  EXPECT_EQ(take(record, 20000), 10000);
  g_late_bucket = nullptr;
}

// The tree's budget on the same fake clock: from a budget idle for over a
// second a grant is one turn (10 ms of the rate, at least 512 bytes), and a
// grant from a spent budget sleeps once, until it is paid for: no longer
// than a turn's cost.
TEST_F(Pacing, TheTreeBudgetRunsOnTheSameFakeClock) {
  static tree_segment segment;
  segment = tree_segment();
  TreeBudgets = &segment;
  TreeClock = grant_clock_ns;
  pace_configure("stream", "tree");
  MaxBytesPerSec = 20000;
  trackedsocket *record = socket_with(3, 0);
  g_grant_clock.micros += 2 * kSecond;
  bool refused = false;
  EXPECT_EQ(pace_take(record, kPaceRead, 30000, false, &refused, nullptr), 512u);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(g_grant_clock.sleeps.empty());
  // Spend the rest of the budget, then one more turn waits its cost.
  while (pace_try_take(record, kPaceRead, 30000) > 0) {
  }
  g_grant_clock.sleeps.clear();
  EXPECT_EQ(pace_take(record, kPaceRead, 30000, false, &refused, nullptr), 512u);
  ASSERT_EQ(g_grant_clock.sleeps.size(), 1u);
  EXPECT_GT(g_grant_clock.sleeps[0], 0u);
  EXPECT_LE(g_grant_clock.sleeps[0], 25600u);  // 512 bytes at 20000 B/s
  pace_configure("stream", nullptr);
  TreeBudgets = nullptr;
}

TEST_F(Pacing, RandomReadsNeverExceedTheBound) {
  unsigned seed = 12345;
  if (const char *s = getenv("PACE_SEED")) seed = static_cast<unsigned>(strtoul(s, nullptr, 10));
  std::mt19937 random(seed);
  for (int round = 0; round < 20; ++round) {
    const uint64_t rate = 1 + random() % 20000;
    MaxBytesPerSec = rate;
    const bool nonblocking = random() % 2 == 1;
    trackedsocket *record = socket_with(3, 0, nonblocking);
    for (int i = 0; i < 10; ++i) {
      std::string bytes(1 + random() % 50000, 'r');
      ratelim_put(&record->read_queue, bytes.data(), bytes.size());
    }
    struct Read {
      long begin, end, bytes;
    };
    std::vector<Read> reads;
    const long base = g_grant_clock.micros;
    while (record->read_queue && reads.size() < 100000) {
      if (random() % 4 == 0) g_grant_clock.micros += static_cast<long>(random() % 300000);
      const long begin = g_grant_clock.micros;
      long n = take(record, 1 + random() % 70000);
      if (n > 0) reads.push_back({begin - base, g_grant_clock.micros - base, n});
      if (n < 0) g_grant_clock.micros += 1;
    }
    EXPECT_EQ(record->read_queue, nullptr) << "seed " << seed << " round " << round;
    // The bound, in byte-microseconds to stay exact.
    long double best = -1e30L, before = 0, worst = -1e30L;
    for (const Read &r : reads) {
      best = std::max(best, static_cast<long double>(rate) * r.begin - before * kSecond);
      before += r.bytes;
      worst = std::max(worst, before * kSecond - static_cast<long double>(rate) * r.end + best -
                                  static_cast<long double>(rate) * kSecond);
    }
    EXPECT_LE(worst, 0.0L) << "seed " << seed << " round " << round << " rate " << rate;
    ratelim_destroy(&record->read_queue);
  }
}

// The socket scope's read turns follow the flow too: a take-in that found
// the budget short sizes the socket's next turn to what waits, up to the
// quantum (100,000 bytes at 1,000,000 B/s); the socket is held until the
// budget holds all of it, whatever a read asks for, and then takes it in
// reads of any size without being short of a quantum; a flow that goes on
// through its turn doubles it, up to the quantum; one that stops waits for
// its own bytes only.
TEST_F(Pacing, BucketTurnsFollowTheBacklog) {
  MaxBytesPerSec = 1000000;  // a byte a microsecond
  trackedsocket *flow = socket_with(3, 0, true);
  stream_note_backlog(flow, 300000);  // the kernel holds more than a quantum
  g_grant_clock.micros += 50000;
  EXPECT_EQ(pace_try_take(flow, kPaceRead, 1000), 0u) << "held until its turn is there";
  EXPECT_FALSE(pace_allows(flow, kPaceRead, 1000));
  g_grant_clock.micros += 50000;
  EXPECT_EQ(pace_try_take(flow, kPaceRead, 30000), 30000u);
  EXPECT_TRUE(pace_allows(flow, kPaceRead, pace_quantum(MaxBytesPerSec)))
      << "what is left of the turn is the socket's: no take-in while it lasts";
  EXPECT_EQ(pace_try_take(flow, kPaceRead, 200000), 70000u);

  // Another socket behind a kernel buffer of 20,000 bytes: turns of 20, 40
  // and 80 thousand bytes, then the quantum, each taken as soon as the
  // budget holds it.
  trackedsocket *buffered = socket_with(4, 0, true);
  const uint64_t kTurns[] = {20000, 40000, 80000, 100000, 100000};
  for (const uint64_t turn : kTurns) {
    stream_note_backlog(buffered, 20000);
    g_grant_clock.micros += static_cast<long>(turn) - 1;
    EXPECT_EQ(pace_try_take(buffered, kPaceRead, 1000), 0u) << "a turn of " << turn;
    g_grant_clock.micros += 1;
    EXPECT_EQ(pace_try_take(buffered, kPaceRead, 200000), turn);
  }
  // The flow stops: 5,000 bytes wait, no more than a take-in.
  stream_note_backlog(buffered, 5000);
  g_grant_clock.micros += 5000;
  EXPECT_EQ(pace_try_take(buffered, kPaceRead, 200000), 5000u);
}

// The tree scope sizes a socket's read turn to what waits after a take-in
// that left more in the kernel (the budget's clock moves on by exactly the
// turn's cost): the backlog, up to a turn (10 ms of the rate); a flow that
// went on through its turn while no caller waits for one doubles it, up to
// a quantum (100 ms); beside another caller's reservation it is a turn again;
// an ended socket's turn goes back to the budget.
TEST_F(Pacing, TreeTurnsFollowTheBacklog) {
  static tree_segment segment;
  segment = tree_segment();
  TreeBudgets = &segment;
  TreeClock = grant_clock_ns;
  pace_configure("stream", "tree");
  MaxBytesPerSec = 1000000;  // quantum 100000 bytes (100 ms), turn 10000 (10 ms)
  constexpr int64_t kMilli = 1000000;
  trackedsocket *flow = socket_with(3, 16384);
  int64_t before = segment.read.next_free;
  ASSERT_EQ(before, grant_clock_ns()) << "the tree's first socket starts the budget";
  trackedsocket *message = socket_with(5, 100);
  stream_note_backlog(message, 100);
  EXPECT_EQ(segment.read.next_free - before, kMilli / 10) << "a short message, its own bytes";
  pace_socket_ended(5);
  EXPECT_EQ(segment.read.next_free, before) << "ended, its turn goes back";

  // A flow served as soon as each turn comes: 10, 20, 40, 80, then 100 ms.
  const int64_t kTurns[] = {10, 20, 40, 80, 100, 100};
  for (const int64_t millis : kTurns) {
    before = segment.read.next_free;
    stream_note_backlog(flow, 200000);
    EXPECT_EQ(segment.read.next_free - before, millis * kMilli);
    stream_note_backlog(flow, 200000);  // the turn is the socket's: nothing more
    EXPECT_EQ(segment.read.next_free - before, millis * kMilli);
    EXPECT_EQ(pace_try_take(flow, kPaceRead, 200000), 0u) << "not before its time";
    g_grant_clock.micros = segment.read.next_free / 1000;
    EXPECT_EQ(pace_try_take(flow, kPaceRead, 200000), static_cast<uint64_t>(millis * 1000));
  }
  // Another socket reserves meanwhile: both take turns.
  trackedsocket *beside = socket_with(4, 16384);
  before = segment.read.next_free;
  stream_note_backlog(beside, 200000);
  stream_note_backlog(flow, 200000);
  EXPECT_EQ(segment.read.next_free - before, 20 * kMilli);
  pace_socket_ended(4);
  pace_socket_ended(3);
  EXPECT_EQ(segment.read.next_free, before) << "ended, the turns go back";
  pace_configure("stream", nullptr);
  TreeBudgets = nullptr;
}

}  // namespace
