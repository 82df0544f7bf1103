// The command towards its job, as a shell's user expects of it: a signal
// sent to the command reaches every process of the job (children of
// children, background processes, orphans), the command waits for its
// program and reports how it ended, a signal ignored at start stays ignored,
// and a terminal's Ctrl-Z, fg and Ctrl-C act on the whole job.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <set>

#include "command_util.h"

namespace {

using command::descendants;
using command::eventually;
using command::gone;

std::string temp_file() {
  char path[] = "/tmp/ratewall-signals-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  return path;
}

// The pids a job wrote into its file, one a line.
std::set<pid_t> pids_in(const std::string &path) {
  std::set<pid_t> pids;
  std::istringstream in(driver::slurp(path));
  for (pid_t p; in >> p;) pids.insert(p);
  return pids;
}

// Ends what a failed case left running, by pid: the test started them all.
void kill_all(const std::set<pid_t> &pids) {
  for (pid_t p : pids)
    if (!gone(p)) kill(p, SIGKILL);
}

struct JobCase {
  const char *name;
  const char *script;  // run by sh; writes the pids of what it leaves aside to $1
  size_t processes;    // the job's processes once it runs, the shell included
  size_t written;      // pids the script writes
  int signal;
};

void PrintTo(const JobCase &c, std::ostream *os) { *os << c.name; }

class JobSignals : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobSignals, EndEveryProcessOfTheJobAndTheStatusSaysHow) {
  const JobCase &c = GetParam();
  const std::string written = temp_file();
  ASSERT_FALSE(written.empty());
  const pid_t pid =
      command::start({"--", "/bin/sh", "-c", c.script, "sh", written}, {}, c.processes);
  ASSERT_GT(pid, 0) << "the job did not start";
  ASSERT_TRUE(eventually([&] { return pids_in(written).size() >= c.written; }));
  std::set<pid_t> job = pids_in(written);
  for (pid_t p : descendants(pid)) job.insert(p);
  ASSERT_GE(job.size(), c.processes);

  kill(pid, c.signal);
  const int status = command::wait_started(pid);
  const bool all_gone = eventually([&] {
    for (pid_t p : job)
      if (!gone(p)) return false;
    return true;
  });
  kill_all(job);
  unlink(written.c_str());
  ASSERT_NE(status, -1) << "the command did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "the command itself was killed by " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
  EXPECT_TRUE(all_gone) << "a process of the job outlived the signal";
}

// A non-interactive shell starts its background commands with SIGINT and
// SIGQUIT ignored, so those two are tried on a foreground pipeline only.
INSTANTIATE_TEST_SUITE_P(
    Table, JobSignals,
    ::testing::Values(
        JobCase{"PipelineINT", "sleep 30 | sleep 30", 3, 0, SIGINT},
        JobCase{"PipelineTERM", "sleep 30 | sleep 30", 3, 0, SIGTERM},
        JobCase{"PipelineHUP", "sleep 30 | sleep 30", 3, 0, SIGHUP},
        JobCase{"PipelineQUIT", "sleep 30 | sleep 30", 3, 0, SIGQUIT},
        JobCase{"BackgroundTERM", "sleep 30 & echo $! > \"$1\"; sleep 30; wait", 3, 1, SIGTERM},
        JobCase{"BackgroundHUP", "sleep 30 & echo $! > \"$1\"; sleep 30; wait", 3, 1, SIGHUP},
        // The subshell ends at once: its sleep is an orphan of the job.
        JobCase{"OrphanTERM", "(sleep 30 & echo $! > \"$1\"); sleep 30", 2, 1, SIGTERM},
        JobCase{"OrphanHUP", "(sleep 30 & echo $! > \"$1\"); sleep 30", 2, 1, SIGHUP}),
    [](const ::testing::TestParamInfo<JobCase> &param_info) { return param_info.param.name; });

// Whether signal is in the ignored set of /proc/<pid>/status.
bool ignores(pid_t pid, int signal) {
  std::istringstream status(driver::slurp(driver::fmt("/proc/%d/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

class IgnoredAtStart : public ::testing::TestWithParam<int> {};

// nohup ratewall -- ..., or the command as a background job of a script.
TEST_P(IgnoredAtStart, StaysIgnoredByTheCommandAndItsJob) {
  const int signal_number = GetParam();
  const pid_t pid = command::start({"--", "sleep", "30"}, {signal_number});
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> job = descendants(pid);
  ASSERT_EQ(job.size(), 1u);
  EXPECT_TRUE(ignores(job[0], signal_number)) << "the program was not started with it ignored";
  kill(pid, signal_number);
  usleep(300000);
  EXPECT_FALSE(gone(job[0])) << "the program was ended by an ignored signal";
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the command ended on an ignored signal";
  kill(pid, SIGTERM);
  status = command::wait_started(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Table, IgnoredAtStart, ::testing::Values(SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int> &param_info) {
                           return std::string(sigabbrev_np(param_info.param));
                         });

// A session on a pseudo-terminal, as an interactive shell makes one: a
// leader holding the terminal, and the command in a foreground process
// group of its own. The leader reports the command's wait status on a pipe.
class TerminalJob {
 public:
  explicit TerminalJob(const std::vector<std::string> &args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    int report[2], ready[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    leader_ = fork();
    if (leader_ == 0) {
      setsid();
      const int tty = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      const pid_t job = fork();
      if (job == 0) {
        setpgid(0, 0);
        char go;
        if (read(ready[0], &go, 1) != 1) _exit(98);
        for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
        const std::string runtime = command::preload_with("");
        if (!runtime.empty()) setenv("LD_PRELOAD", runtime.c_str(), 1);
        if (RATEWALL_SANITIZED) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char *> argv = {const_cast<char *>(RATEWALL_COMMAND)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(RATEWALL_COMMAND, argv.data());
        _exit(99);
      }
      setpgid(job, job);
      tcsetpgrp(tty, job);
      if (write(ready[1], "g", 1) != 1) _exit(98);
      int status = 0;
      while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      if (write(report[1], &status, sizeof status) != sizeof status) _exit(98);
      _exit(0);
    }
    close(report[1]);
    close(ready[0]);
    close(ready[1]);
    report_ = report[0];
  }
  ~TerminalJob() {
    for (pid_t p : descendants(leader_)) kill(p, SIGKILL);
    if (leader_ > 0) {
      kill(leader_, SIGKILL);
      waitpid(leader_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (report_ >= 0) close(report_);
  }
  // Whether a pseudo-terminal could be had at all.
  bool has_terminal() const { return leader_ > 0; }
  // The command's pid, once it runs (0 before).
  pid_t command() const {
    const std::vector<pid_t> below = leader_ > 0 ? descendants(leader_) : std::vector<pid_t>{};
    return below.empty() ? 0 : below.front();
  }
  // Types a character on the terminal.
  bool type(char c) { return write(master_, &c, 1) == 1; }
  // The command's wait status, as the leader saw it; -1 if not within seconds.
  int status(double seconds = 5) {
    pollfd p = {report_, POLLIN, 0};
    int status = -1;
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) == 1 &&
        read(report_, &status, sizeof status) != sizeof status)
      status = -1;
    return status;
  }

 private:
  int master_ = -1;
  int report_ = -1;
  pid_t leader_ = -1;
};

TEST(TerminalJobControl, CtrlZStopsTheWholeJobFgResumesItCtrlCEndsIt) {
  TerminalJob terminal({"--", "/bin/sh", "-c", "sleep 30 | sleep 30"});
  if (!terminal.has_terminal()) GTEST_SKIP() << "no pseudo-terminal here";
  pid_t command = 0;
  ASSERT_TRUE(eventually([&] {
    command = terminal.command();
    return command > 0 && descendants(command).size() >= 3;
  })) << "the job did not start on the terminal";
  usleep(50000);
  std::vector<pid_t> everyone = descendants(command);
  everyone.push_back(command);
  auto all_in = [&](char state) {
    for (pid_t p : everyone)
      if (command::process_state(p) != state) return false;
    return true;
  };

  ASSERT_TRUE(terminal.type('\x1a'));  // Ctrl-Z
  EXPECT_TRUE(eventually([&] { return all_in('T'); })) << "not every process stopped";
  kill(-command, SIGCONT);  // what fg sends, to the job's process group
  EXPECT_TRUE(eventually([&] { return all_in('S'); })) << "not every process resumed";

  ASSERT_TRUE(terminal.type('\x03'));  // Ctrl-C
  const int status = terminal.status();
  ASSERT_NE(status, -1) << "Ctrl-C did not end the command";
  ASSERT_TRUE(WIFEXITED(status)) << "the command itself was killed by " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_TRUE(eventually([&] {
    for (pid_t p : everyone)
      if (!gone(p)) return false;
    return true;
  })) << "a process of the job outlived Ctrl-C";
}

}  // namespace
