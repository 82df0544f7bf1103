// The stream pace (KARVEL_PACE=stream) on real loopback sockets: the bytes
// handed out stay within the budget over every interval of calls for every
// read size, blocking and not, on reads and writes; a process-wide budget is
// shared between sockets; waits end when the budget allows the next byte.
// Also the choice of settings and of the trace's destination (KARVEL_LOG).
#include <fcntl.h>
#include <poll.h>

#include "driver_util.h"

namespace {

constexpr double kClientTimeout = 40.0;

driver::Run pace(std::vector<std::string> args, std::vector<std::string> env) {
  return driver::run_client(PACE_CLIENT, std::move(args), env, kClientTimeout);
}

using driver::num;

struct Bound {
  const char *name;
  unsigned budget;
  unsigned read_size;
  const char *blocking;  // "blocking" or "nonblocking"
  const char *path;      // read, or every read path in turn (mixed)
};

void PrintTo(const Bound &b, std::ostream *os) { *os << b.name; }

class StreamBound : public ::testing::TestWithParam<Bound> {};

// Five budgets from a fast sender: never more than budget * elapsed + budget
// over any run of calls, and no less than four seconds for the whole.
TEST_P(StreamBound, ReadsStayWithinTheBudgetOverEveryInterval) {
  const Bound &b = GetParam();
  const unsigned total = 5 * b.budget;
  driver::Run run = pace({"bound", std::to_string(b.budget), std::to_string(total),
                          std::to_string(b.read_size), b.blocking, b.path},
                         {"KARVEL_PACE=stream", "KARVEL_BPS=" + std::to_string(b.budget)});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "received"), total);
  EXPECT_LE(num(run, "excess"), 0.0);
  EXPECT_GE(num(run, "elapsed"), 4.0);
  EXPECT_LT(num(run, "elapsed"), 12.0);
  // Sleeps of the stream pace are traced with their lengths.
  if (std::string(b.blocking) == "blocking") {
    EXPECT_GT(driver::lines_matching(
                  run.err, "      >> pacing: sleeping for {N} microseconds for {N} bytes..."),
              0u);
  } else {
    EXPECT_GT(num(run, "refusals"), 0);
  }
}

std::vector<Bound> bound_cases() {
  std::vector<Bound> cases;
  static std::vector<std::string> names;
  names.reserve(64);
  const unsigned budgets[] = {1000, 16384};
  const unsigned sizes[] = {1, 100, 4096, 65536};
  const char *modes[] = {"blocking", "nonblocking"};
  for (unsigned budget : budgets)
    for (unsigned size : sizes)
      for (const char *mode : modes) {
        // Reads of one byte go through read() alone (half of one byte cannot
        // go to each of two buffers); the others take read, recv, recvfrom,
        // recvmsg and readv in turn.
        const char *path = size == 1 ? "read" : "mixed";
        names.push_back("bps" + std::to_string(budget) + "_reads" + std::to_string(size) + "_" +
                        mode);
        cases.push_back({names.back().c_str(), budget, size, mode, path});
      }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamBound, ::testing::ValuesIn(bound_cases()),
                         [](const ::testing::TestParamInfo<Bound> &c) {
                           return std::string(c.param.name);
                         });

TEST(StreamWrite, BlockingWritesGoOutAtTheBudget) {
  driver::Run run = pace({"write", "4096", "20480", "65536", "blocking"},
                         {"KARVEL_PACE=stream", "KARVEL_BPS=4096"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "writes"), 1);  // one call sends it all
  EXPECT_GE(num(run, "elapsed"), 4.0);
  EXPECT_LE(num(run, "excess"), 0.0);
}

TEST(StreamWrite, NonBlockingWritesTakeWhatFitsOrFailWithEagain) {
  driver::Run run = pace({"write", "4096", "20480", "65536", "nonblocking"},
                         {"KARVEL_PACE=stream", "KARVEL_BPS=4096"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_GT(num(run, "writes"), 1);
  EXPECT_GT(num(run, "refusals"), 0);
  EXPECT_LT(num(run, "first"), 4096);  // the budget starts empty
  EXPECT_GE(num(run, "elapsed"), 4.0);
  EXPECT_LE(num(run, "excess"), 0.0);
}

struct WayOut {
  const char *name;
  const char *how;
  const char *blocking;
};

void PrintTo(const WayOut &w, std::ostream *os) { *os << w.name; }

class StreamSend : public ::testing::TestWithParam<WayOut> {};

// Every way out of a tracked socket goes at the write budget: 32768 bytes at
// 16384 a second from an empty budget take two seconds at the peer, and no
// run of arrivals exceeds the budget over its interval (plus one budget).
TEST_P(StreamSend, EveryWayOutGoesAtTheBudget) {
  const WayOut &w = GetParam();
  driver::Run run = pace({"send", w.how, "16384", "32768", w.blocking},
                         {"KARVEL_PACE=stream", "KARVEL_BPS=16384"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_EQ(num(run, "sent"), 32768);
  EXPECT_GE(num(run, "elapsed"), 1.6);
  EXPECT_LT(num(run, "elapsed"), 10.0);
  EXPECT_LE(num(run, "excess"), 0.0);
  if (std::string(w.blocking) == "blocking") {
    EXPECT_EQ(num(run, "calls"), 1);  // one call sends it all
  } else {
    EXPECT_GT(num(run, "refusals"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StreamSend,
    ::testing::Values(WayOut{"send", "send", "blocking"}, WayOut{"sendto", "sendto", "blocking"},
                      WayOut{"sendmsg", "sendmsg", "blocking"},
                      WayOut{"writev", "writev", "blocking"},
                      WayOut{"sendfile", "sendfile", "blocking"},
                      WayOut{"send_nonblocking", "send", "nonblocking"},
                      WayOut{"writev_nonblocking", "writev", "nonblocking"},
                      WayOut{"sendfile_nonblocking", "sendfile", "nonblocking"}),
    [](const ::testing::TestParamInfo<WayOut> &c) { return std::string(c.param.name); });

// splice moves at most what its pipe holds per call: many calls, the same pace.
TEST(StreamSend, SpliceFromAPipeGoesAtTheBudget) {
  driver::Run run = pace({"send", "splice", "16384", "32768", "blocking"},
                         {"KARVEL_PACE=stream", "KARVEL_BPS=16384"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_GE(num(run, "elapsed"), 1.6);
  EXPECT_LE(num(run, "excess"), 0.0);
}

class StreamDatagramSend : public ::testing::TestWithParam<WayOut> {};

// Twelve datagrams of 1000 bytes at 4096 a second: each goes whole, and the
// twelve take about three seconds.
TEST_P(StreamDatagramSend, DatagramsGoWholeAtTheBudget) {
  driver::Run run =
      pace({"datagram-send", GetParam().how}, {"KARVEL_PACE=stream", "KARVEL_BPS=4096"});
  EXPECT_EQ(num(run, "whole"), 12);
  EXPECT_GE(num(run, "elapsed"), 2.0);
  EXPECT_LT(num(run, "elapsed"), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Calls, StreamDatagramSend,
                         ::testing::Values(WayOut{"send", "send", ""}, WayOut{"write", "write", ""},
                                           WayOut{"sendmsg", "sendmsg", ""}),
                         [](const ::testing::TestParamInfo<WayOut> &c) {
                           return std::string(c.param.name);
                         });

class StreamReadCost : public ::testing::TestWithParam<const char *> {};

// With the budget to spare (10 MB a second), a read costs the library one
// kernel call, the read itself: no fstat to check the record, no fcntl to
// ask the blocking mode.
TEST_P(StreamReadCost, AReadWithBudgetToSpareIsOneKernelCall) {
  driver::Run run = pace({"syscalls", GetParam()},
                         {"KARVEL_PACE=stream", "KARVEL_BPS=10000000", "KARVEL_LOG=off"});
  EXPECT_EQ(num(run, "got"), 200000);
  EXPECT_EQ(num(run, "fstat"), 0);
  EXPECT_EQ(num(run, "fcntl"), 0);
  EXPECT_LE(num(run, "kernel_reads"), num(run, "reads") + 5);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamReadCost, ::testing::Values("blocking", "nonblocking"));

class StreamFastFlow : public ::testing::TestWithParam<const char *> {};

// 4 MiB at 4 MiB a second, read as curl reads (poll, then one read of 100
// KB): the socket's turn is sized to what waits in the kernel and grows
// with the flow, up to the quantum (419,430 bytes), and the program reads
// the kernel directly through it, so the transfer does not wake for every
// 16 KiB the wait takes in (266 kernel reads by the library and the program
// before, one for each 16 KiB); the bound holds all the same.
TEST_P(StreamFastFlow, WakesOncePerTurnSizedToTheBacklog) {
  driver::Run run = pace({"fast-flow", "4194304", "4194304"},
                         {"KARVEL_PACE=stream", std::string("KARVEL_SCOPE=") + GetParam(),
                          "KARVEL_BPS=4194304", "KARVEL_LOG=off"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_LE(num(run, "excess"), 0.0);
  EXPECT_LE(num(run, "kernel_reads"), 133);  // one per 32 KiB
}

INSTANTIATE_TEST_SUITE_P(Scopes, StreamFastFlow, ::testing::Values("socket", "process"),
                         [](const ::testing::TestParamInfo<const char *> &c) {
                           return std::string(c.param);
                         });

TEST(StreamScope, TwoSocketsReadAtOnceShareTheProcessBudget) {
  // Each socket carries two budgets: shared, the pair needs about four
  // seconds; alone, each would be done in about two.
  driver::Run run = pace({"shared", "4096", "8192"},
                         {"KARVEL_PACE=stream", "KARVEL_SCOPE=process", "KARVEL_BPS=4096"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_LE(num(run, "excess"), 0.0);
  EXPECT_GE(num(run, "elapsed"), 3.0);
}

// Four equal transfers sharing the process budget and started together are
// served in turn: they end at about the same time, when the four budgets'
// worth has gone (four seconds).
TEST(StreamScope, EqualTransfersSharingTheBudgetEndTogether) {
  driver::Run run = pace({"fair", "4", "16384"}, {"KARVEL_PACE=stream", "KARVEL_SCOPE=process",
                                                  "KARVEL_BPS=16384", "KARVEL_LOG=off"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_GE(num(run, "last_done"), 3.5);
  EXPECT_LT(num(run, "last_done"), 8.0);
  // Generous: the bench holds them to 10 percent.
  EXPECT_GE(num(run, "first_done"), 0.8 * num(run, "last_done"));
}

TEST(StreamScope, SocketScopeGivesEachSocketItsOwnBudget) {
  driver::Run run = pace({"shared", "4096", "8192"}, {"KARVEL_PACE=stream", "KARVEL_BPS=4096"});
  EXPECT_EQ(num(run, "intact"), 1);
  EXPECT_LT(num(run, "elapsed"), 3.5);  // about two; shared, about four
  EXPECT_GE(num(run, "first_done"), 1.5);
}

struct Wake {
  const char *name;
  const char *how;
};

void PrintTo(const Wake &w, std::ostream *os) { *os << w.name; }

class StreamWake : public ::testing::TestWithParam<Wake> {};

// At 16384 bytes per second the quantum (512 bytes) is 31 ms away: the wait
// reports the socket readable by then (the refused read's pause may have
// waited part of it), not at the next second nor at the next byte, and the
// read after it gets a useful amount.
TEST_P(StreamWake, WaitEndsWhenTheBudgetAllowsAQuantum) {
  driver::Run run = pace({"wake", GetParam().how}, {"KARVEL_PACE=stream", "KARVEL_BPS=16384"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_LT(num(run, "waited_ms"), 300);
  EXPECT_GE(num(run, "next"), 512);
  EXPECT_EQ(driver::lines_matching(run.err, "        >> do_poll sleeping for {N} milliseconds"),
            0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StreamWake,
    ::testing::Values(Wake{"poll_five_seconds", "poll"}, Wake{"poll_without_limit", "poll-forever"},
                      Wake{"select_five_seconds", "select"}, Wake{"ppoll_five_seconds", "ppoll"},
                      Wake{"epoll_wait_five_seconds", "epoll"},
                      Wake{"epoll_wait_with_rdnorm", "epoll-rdnorm"}),
    [](const ::testing::TestParamInfo<Wake> &c) { return std::string(c.param.name); });

class StreamWakeFresh : public ::testing::TestWithParam<Wake> {};

// Bytes still in the kernel while the budget is short count as held by it:
// no wait reports them before the budget allows a quantum, also when poll
// asks for POLLRDNORM beside POLLIN, or epoll for EPOLLRDNORM beside EPOLLIN.
TEST_P(StreamWakeFresh, BytesInTheKernelWaitForTheBudgetToo) {
  driver::Run run =
      pace({"wake-fresh", GetParam().how}, {"KARVEL_PACE=stream", "KARVEL_BPS=16384"});
  EXPECT_EQ(num(run, "first"), 10);
  EXPECT_GT(num(run, "drained"), 10000);
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_LT(num(run, "waited_ms"), 300);
  EXPECT_GE(num(run, "next"), 512);
}

INSTANTIATE_TEST_SUITE_P(Waits, StreamWakeFresh,
                         ::testing::Values(Wake{"poll", "poll"}, Wake{"select", "select"},
                                           Wake{"ppoll", "ppoll"}, Wake{"epoll_wait", "epoll"},
                                           Wake{"poll_with_rdnorm", "poll-rdnorm"},
                                           Wake{"epoll_wait_with_rdnorm", "epoll-rdnorm"}),
                         [](const ::testing::TestParamInfo<Wake> &c) {
                           return std::string(c.param.name);
                         });

// The wait takes POLLIN out of the kernel's view of a socket whose queue
// the budget holds, and gives it back to the entries that asked for it alone.
TEST(StreamWait, EntriesKeepTheEventsTheyAskedFor) {
  driver::Run run = pace({"events-kept"}, {"KARVEL_PACE=stream", "KARVEL_BPS=16384"});
  EXPECT_EQ(num(run, "first"), 0);
  EXPECT_EQ(num(run, "queued"), 1);
  EXPECT_EQ(num(run, "result"), 1);  // writable, and nothing readable yet
  EXPECT_EQ(num(run, "out_events"), POLLOUT);
  EXPECT_EQ(num(run, "in_events"), POLLIN);
  EXPECT_EQ(num(run, "out_revents"), POLLOUT);
}

struct Setting {
  const char *name;
  const char *variable;
  const char *warning;  // nullptr: no warning line
};

void PrintTo(const Setting &s, std::ostream *os) { *os << s.name; }

class Settings : public ::testing::TestWithParam<Setting> {};

// A value the library does not know: one line on the trace, then the
// default (3000 bytes queued, first grant the buffer pace's 256).
TEST_P(Settings, UnknownValuesWarnOnceAndKeepTheDefault) {
  const Setting &s = GetParam();
  driver::Run run = driver::run_client(BUDGET_CLIENT, {"first", "3000", "4096"},
                                       {s.variable, "KARVEL_BPS=256"}, kClientTimeout);
  EXPECT_EQ(num(run, "r1"), 256);
  EXPECT_LT(num(run, "d1"), 500);
  if (s.warning) {
    EXPECT_EQ(driver::lines_matching(run.err, s.warning), 1u) << run.err;
  } else {
    EXPECT_EQ(run.err.find("KARVEL_"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, Settings,
    ::testing::Values(Setting{"pace_unknown", "KARVEL_PACE=fast",
                              "KARVEL_PACE=fast is neither buffer nor stream: using buffer"},
                      Setting{"pace_empty", "KARVEL_PACE=",
                              "KARVEL_PACE= is neither buffer nor stream: using buffer"},
                      Setting{"pace_buffer", "KARVEL_PACE=buffer", nullptr},
                      Setting{"scope_unknown", "KARVEL_SCOPE=all",
                              "KARVEL_SCOPE=all is neither socket, process nor tree: using socket"},
                      Setting{"scope_socket", "KARVEL_SCOPE=socket", nullptr}),
    [](const ::testing::TestParamInfo<Setting> &c) { return std::string(c.param.name); });

std::string temp_path(const char *tag) {
  return driver::fmt("/tmp/ratewall-log-%s-%d", tag, static_cast<int>(getpid()));
}

TEST(TraceLog, APathTakesTheTraceOnAHighCloseOnExecDescriptor) {
  const std::string path = temp_path("file");
  {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("earlier line\n", f);
    fclose(f);
  }
  driver::Run run = pace({"log-descriptor"}, {"KARVEL_LOG=" + path});
  const std::string trace = driver::slurp(path);
  unlink(path.c_str());
  EXPECT_EQ(num(run, "first_open_is_lowest"), 1);  // the program's numbers are its own
  EXPECT_GE(num(run, "trace_fd"), 100);
  EXPECT_EQ(num(run, "cloexec"), 1);
  EXPECT_EQ(num(run, "close"), -1);  // not the program's to close
  EXPECT_EQ(num(run, "close_errno"), EBADF);
  EXPECT_EQ(num(run, "read"), 5);
  EXPECT_EQ(run.err.find(">> intercepted"), std::string::npos) << run.err;
  EXPECT_EQ(trace.rfind("earlier line\n", 0), 0u);  // appended to
  EXPECT_EQ(driver::lines_matching(trace, "    >> intercepted socket(2, 1, 0) = {N}"), 2u);
  EXPECT_EQ(driver::lines_matching(trace, "hello"), 1u);  // after the refused close
}

struct Off {
  const char *name;
  const char *value;
};

void PrintTo(const Off &o, std::ostream *os) { *os << o.name; }

class TraceOff : public ::testing::TestWithParam<Off> {};

TEST_P(TraceOff, NoTraceAndTheProgramRunsUnchanged) {
  driver::Run run = pace({"log-descriptor"}, {std::string("KARVEL_LOG=") + GetParam().value});
  EXPECT_EQ(num(run, "first_open_is_lowest"), 1);
  EXPECT_EQ(num(run, "trace_fd"), -1);
  EXPECT_EQ(num(run, "read"), 5);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Values, TraceOff,
                         ::testing::Values(Off{"off", "off"},
                                           Off{"unopenable_path", "/nonexistent-dir/trace.txt"},
                                           Off{"directory", "/tmp"}),
                         [](const ::testing::TestParamInfo<Off> &c) {
                           return std::string(c.param.name);
                         });

}  // namespace
