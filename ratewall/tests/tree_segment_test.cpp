// The tree's segment as the library takes it: only a sealed memfd with the
// tree's header; opened without ever becoming a controlling terminal; not
// to be resized under the job; found by programs started after the command
// died or by a parent that closed every descriptor; and never at the cost
// of a descriptor the program needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "command_util.h"
#include "driver_util.h"
#include "tree_segment.h"

namespace {

constexpr const char *kRejected = "KARVEL_SCOPE=tree: the tree's segment";

/* --- What KARVEL_TREE may name -------------------------------------------- */

enum class Kind { kSealedMemfd, kUnsealedMemfd, kSealedWrongMagic, kPlainFile, kGrowOnlySealed };

struct SegmentCase {
  const char *name;
  Kind kind;
  bool accepted;
};

// Makes the candidate in this process; returns the path a child opens it
// by, and the descriptor to close afterwards in *fd.
std::string make_candidate(Kind kind, int *fd, std::string *file) {
  if (kind == Kind::kPlainFile) {
    char path[] = "/tmp/ratewall-segment-XXXXXX";
    *fd = mkstemp(path);
    *file = path;
  } else {
    *fd = memfd_create("segment-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  }
  if (*fd < 0 || ftruncate(*fd, sizeof(tree_segment)) != 0) return "";
  void *map = mmap(nullptr, sizeof(tree_segment), PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (map == MAP_FAILED) return "";
  tree_segment *segment = static_cast<tree_segment *>(map);
  segment->magic = kind == Kind::kSealedWrongMagic ? kTreeMagic + 1 : kTreeMagic;
  segment->version = kTreeVersion;
  segment->size = sizeof(tree_segment);
  munmap(map, sizeof(tree_segment));
  int seals = 0;
  if (kind == Kind::kSealedMemfd || kind == Kind::kSealedWrongMagic) seals = kTreeSeals;
  if (kind == Kind::kGrowOnlySealed) seals = F_SEAL_GROW | F_SEAL_SEAL;
  if (seals && fcntl(*fd, F_ADD_SEALS, seals) != 0) return "";
  if (kind == Kind::kPlainFile) return *file;
  return driver::fmt("/proc/%d/fd/%d", getpid(), *fd);
}

class SegmentCandidate : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentCandidate, IsTakenOnlyWhenASealedMemfdWithTheHeader) {
  const SegmentCase &c = GetParam();
  int fd = -1;
  std::string file;
  const std::string path = make_candidate(c.kind, &fd, &file);
  ASSERT_FALSE(path.empty()) << strerror(errno);
  driver::Run run = driver::run({EXEC_CLIENT, "socket"},
                                {"KARVEL_PACE=stream", "KARVEL_SCOPE=tree", "KARVEL_TREE=" + path,
                                 "ASAN_OPTIONS=detect_leaks=0"},
                                20);
  close(fd);
  if (!file.empty()) unlink(file.c_str());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.values["socket"], "-1") << run.out;
  if (c.accepted) {
    EXPECT_EQ(run.err.find(kRejected), std::string::npos) << run.err;
  } else {
    EXPECT_NE(run.err.find(std::string(kRejected) + " is not a"), std::string::npos) << run.err;
  }
}

const SegmentCase kCandidates[] = {
    {"sealed_memfd", Kind::kSealedMemfd, true},
    {"unsealed_memfd", Kind::kUnsealedMemfd, false},
    {"memfd_that_may_still_shrink", Kind::kGrowOnlySealed, false},
    {"sealed_memfd_without_the_header", Kind::kSealedWrongMagic, false},
    {"plain_file_with_the_header", Kind::kPlainFile, false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SegmentCandidate, ::testing::ValuesIn(kCandidates),
                         [](const ::testing::TestParamInfo<SegmentCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

// What the command's statistics name: each program started unlimited, by
// the process that started it, with the reason its warning gave.
TEST(SegmentNotes, AProgramStartedUnlimitedWithItsReason) {
  int fd = -1;
  std::string file;
  const std::string path = make_candidate(Kind::kSealedMemfd, &fd, &file);
  ASSERT_FALSE(path.empty()) << strerror(errno);
  const std::string program = std::string(EXEC_FIXTURES) + "/static-pie";
  driver::Run run = driver::run({EXEC_CLIENT, "start", "execve", "empty", program},
                                {"KARVEL_PACE=stream", "KARVEL_SCOPE=tree", "KARVEL_TREE=" + path,
                                 "ASAN_OPTIONS=detect_leaks=0"},
                                20);
  void *map = mmap(nullptr, sizeof(tree_segment), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const tree_segment *segment = static_cast<const tree_segment *>(map);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(segment->unlimited_claimed, 1u) << run.err;
  const tree_unlimited &noted = segment->unlimited[0];
  EXPECT_EQ(noted.ready, 1u);
  EXPECT_GT(noted.pid, 0);
  EXPECT_EQ(std::string(noted.path), program);
  EXPECT_EQ(std::string(noted.why), "is statically linked");
  munmap(map, sizeof(tree_segment));
}

// A session leader without a terminal takes the first terminal it opens
// without O_NOCTTY as its controlling terminal.
TEST(SegmentPath, ATerminalInANewSessionDoesNotBecomeItsControllingTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  char out_path[] = "/tmp/ratewall-tty-out-XXXXXX";
  const int out = mkstemp(out_path);
  ASSERT_GE(out, 0);
  // Everything the child needs is made before the fork.
  const std::vector<std::string> vars = {"LD_PRELOAD=" + std::string(RATEWALL_PRELOAD),
                                         "KARVEL_PACE=stream", "KARVEL_SCOPE=tree",
                                         "KARVEL_TREE=" + terminal, "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char *> env;
  for (const std::string &v : vars) env.push_back(const_cast<char *>(v.c_str()));
  env.push_back(nullptr);
  char *argv[] = {const_cast<char *>(EXEC_CLIENT), const_cast<char *>("tty"), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(out, 1);
    execve(argv[0], argv, env.data());
    _exit(127);
  }
  int status = -1;
  for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(5000);
  if (!WIFEXITED(status)) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  close(out);
  close(master);
  const std::string text = driver::slurp(out_path);
  unlink(out_path);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("ctty=0"), std::string::npos) << text;
}

/* --- The segment under the command ------------------------------------------ */

TEST(SegmentUnderTheCommand, CannotBeTruncatedByAProcessOfTheJob) {
  const std::string script =
      driver::fmt("truncate -s 0 \"$KARVEL_TREE\" 2>/dev/null; echo truncate=$?; exec '%s' socket",
                  EXEC_CLIENT);
  driver::Run run = command::ratewall({"--stats", "--", "/bin/sh", "-c", script}, {}, 20);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.values["truncate"], "0") << run.out;
  EXPECT_NE(run.values["socket"], "-1") << run.out;
  // The command read the segment to its end for the statistics line.
  EXPECT_NE(run.err.find(": in 0 bytes, out 0 bytes, 1 socket,"), std::string::npos) << run.err;
}

// Two downloads of the job, started after the command was killed, one of
// them by a process that closed every descriptor first: they share the
// job's one budget (twice the time of one alone).
TEST(SegmentUnderTheCommand, OutlivesTheCommandWhileTheJobLives) {
  constexpr long kBytes = 64 * 1024;
  constexpr double kRate = 128 * 1024;
  command::Peer peer(kBytes, 2);
  ASSERT_GT(peer.port(), 0);
  char result_path[] = "/tmp/ratewall-outlive-XXXXXX";
  const int result_fd = mkstemp(result_path);
  ASSERT_GE(result_fd, 0);
  close(result_fd);
  const std::string script = driver::fmt(
      "sleep 1; s=$(date +%%s%%N); '%s' transfer %d >/dev/null & "
      "'%s' closefds-exec '%s' transfer %d >/dev/null; wait; e=$(date +%%s%%N); "
      "echo ms=$(( (e - s) / 1000000 )) >'%s'",
      EXEC_CLIENT, peer.port(), EXEC_CLIENT, EXEC_CLIENT, peer.port(), result_path);
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "KARVEL_", 7) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0) vars.push_back(*e);
  if (!command::preload_with("").empty()) vars.push_back("LD_PRELOAD=" + command::preload_with(""));
  vars.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char *> env;
  for (const std::string &v : vars) env.push_back(const_cast<char *>(v.c_str()));
  env.push_back(nullptr);
  const char *argv[] = {RATEWALL_COMMAND, "-r", "128k",         "--",
                        "/bin/sh",        "-c", script.c_str(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    execve(argv[0], const_cast<char **>(argv), env.data());
    _exit(127);
  }
  usleep(300000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string result;
  for (int i = 0; i < 400 && result.find('\n') == std::string::npos; ++i) {
    usleep(50000);
    result = driver::slurp(result_path);
  }
  unlink(result_path);
  ASSERT_NE(result.find("ms="), std::string::npos) << "the job did not finish in 20 s";
  const double seconds = atof(result.substr(result.find('=') + 1).c_str()) / 1000;
  const double shared = 2 * kBytes / kRate;
  EXPECT_GT(seconds, shared * 0.85) << result;
  EXPECT_LT(seconds, shared * 1.6) << result;
}

// A ratewall command inside another's job: the tighter of the two ceilings
// holds for its download (or upload, through send), whichever is inside,
// whatever the inner job's scope and pace, and through a job inside the
// inner one.
struct NestedCase {
  const char *name;
  bool upload;                     // the ceiling is the outer job's -u, else its -d
  const char *outer;               // the outer job's rate
  std::vector<std::string> inner;  // the inner commands' options, each ending with "--"
};

void PrintTo(const NestedCase &c, std::ostream *os) { *os << c.name; }

class NestedJob : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedJob, KeepsTheTighterCeiling) {
  const NestedCase &c = GetParam();
  constexpr long kBytes = 64 * 1024;
  constexpr double kTighter = 64 * 1024;
  command::Peer peer(c.upload ? 0 : kBytes);
  ASSERT_GT(peer.port(), 0);
  std::vector<std::string> args = {c.upload ? "-u" : "-d", c.outer, "--"};
  for (const std::string &word : c.inner) {
    if (args.back() == "--") args.push_back(RATEWALL_COMMAND);
    args.push_back(word);
  }
  args.insert(args.end(),
              {EXEC_CLIENT, c.upload ? "upload" : "transfer", std::to_string(peer.port())});
  if (c.upload) args.push_back(std::to_string(kBytes));
  driver::Run run = command::ratewall(args, {}, 20);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values[c.upload ? "sent" : "received"], std::to_string(kBytes)) << run.out;
  // The budgets start empty: the transfer takes its time at the tighter rate.
  EXPECT_GT(run.seconds, kBytes / kTighter * 0.85) << run.err;
  EXPECT_LT(run.seconds, kBytes / kTighter * 1.6) << run.err;
}

const NestedCase kNested[] = {
    {"tighter_outside", false, "64k", {"-d", "1m", "--"}},
    {"tighter_inside", false, "1m", {"-d", "64k", "--"}},
    {"none_inside", false, "64k", {"-d", "0", "--"}},
    {"process_scope_inside", false, "64k", {"--scope", "process", "-d", "1m", "--"}},
    {"socket_scope_inside", false, "64k", {"--scope", "socket", "-d", "1m", "--"}},
    {"process_scope_none_inside", false, "64k", {"--scope", "process", "--"}},
    {"process_scope_with_stats_inside",
     false,
     "64k",
     {"--scope", "process", "--stats", "-d", "1m", "--"}},
    {"window_pace_inside", false, "64k", {"--pace", "window", "-r", "1m", "--"}},
    {"window_pace_none_inside", false, "64k", {"--pace", "window", "--"}},
    {"socket_scope_inside_process_scope_inside",
     false,
     "64k",
     {"--scope", "process", "-d", "1m", "--", "--scope", "socket", "-d", "1m", "--"}},
    {"tree_inside_window_pace_inside",
     false,
     "64k",
     {"--pace", "window", "-r", "1m", "--", "-d", "1m", "--"}},
    {"tighter_process_scope_outside",
     false,
     "1m",
     {"--scope", "process", "-d", "64k", "--", "-d", "1m", "--"}},
    {"upload_tighter_outside", true, "64k", {"-u", "1m", "--"}},
    {"upload_process_scope_inside", true, "64k", {"--scope", "process", "-u", "1m", "--"}},
    {"upload_socket_scope_inside", true, "64k", {"--scope", "socket", "-u", "1m", "--"}},
    {"upload_window_pace_inside", true, "64k", {"--pace", "window", "-r", "1m", "--"}},
};

INSTANTIATE_TEST_SUITE_P(Ceilings, NestedJob, ::testing::ValuesIn(kNested),
                         [](const ::testing::TestParamInfo<NestedCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

/* --- The library's descriptors ---------------------------------------------- */

// With four descriptors, the program's only socket takes the last one:
// the segment's descriptor is done without.
TEST(OwnDescriptors, LeaveAProgramWithFourDescriptorsItsSocket) {
  driver::Run run = command::ratewall(
      {"--stats", "--", EXEC_CLIENT, "limit-exec", "4", EXEC_CLIENT, "socket"}, {}, 20);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["socket"], "3") << run.out << run.err;
}

// The same beside a trace file: the trace's descriptor goes through
// own_descriptor() too, and is done without.
TEST(OwnDescriptors, LeaveAProgramWithFourDescriptorsItsSocketBesideATraceFile) {
  char trace[] = "/tmp/ratewall-trace-XXXXXX";
  const int fd = mkstemp(trace);
  ASSERT_GE(fd, 0);
  close(fd);
  driver::Run run = command::ratewall({std::string("--trace=") + trace, "--", EXEC_CLIENT,
                                       "limit-exec", "4", EXEC_CLIENT, "socket"},
                                      {}, 20);
  const std::string text = driver::slurp(trace);
  unlink(trace);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["socket"], "3") << run.out << run.err << text;
}

}  // namespace
