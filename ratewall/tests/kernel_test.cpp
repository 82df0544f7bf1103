// What programs see of their system calls under the library: the kernel's
// answers, whatever else happens in the process. A descriptor ended while
// another thread waits in a paced call, signals and time limits cutting into
// paced waits, fork with budgets and queues in use, the flags of recv and
// recvmsg, and the trace's destination. Each case runs the kernel client
// (kernel_client.cpp) preloaded; the rows that share a shape form tables.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "driver_util.h"

#ifndef RATEWALL_THREAD_LANE
#define RATEWALL_THREAD_LANE 0
#endif
#include "tree_segment.h"

namespace {

using driver::num;

constexpr double kClientTimeout = 30.0;

// One bound on a number the client reports: lo <= value <= hi.
struct Expect {
  const char *key;
  double lo;
  double hi;
};

struct KernelCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<Expect> expect;
  bool tree;  // run under a tree segment of the test's own (KARVEL_SCOPE=tree)
};

void PrintTo(const KernelCase &c, std::ostream *os) { *os << c.name; }

// A segment as the ratewall command makes one: a sealed memfd with the
// tree's header, which the client opens through this process's /proc.
struct TreeSegment {
  int fd = -1;
  tree_segment *segment = nullptr;
  std::string path;
  TreeSegment() {
    fd = memfd_create("kernel-test-tree", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, sizeof(tree_segment)) != 0) return;
    void *map = mmap(nullptr, sizeof(tree_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return;
    segment = static_cast<tree_segment *>(map);
    segment->magic = kTreeMagic;
    segment->version = kTreeVersion;
    segment->size = sizeof(tree_segment);
    if (fcntl(fd, F_ADD_SEALS, kTreeSeals) != 0) return;
    path = driver::fmt("/proc/%d/fd/%d", getpid(), fd);
  }
  ~TreeSegment() {
    if (segment) munmap(segment, sizeof(tree_segment));
    if (fd >= 0) close(fd);
  }
};

class KernelSemantics : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelSemantics, TheProgramSeesTheKernelsAnswer) {
  const KernelCase &c = GetParam();
  std::vector<std::string> env = c.env;
  TreeSegment tree;
  if (c.tree) {
    ASSERT_FALSE(tree.path.empty()) << strerror(errno);
    env.push_back("KARVEL_SCOPE=tree");
    env.push_back("KARVEL_TREE=" + tree.path);
  }
  // A second free of a queue block aborts at once instead of hiding in the
  // thread cache.
  env.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0");
  driver::Run run = driver::run_client(KERNEL_CLIENT, c.args, env, kClientTimeout);
  // The client took the segment: its processes claimed slots in it.
  if (c.tree) {
    EXPECT_GT(__atomic_load_n(&tree.segment->claimed, __ATOMIC_ACQUIRE), 0u);
  }
  for (const Expect &e : c.expect) {
    const double value = num(run, e.key);
    EXPECT_GE(value, e.lo) << e.key << "\n" << run.out << run.err.substr(0, 2000);
    EXPECT_LE(value, e.hi) << e.key << "\n" << run.out << run.err.substr(0, 2000);
  }
}

const std::vector<std::string> kStream = {"KARVEL_PACE=stream", "KARVEL_LOG=off"};

std::vector<std::string> stream(const char *bps, std::vector<std::string> more = {}) {
  std::vector<std::string> env = kStream;
  env.push_back(std::string("KARVEL_BPS=") + bps);
  for (std::string &m : more) env.push_back(m);
  return env;
}

// The descriptor a paced recv waits on ends in another thread: the waiter
// comes back (with its bytes, end of stream or a failure) and touches no
// freed memory, also when a new socket takes the number meanwhile.
const KernelCase kEndWhileWaiting[] = {
    {"close",
     {"close_waiting", "close"},
     stream("1000"),
     {{"result", -1, 400}, {"took", 0, 3}},
     false},
    {"dup2",
     {"close_waiting", "dup2"},
     stream("1000"),
     {{"result", -1, 400}, {"took", 0, 3}},
     false},
    {"close_range",
     {"close_waiting", "close_range"},
     stream("1000"),
     {{"result", -1, 400}, {"took", 0, 3}},
     false},
    {"shutdown",
     {"close_waiting", "shutdown"},
     stream("1000"),
     {{"result", 0, 400}, {"took", 0, 3}},
     false},
};

INSTANTIATE_TEST_SUITE_P(EndWhileWaiting, KernelSemantics, ::testing::ValuesIn(kEndWhileWaiting),
                         [](const ::testing::TestParamInfo<KernelCase> &c) {
                           return std::string(c.param.name);
                         });

#if !RATEWALL_THREAD_LANE
// Signals and time limits during paced waits. Without SA_RESTART a signal
// ends a blocking send with the partial count; with SA_RESTART the send goes
// on and the rate holds (a 2 ms timer in every scope, the tree's too);
// SO_SNDTIMEO and SO_RCVTIMEO bound the call.
const KernelCase kCutIn[] = {
    {"signal_without_restart_ends_send",
     {"send_cut", "norestart", "200000"},
     stream("20000"),
     {{"sent", 1, 199999}, {"elapsed", 0.8, 2.0}, {"signals", 1, 10}},
     false},
    {"restart_timer_keeps_socket_rate",
     {"send_cut", "restart", "40000"},
     stream("20000"),
     {{"sent", 40000, 40000}, {"elapsed", 1.6, 6.0}},
     false},
    {"restart_timer_keeps_process_rate",
     {"send_cut", "restart", "40000"},
     stream("20000", {"KARVEL_SCOPE=process"}),
     {{"sent", 40000, 40000}, {"elapsed", 1.6, 6.0}},
     false},
    {"restart_timer_keeps_tree_rate",
     {"send_cut", "restart", "40000"},
     stream("20000"),
     {{"sent", 40000, 40000}, {"elapsed", 1.6, 6.0}},
     true},
    {"sndtimeo_bounds_send",
     {"send_cut", "sndtimeo", "200000"},
     stream("20000"),
     {{"sent", 1, 199999}, {"elapsed", 0.4, 1.2}},
     false},
    {"rcvtimeo_bounds_recv",
     {"recv_timeout"},
     stream("500"),
     {{"longest", 0, 0.7}, {"received", 1, 3000}, {"timeouts", 1, 8}},
     false},
};

INSTANTIATE_TEST_SUITE_P(CutIn, KernelSemantics, ::testing::ValuesIn(kCutIn),
                         [](const ::testing::TestParamInfo<KernelCase> &c) {
                           return std::string(c.param.name);
                         });

#endif  // !RATEWALL_THREAD_LANE

// fork: no child inherits a held lock; a budget shared through fork is
// counted once (20000 bytes at 5000 a second from an empty budget take four
// seconds however many processes read); a queued byte goes to one reader.
const KernelCase kFork[] = {
    {"no_lock_held_in_child",
     {"fork_busy"},
     stream("1000000000", {"KARVEL_SCOPE=process"}),
     {{"stuck", 0, 0}, {"forks", 50, 400}},
     false},
    {"socket_budget_counted_once",
     {"fork_readers", "20000", "fresh"},
     stream("5000"),
     {{"both", 20000, 20000}, {"elapsed", 3.5, 8.0}},
     false},
    {"process_budget_counted_once",
     {"fork_readers", "20000", "fresh"},
     stream("5000", {"KARVEL_SCOPE=process"}),
     {{"both", 20000, 20000}, {"elapsed", 3.5, 8.0}},
     false},
    {"tree_budget_counted_once",
     {"fork_readers", "20000", "fresh"},
     stream("5000"),
     {{"both", 20000, 20000}, {"elapsed", 3.5, 8.0}},
     true},
    {"queued_bytes_go_to_one_reader",
     {"fork_readers", "2500", "queued"},
     stream("2000"),
     {{"before", 500, 500}, {"both", 2500, 2500}},
     false},
};

INSTANTIATE_TEST_SUITE_P(Fork, KernelSemantics, ::testing::ValuesIn(kFork),
                         [](const ::testing::TestParamInfo<KernelCase> &c) {
                           return std::string(c.param.name);
                         });

#if !RATEWALL_THREAD_LANE
// The flags keep their meaning.
const KernelCase kFlags[] = {
    {"waitall_waits_for_the_whole_count",
     {"waitall", "15000"},
     stream("10000"),
     {{"received", 15000, 15000}, {"intact", 1, 1}, {"elapsed", 1.0, 5.0}},
     false},
    {"trunc_with_null_buffer_discards",
     {"trunc_null"},
     stream("100000"),
     {{"discarded", 1000, 1000}, {"next_is_after", 1, 1}},
     false},
    {"trunc_with_null_buffer_discards_buffer_pace",
     {"trunc_null"},
     {"KARVEL_LOG=off", "KARVEL_BPS=100000"},
     {{"discarded", 1000, 1000}, {"next_is_after", 1, 1}},
     false},
    {"peek_takes_no_budget",
     {"peek_free"},
     stream("1000"),
     {{"peeked", 5, 5}, {"read", 1000, 1000}, {"elapsed", 0, 0.1}},
     false},
    {"errqueue_reaches_the_kernel",
     {"errqueue"},
     stream("100000"),
     {{"stamps", 1, 1}, {"stream", 12, 12}},
     false},
};

INSTANTIATE_TEST_SUITE_P(Flags, KernelSemantics, ::testing::ValuesIn(kFlags),
                         [](const ::testing::TestParamInfo<KernelCase> &c) {
                           return std::string(c.param.name);
                         });

// Budgets that callers share: what a failed send took goes back; MSG_DONTWAIT
// never waits; a sendmsg in several grants sends its control data once; the
// tree's grants stay one turn each from an idle budget, and sockets opened
// during a tree transfer leave its rate alone.
const KernelCase kShared[] = {
    {"failed_send_gives_its_grant_back",
     {"give_back", "10000"},
     stream("10000", {"KARVEL_SCOPE=process"}),
     {{"failed", -1, -1}, {"sent", 10000, 10000}, {"elapsed", 0, 0.1}},
     false},
    {"dontwait_never_waits",
     {"dontwait_send", "1000"},
     stream("1000"),
     {{"first", -1, -1},
      {"errno", EAGAIN, EAGAIN},
      {"first_took", 0, 0.1},
      {"second", 1000, 1000},
      {"second_took", 0, 0.1}},
     false},
    {"sendmsg_control_data_goes_once",
     {"sendmsg_control", "4000"},
     stream("4000"),
     {{"sent", 4000, 4000}, {"stamps", 1, 1}},
     false},
    {"tree_idle_budget_writes_one_turn_at_a_time",
     {"idle_send", "30000"},
     stream("20000"),
     {{"sent", 30000, 30000}, {"largest_write", 1, 512}},
     true},
    {"tree_transfer_keeps_its_rate_while_sockets_open",
     {"send_while_opening", "40000"},
     stream("20000"),
     {{"sent", 40000, 40000}, {"elapsed", 1.8, 6.0}, {"opened", 20, 500}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Shared, KernelSemantics, ::testing::ValuesIn(kShared),
                         [](const ::testing::TestParamInfo<KernelCase> &c) {
                           return std::string(c.param.name);
                         });

// The job's statistics count what the program got and sent, not what the
// library read ahead from the kernel.
TEST(TreeStatistics, CountWhatTheProgramGotAndSent) {
  TreeSegment tree;
  ASSERT_FALSE(tree.path.empty()) << strerror(errno);
  driver::Run run = driver::run_client(KERNEL_CLIENT, {"read_some"},
                                       {"KARVEL_PACE=stream", "KARVEL_BPS=2000", "KARVEL_LOG=off",
                                        "KARVEL_SCOPE=tree", "KARVEL_TREE=" + tree.path},
                                       kClientTimeout);
  EXPECT_EQ(num(run, "got"), 1000);
  EXPECT_EQ(num(run, "sent"), 300);
  uint64_t in = 0, out = 0;
  const uint32_t claimed = __atomic_load_n(&tree.segment->claimed, __ATOMIC_ACQUIRE);
  ASSERT_GT(claimed, 0u);
  for (uint32_t i = 0; i < claimed && i < kTreeProcesses; ++i) {
    in += __atomic_load_n(&tree.segment->process[i].bytes_in, __ATOMIC_RELAXED);
    out += __atomic_load_n(&tree.segment->process[i].bytes_out, __ATOMIC_RELAXED);
  }
  EXPECT_EQ(in, 1000u);
  EXPECT_EQ(out, 300u);
}

/* --- the trace ----------------------------------------------------------- */

// A trace file that is a FIFO nobody reads: the program runs all the same.
TEST(TraceDestination, AFifoWithoutReaderDoesNotHoldTheProgram) {
  char dir[] = "/tmp/ratewall-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/trace";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  driver::Run run = driver::run({KERNEL_CLIENT, "traced_calls"}, {"KARVEL_LOG=" + fifo}, 10.0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(num(run, "finished"), 1);
  unlink(fifo.c_str());
  rmdir(dir);
}

// The program closes descriptor 2 and opens a data file on it: the trace
// still goes to the error stream the program started with, never into the
// file.
TEST(TraceDestination, NeverIntoAFileThatTookDescriptorTwo) {
  char path[] = "/tmp/ratewall-data-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  driver::Run run = driver::run({KERNEL_CLIENT, "data_on_stderr", path}, {}, 10.0);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(driver::slurp(path), "data\n");
  EXPECT_EQ(num(run, "data_file_bytes"), 5);
  EXPECT_GT(driver::lines_matching(run.err, "    >> intercepted close({N})"), 0u);
  unlink(path);
}

// The error stream is a pipe nobody reads: once it is full the trace is
// dropped, and the program finishes.
TEST(TraceDestination, AFullPipeDoesNotHoldTheProgram) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::string preload = std::string("LD_PRELOAD=") + RATEWALL_PRELOAD;
    char *argv[] = {const_cast<char *>(KERNEL_CLIENT), const_cast<char *>("full_pipe"), nullptr};
    char *envp[] = {const_cast<char *>(preload.c_str()), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(pipe_fds[1]);
  int status = -1;
  bool done = false;
  const double start = driver::monotonic_seconds();
  while (driver::monotonic_seconds() - start < 10.0) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      done = true;
      break;
    }
    usleep(10000);
  }
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(pipe_fds[0]);
}

#endif  // !RATEWALL_THREAD_LANE

}  // namespace
