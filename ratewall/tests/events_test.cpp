// Event loops and every read path: the waits event loops use (ppoll,
// pselect, the epoll family, edge-triggered included) see bytes queued in
// the library; the kernel's blocking mode decides between sleep and EAGAIN;
// recvfrom, recvmsg and readv continue the stream where read left it; a
// descriptor number reused behind the library's back never gets the old
// socket's bytes; the trace stays out of a program's files; datagrams stay
// whole. The client arms an alarm, so a hang fails within seconds.
#include <errno.h>

#include <algorithm>

#include "driver_util.h"

namespace {

constexpr double kClientTimeout = 10.0;

driver::Run events(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return driver::run_client(EVENTS_CLIENT, std::move(args), env, kClientTimeout);
}

using driver::num;

struct WaitCall {
  const char *kind;
};
void PrintTo(const WaitCall &w, std::ostream *os) { *os << w.kind; }
std::string wait_name(const ::testing::TestParamInfo<WaitCall> &c) { return c.param.kind; }

const auto kWaitCalls =
    ::testing::Values(WaitCall{"ppoll"}, WaitCall{"pselect"}, WaitCall{"epoll_wait"},
                      WaitCall{"epoll_pwait"}, WaitCall{"epoll_pwait2"}, WaitCall{"epoll_et"});

class QueuedBytes : public ::testing::TestWithParam<WaitCall> {};

// "queued" sits in the read queue with the budget left: a wait with timeout
// 0 reports it, as poll does, and so does a wait without limit, at once.
TEST_P(QueuedBytes, AreReadableWithTimeoutZero) {
  driver::Run run = events({"queued", GetParam().kind, "0"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_EQ(num(run, "readable"), 1);
  EXPECT_EQ(num(run, "then_read"), 4);
}

TEST_P(QueuedBytes, EndAWaitWithoutLimitAtOnce) {
  driver::Run run = events({"queued", GetParam().kind, "-1"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_EQ(num(run, "readable"), 1);
  EXPECT_LT(num(run, "ms"), 500);  // no sleep before looking
  EXPECT_EQ(num(run, "then_read"), 6);
}

// 6 bytes wait in a spent window: a wait without limit ends when the
// second changes, never later.
TEST_P(QueuedBytes, InASpentWindowEndAWaitWithoutLimitWithTheSecond) {
  driver::Run run = events({"spent", GetParam().kind}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 1);
  EXPECT_EQ(num(run, "readable"), 1);
  EXPECT_LT(num(run, "ms"), 1500);
  EXPECT_EQ(num(run, "then_read"), 4);
}

// Nothing queued: the kernel waits, the caller's time limit included.
TEST_P(QueuedBytes, NoneQueuedLeavesTheTimeLimitToTheKernel) {
  driver::Run run = events({"nothing", GetParam().kind, "300"}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), 0);
  EXPECT_EQ(num(run, "readable"), 0);
  EXPECT_GE(num(run, "ms"), 250);
  EXPECT_LT(num(run, "ms"), 900);
}

INSTANTIATE_TEST_SUITE_P(Waits, QueuedBytes, kWaitCalls, wait_name);

class SignalMask : public ::testing::TestWithParam<WaitCall> {};

// While the wait is bounded by the change of second on queued bytes, the
// caller's mask still lets the signal in at once.
TEST_P(SignalMask, HoldsWhileQueuedBytesWaitForTheSecond) {
  driver::Run run = events({"mask", GetParam().kind}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "result"), -1);
  EXPECT_EQ(num(run, "errno"), EINTR);
  EXPECT_GE(num(run, "ms"), 150);
  EXPECT_LT(num(run, "ms"), 600);
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalMask,
                         ::testing::Values(WaitCall{"ppoll"}, WaitCall{"pselect"},
                                           WaitCall{"epoll_pwait"}, WaitCall{"epoll_pwait2"}),
                         wait_name);

TEST(EdgeTriggered, ReaderThatReadsUntilEagainGetsEveryByte) {
  driver::Run run = events({"edge-reader", "2500"}, {"KARVEL_BPS=1000"});
  EXPECT_EQ(num(run, "received"), 2500);
  EXPECT_EQ(num(run, "intact"), 1);
}

TEST(EpollRegistrations, DecideWhatQueuedBytesReport) {
  driver::Run run = events({"epoll-registrations"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "after_queueing"), 1);
  EXPECT_EQ(num(run, "second_instance"), 1);
  EXPECT_EQ(num(run, "deleted"), 0);
  EXPECT_EQ(num(run, "writable_only"), 0);
  EXPECT_EQ(num(run, "writable_events"), 4);  // EPOLLOUT, from the kernel
  EXPECT_EQ(run.values["one_shot"], "1,0");
  EXPECT_EQ(num(run, "reused_number"), 1);
  EXPECT_EQ(num(run, "fresh_instance"), 0);
  EXPECT_EQ(num(run, "then_read"), 6);
}

TEST(WaitTrace, EachNewWaitTracesItsEntry) {
  const std::vector<std::pair<const char *, const char *>> lines = {
      {"ppoll", "    >> intercepted ppoll({P}, 1, {P}, {P})"},
      {"pselect", "    >> intercepted pselect({N}, {P}, (nil), (nil), {P}, {P})"},
      {"epoll_wait", "    >> intercepted epoll_wait({N}, {P}, 4, 0)"},
      {"epoll_pwait", "    >> intercepted epoll_pwait({N}, {P}, 4, 0, {P})"},
      {"epoll_pwait2", "    >> intercepted epoll_pwait2({N}, {P}, 4, {P}, {P})"}};
  for (const auto &[kind, line] : lines) {
    driver::Run run = events({"queued", kind, "0"}, {"KARVEL_BPS=0"});
    EXPECT_EQ(driver::lines_matching(run.err, line), 1u) << kind << "\n" << run.err;
    if (std::string(kind) == "epoll_wait") {
      EXPECT_EQ(driver::lines_matching(run.err, "    >> intercepted epoll_ctl({N}, 1, {N}, {P})"),
                1u)
          << run.err;
    }
  }
}

struct Mode {
  const char *how;
  int second_read;
  int err;
  double min_ms, max_ms;
};
void PrintTo(const Mode &m, std::ostream *os) { *os << m.how; }

class BlockingMode : public ::testing::TestWithParam<Mode> {};

// The budget is spent (4 of 10 bytes granted): the second read fails after
// the short pause on a socket the kernel calls non-blocking, and sleeps to
// the next window on one it calls blocking, however the mode was set.
TEST_P(BlockingMode, IsTheKernels) {
  const Mode &m = GetParam();
  driver::Run run = events({"mode", m.how}, {"KARVEL_BPS=4"});
  EXPECT_EQ(num(run, "second_read"), m.second_read);
  EXPECT_EQ(num(run, "errno"), m.err);
  EXPECT_GE(num(run, "ms"), m.min_ms);
  EXPECT_LT(num(run, "ms"), m.max_ms);
}

INSTANTIATE_TEST_SUITE_P(SetBy, BlockingMode,
                         ::testing::Values(Mode{"fionbio", -1, 11, 15, 300},
                                           Mode{"sock_nonblock", -1, 11, 15, 300},
                                           Mode{"fcntl_on_ioctl_off", 4, 0, 300, 1500}),
                         [](const ::testing::TestParamInfo<Mode> &c) {
                           return std::string(c.param.how);
                         });

struct ReadPath {
  const char *path;
};
void PrintTo(const ReadPath &r, std::ostream *os) { *os << r.path; }

class StreamOrder : public ::testing::TestWithParam<ReadPath> {};

TEST_P(StreamOrder, QueuedBytesComeFirst) {
  driver::Run run = events({"order", GetParam().path}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "n"), 900);  // what the queue held, and no more
  EXPECT_EQ(num(run, "offset"), 100);
  EXPECT_EQ(num(run, "stream_intact"), 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamOrder,
                         ::testing::Values(ReadPath{"recvfrom"}, ReadPath{"recvfrom_null"},
                                           ReadPath{"recvmsg"}, ReadPath{"readv"}),
                         [](const ::testing::TestParamInfo<ReadPath> &c) {
                           return std::string(c.param.path);
                         });

class StaleRecord : public ::testing::TestWithParam<ReadPath> {};

TEST_P(StaleRecord, NewHolderOfTheNumberReadsItsOwnBytes) {
  driver::Run run = events({"stale", GetParam().path}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "same_number"), 1);
  EXPECT_EQ(run.values["got"], "FILE-BYTES");
}

INSTANTIATE_TEST_SUITE_P(ClosedBy, StaleRecord,
                         ::testing::Values(ReadPath{"fclose_fdopen"}, ReadPath{"close_range"},
                                           ReadPath{"dup2"}, ReadPath{"dup3"}),
                         [](const ::testing::TestParamInfo<ReadPath> &c) {
                           return std::string(c.param.path);
                         });

// The read path's corners that a fault could pass unnoticed.
TEST(ReadPath, AnAcceptedSocketOnAClosedTrackedNumberReadsItsOwnBytes) {
  driver::Run run = events({"corner", "accepted-reuse"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "same_number"), 1);
  EXPECT_EQ(run.values["got"], "NEW-BYTES");
}

TEST(ReadPath, TheBudgetIsPerWindowNotPerCall) {
  driver::Run run = events({"corner", "per-window"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "r1"), 100);
  EXPECT_EQ(num(run, "r2"), 100);
  EXPECT_EQ(num(run, "r3"), 56);
  EXPECT_EQ(num(run, "r4"), 100);
  EXPECT_LT(num(run, "first_three_ms"), 300);
  EXPECT_GT(num(run, "fourth_ms"), 300);  // slept to the next window
}

TEST(ReadPath, Dup2OntoItselfKeepsTheRecordAndItsQueue) {
  driver::Run run = events({"corner", "dup2-self"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "dup2"), 1);
  EXPECT_EQ(num(run, "tracked"), 1);
  EXPECT_EQ(run.values["got"], "KEPT");
}

class LateWriteFailure : public ::testing::TestWithParam<const char *> {};

// A blocking write whose first window went out and a later one failed
// returns the count sent, in both paces.
TEST_P(LateWriteFailure, ReturnsTheCountSent) {
  driver::Run run = events({"corner", "write-fails-late"},
                           {std::string("KARVEL_PACE=") + GetParam(), "KARVEL_BPS=4000"});
  EXPECT_GE(num(run, "write"), 4000);
  EXPECT_LT(num(run, "write"), 12000);
}

INSTANTIATE_TEST_SUITE_P(Paces, LateWriteFailure, ::testing::Values("buffer", "stream"));

// select(n, ...) looks at descriptors 0 to n - 1: never at n itself.
TEST(ReadPath, SelectNeverReportsTheDescriptorAtNfds) {
  driver::Run run = events({"corner", "select-nfds"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "result"), 0);
  EXPECT_EQ(num(run, "reported"), 0);
}

TEST(ReadPath, CloseRangeEndsTheRecordOfItsLastDescriptor) {
  driver::Run run = events({"corner", "close-range-last"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "close_range"), 0);
  EXPECT_EQ(num(run, "tracked"), 0);
  EXPECT_EQ(num(run, "queued"), 0);
}

TEST(ReadPath, ARecvAfterAResetTracesItsFailure) {
  driver::Run run = events({"corner", "reset"}, {"KARVEL_BPS=256"});
  EXPECT_EQ(num(run, "recv"), -1);
  EXPECT_EQ(num(run, "errno"), ECONNRESET);
  auto part = driver::sections(run.err);
  EXPECT_EQ(std::count_if(part["reset"].begin(), part["reset"].end(),
                          [](const std::string &l) { return l == "recv()ed -1 bytes: "; }),
            1)
      << run.err;
}

TEST(Trace, IsOffWhenTheErrorStreamIsClosedAtStart) {
  driver::Run run = driver::run({EVENTS_CLIENT, "stderr-closed"}, {}, kClientTimeout, true);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(num(run, "fd"), 2);
  EXPECT_EQ(num(run, "size"), 12);
  EXPECT_EQ(num(run, "intact"), 1);
}

struct Datagrams {
  const char *name;
  const char *mode;  // datagrams or datagrams-nonblocking
  const char *path;
  std::vector<const char *> sizes;
  double min_ms_second, max_ms_second;  // when the second datagram arrived
};
void PrintTo(const Datagrams &d, std::ostream *os) { *os << d.name; }

class DatagramPacing : public ::testing::TestWithParam<Datagrams> {};

// KARVEL_BPS=256, datagrams sent at once early in a second.
TEST_P(DatagramPacing, EveryDatagramArrivesWhole) {
  const Datagrams &d = GetParam();
  std::vector<std::string> args = {d.mode, d.path};
  for (const char *s : d.sizes) args.push_back(s);
  driver::Run run = events(args, {"KARVEL_BPS=256"});
  for (size_t i = 0; i < d.sizes.size(); ++i) {
    EXPECT_EQ(num(run, driver::fmt("d%zu", i).c_str()), atoi(d.sizes[i])) << i;
    EXPECT_EQ(num(run, driver::fmt("whole%zu", i).c_str()), 1) << i;
  }
  EXPECT_LT(num(run, "at0"), 300);
  if (d.sizes.size() > 1) {
    EXPECT_GE(num(run, "at1"), d.min_ms_second);
    EXPECT_LT(num(run, "at1"), d.max_ms_second);
  }
  if (std::string(d.mode) == "datagrams-nonblocking" && d.min_ms_second > 0) {
    EXPECT_GE(num(run, "eagain"), 1);
  }
  EXPECT_EQ(num(run, "extra"), -1);  // no piece left behind
}

INSTANTIATE_TEST_SUITE_P(
    Budget256, DatagramPacing,
    ::testing::Values(Datagrams{"one_1000_bytes_read", "datagrams", "read", {"1000"}, 0, 0},
                      Datagrams{"one_1000_bytes_recv", "datagrams", "recv", {"1000"}, 0, 0},
                      Datagrams{"one_1000_bytes_recvfrom", "datagrams", "recvfrom", {"1000"}, 0, 0},
                      Datagrams{
                          "two_that_fit_one_window", "datagrams", "read", {"100", "100"}, 0, 300},
                      Datagrams{"second_waits_for_the_next_window",
                                "datagrams",
                                "recvfrom",
                                {"1000", "100"},
                                500,
                                1600},
                      Datagrams{"second_refused_until_the_next_window",
                                "datagrams-nonblocking",
                                "recv",
                                {"200", "200"},
                                500,
                                1600}),
    [](const ::testing::TestParamInfo<Datagrams> &c) { return std::string(c.param.name); });

TEST(Datagram, PeekLeavesItWholeAndShortReadsTruncateAsTheKernelDoes) {
  driver::Run run = events({"datagram-short"}, {"KARVEL_BPS=0"});
  EXPECT_EQ(num(run, "peek"), 10);
  EXPECT_EQ(num(run, "first"), 300);
  EXPECT_EQ(num(run, "first_whole"), 1);
  EXPECT_EQ(num(run, "second"), 100);
  EXPECT_EQ(num(run, "second_prefix"), 1);
  EXPECT_EQ(num(run, "extra"), -1);
}

}  // namespace
