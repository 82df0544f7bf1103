// The ratewall command as a user meets it: its usage errors, its exit
// statuses, the signals it passes on, the variables it sets, the preload it
// builds (the user's entries kept, the library found beside a moved
// command), the warning for a program it cannot limit, and --stats.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <regex>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "command_util.h"

namespace {

using command::lines;
using command::ratewall;

// Resolves symlinks and dot segments, so that an expected path can be compared as text with the
// absolute one the command puts in LD_PRELOAD. A path that realpath cannot resolve comes back
// unchanged.
std::string real(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : path;
}

std::string temp_dir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal. An empty result means failure; removing the directory is left to the
  // caller.
  char dir[] = "/tmp/ratewall-command-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

// One rejected command line. args is everything after the command's own name, and named is
// searched for as plain text in the error output, so its inner quotes must appear there too.
struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *named;  // what the one line must name
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// failure messages, where it would otherwise dump the struct's bytes.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class CommandUsage : public ::testing::TestWithParam<UsageCase> {};

// Where a row names a program it is the probe's env mode, which prints to stdout as soon as it
// runs. An empty stdout therefore shows that the command stopped before starting it.
TEST_P(CommandUsage, ExitsTwoWithOneLineNamingTheBadValue) {
  const UsageCase &c = GetParam();
  std::vector<std::string> args = c.args;
  driver::Run run = ratewall(args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "the program must not run";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandUsage,
    ::testing::Values(UsageCase{"BadSuffix", {"-r", "12x", "--", PROBE, "env"}, "'12x'"},
                      UsageCase{"Negative", {"-d", "-5", "--", PROBE, "env"}, "'-5'"},
                      UsageCase{"Empty", {"-u", "", "--", PROBE, "env"}, "''"},
                      UsageCase{"Overflow",
                                {"--rate", "99999999999999999999k", PROBE, "env"},
                                "'99999999999999999999k'"},
                      UsageCase{"BelowAByteInTwentyDigits",
                                {"-r", "0.0000000000000000001g", PROBE, "env"},
                                "'0.0000000000000000001g'"},
                      UsageCase{"LongOptionValue", {"--down=1.5.2", PROBE, "env"}, "'1.5.2'"},
                      UsageCase{"Scope", {"--scope", "forest", PROBE, "env"}, "'forest'"},
                      UsageCase{"Pace", {"--pace", "fast", PROBE, "env"}, "'fast'"},
                      UsageCase{"UnknownOption", {"--bogus", PROBE, "env"}, "--bogus"},
                      UsageCase{"MissingValue", {"-r"}, "-r"},
                      UsageCase{"NoCommand", {"-r", "1k"}, "no command"},
                      UsageCase{"WindowWithTwoRates",
                                {"--pace", "window", "-d", "1k", "-u", "2k", PROBE, "env"},
                                "-r"}),
    [](const ::testing::TestParamInfo<UsageCase> &param_info) { return param_info.param.name; });

// One run with the exit status it must end in. A null line is a strict demand: stderr must then be
// completely empty.
struct StatusCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *line;  // the command's one line, or null for none
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class CommandStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CommandStatus, EndsAsTheProgramDidOrSaysWhyNot) {
  const StatusCase &c = GetParam();
  driver::Run run = ratewall(c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (c.line) {
    // Fatal, unlike the status check: with more or fewer lines than one, the search below would
    // say little.
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
}

// The statuses follow the shell's convention: 128 plus the signal number for a killed program
// (SIGTERM 143, SIGKILL 137), 127 for a program not found, 126 for one found but not executable.
// $$ is the shell's own pid, so the shell really dies by the signal instead of returning a number.
// The bare names true and no-such-command-here exercise the PATH search, the others a given path.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandStatus,
    ::testing::Values(
        StatusCase{"OwnStatus", {"/bin/sh", "-c", "exit 7"}, 7, nullptr},
        StatusCase{"Zero", {"--", "true"}, 0, nullptr},
        StatusCase{"KilledByTerm", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, nullptr},
        StatusCase{"KilledByKill", {"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, nullptr},
        StatusCase{"NotFoundInPath",
                   {"no-such-command-here"},
                   127,
                   "no-such-command-here: command not found"},
        StatusCase{"NoSuchPath", {"/nonexistent/program"}, 127, "/nonexistent/program"},
        StatusCase{"NotExecutable", {NOT_EXECUTABLE}, 126, "Permission denied"},
        StatusCase{"Directory", {"/tmp"}, 126, "/tmp"}),
    [](const ::testing::TestParamInfo<StatusCase> &param_info) { return param_info.param.name; });

class CommandSignals : public ::testing::TestWithParam<int> {};

TEST_P(CommandSignals, ReachTheProgramWhoseEndTheCommandReports) {
  const int signal_number = GetParam();
  const pid_t pid = command::start({"--", "sleep", "20"});
  ASSERT_GT(pid, 0) << "the program did not start";
  kill(pid, signal_number);
  const int status = command::wait_started(pid);
  ASSERT_NE(status, -1) << "the command did not end after signal " << signal_number;
  ASSERT_TRUE(WIFEXITED(status)) << "the command itself was killed";
  EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
}

INSTANTIATE_TEST_SUITE_P(Forwarded, CommandSignals,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &param_info) {
                           return std::string(sigabbrev_np(param_info.param));
                         });

// Options and the variables they must lead to. args holds options only, since the test appends the
// probe. An expected line ending in * matches by its beginning, for values that vary from run to
// run.
struct EnvironmentCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> expected;  // KEY=value lines the program must see
};

void PrintTo(const EnvironmentCase &c, std::ostream *os) { *os << c.name; }

class CommandEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(CommandEnvironment, GivesTheLibraryItsSettings) {
  const EnvironmentCase &c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--", PROBE, "env"});
  // A budget of the user's own must not leak into the command's.
  driver::Run run = ratewall(args, {"KARVEL_BPS=5", "KARVEL_SCOPE=socket"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> seen = lines(run.out);
  for (const std::string &line : c.expected) {
    if (line.back() == '*') {
      bool found = false;
      for (const std::string &s : seen) found |= s.rfind(line.substr(0, line.size() - 1), 0) == 0;
      EXPECT_TRUE(found) << line << " in\n" << run.out;
    } else {
      EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line << " in\n"
                                                                       << run.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandEnvironment,
    ::testing::Values(
        EnvironmentCase{
            "Defaults",
            {},
            {"KARVEL_PACE=stream", "KARVEL_SCOPE=tree", "KARVEL_LOG=off", "KARVEL_DOWN_BPS=0",
             "KARVEL_UP_BPS=0", "KARVEL_BPS=(unset)", "KARVEL_TREE=/proc/*", "library=1"}},
        EnvironmentCase{
            "BothRates", {"-r", "64k"}, {"KARVEL_DOWN_BPS=65536", "KARVEL_UP_BPS=65536"}},
        EnvironmentCase{"SeparateRates",
                        {"-d", "1.5m", "--up=16k"},
                        {"KARVEL_DOWN_BPS=1572864", "KARVEL_UP_BPS=16384"}},
        EnvironmentCase{"DownOnly", {"--down", "8k"}, {"KARVEL_DOWN_BPS=8192", "KARVEL_UP_BPS=0"}},
        EnvironmentCase{"Window",
                        {"--pace", "window", "-r", "32k"},
                        {"KARVEL_PACE=buffer", "KARVEL_BPS=32768", "KARVEL_DOWN_BPS=(unset)",
                         "KARVEL_SCOPE=(unset)", "KARVEL_TREE=/proc/*"}},
        // Every job has its segment: the ceiling of a job started inside it.
        EnvironmentCase{
            "SocketScope", {"--scope", "socket"}, {"KARVEL_SCOPE=socket", "KARVEL_TREE=/proc/*"}},
        EnvironmentCase{"StatsNeedTheSegment",
                        {"--scope", "process", "--stats"},
                        {"KARVEL_SCOPE=process", "KARVEL_TREE=/proc/*"}},
        EnvironmentCase{"TraceOnStderr", {"--trace"}, {"KARVEL_LOG=(unset)"}},
        EnvironmentCase{"TraceFileMadeAbsolute", {"--trace=t.log"}, {"KARVEL_LOG=/*"}}),
    [](const ::testing::TestParamInfo<EnvironmentCase> &param_info) {
      return param_info.param.name;
    });

TEST(CommandTrace, AFileThatCannotBeOpenedGetsOneLineBeforeTheProgramStarts) {
  driver::Run run = ratewall({"--trace=/no/such/dir/f", "--", "/bin/sh", "-c", "echo started >&2"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> said = lines(run.err);
  ASSERT_EQ(said.size(), 2u) << run.err;
  EXPECT_EQ(said[0].rfind("ratewall: warning: ", 0), 0u) << run.err;
  EXPECT_NE(said[0].find("/no/such/dir/f"), std::string::npos) << run.err;
  EXPECT_EQ(said[1], "started");
}

// The probe makes one internet socket and closes it, which is enough for a trace line when tracing
// is on and must leave stderr empty when it is off.
TEST(CommandTrace, IsOffUnlessAskedFor) {
  driver::Run quiet = ratewall({"--", PROBE, "socket"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  driver::Run traced = ratewall({"--trace", "--", PROBE, "socket"});
  EXPECT_EQ(traced.status, 0);
  EXPECT_NE(traced.err.find(">> tracking socket"), std::string::npos) << traced.err;
}

// The library's path as the command gives it: its directory's real path and
// the SONAME link, which an upgrade of the library keeps.
std::string soname_path(const std::string &command) {
  const std::string bindir = command.substr(0, command.rfind('/'));
  return real(bindir + "/" RATEWALL_LIBDIR_FROM_BINDIR) + "/" RATEWALL_LIBRARY_NAME;
}

TEST(CommandPreload, KeepsTheUsersEntriesAndAddsTheLibraryByAbsolutePath) {
  const std::string users = command::preload_with(MARKER);
  driver::Run run = ratewall({"--", PROBE, "env"}, {"LD_PRELOAD=" + users});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["LD_PRELOAD"], users + ":" + soname_path(real(RATEWALL_COMMAND)));
  EXPECT_EQ(run.values["marker"], "1");
  EXPECT_EQ(run.values["library"], "1");
}

TEST(CommandPreload, FindsTheLibraryBesideACommandMovedWithIt) {
  const std::string root = temp_dir();
  ASSERT_FALSE(root.empty());
  const std::string bin = root + "/bin", lib = bin + "/" RATEWALL_LIBDIR_FROM_BINDIR;
  // Installed as a package installs it: the file, and the SONAME link to it.
  const std::string file =
      std::string(RATEWALL_LIBRARY).substr(std::string(RATEWALL_LIBRARY).rfind('/') + 1);
  const std::string copy =
      driver::fmt("mkdir -p '%s' '%s' && cp '%s' '%s/' && cp '%s' '%s/%s' && ln -s '%s' '%s/%s'",
                  bin.c_str(), lib.c_str(), RATEWALL_COMMAND, bin.c_str(), RATEWALL_LIBRARY,
                  lib.c_str(), file.c_str(), file.c_str(), lib.c_str(), RATEWALL_LIBRARY_NAME);
  ASSERT_EQ(system(copy.c_str()), 0);
  driver::Run moved = ratewall({"--", PROBE, "env"}, {}, 20, bin + "/ratewall");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.values["LD_PRELOAD"],
            command::preload_with(soname_path(real(bin + "/ratewall"))));
  EXPECT_EQ(moved.values["library"], "1");

  // An upgrade while the job runs, as the package manager does it: the new
  // file beside the old, the link moved over in one rename, the old file
  // removed. A program started after it still finds the library.
  const std::string upgrade = driver::fmt(
      "cd '%s' && cp '%s' '%s.new' && ln -s '%s.new' link.tmp && mv -T link.tmp '%s' && "
      "rm '%s' && exec '%s' env",
      lib.c_str(), file.c_str(), file.c_str(), file.c_str(), RATEWALL_LIBRARY_NAME, file.c_str(),
      PROBE);
  driver::Run upgraded = ratewall({"--", "/bin/sh", "-c", upgrade}, {}, 20, bin + "/ratewall");
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(upgraded.err, "");
  EXPECT_EQ(upgraded.values["library"], "1");

  // Without the library there, the command says where it looked.
  ASSERT_EQ(unlink((lib + "/" RATEWALL_LIBRARY_NAME).c_str()), 0);
  driver::Run lost = ratewall({"--", PROBE, "env"}, {}, 20, bin + "/ratewall");
  EXPECT_EQ(lost.status, 125);
  EXPECT_EQ(lines(lost.err).size(), 1u) << lost.err;
  EXPECT_NE(lost.err.find(RATEWALL_LIBRARY_NAME), std::string::npos) << lost.err;
  EXPECT_EQ(lost.out, "");
  EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// The segment cannot change size: a process of the job that tries fails,
// and neither it nor the command dies of SIGBUS.
TEST(CommandSegment, IsASealedMemfdThatNoProcessCanResize) {
  driver::Run seals = ratewall({"--", PROBE, "seals"});
  ASSERT_EQ(seals.status, 0) << seals.err;
  EXPECT_EQ(seals.values["seals"], std::to_string(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));

  const std::string script =
      "truncate -s 0 \"$KARVEL_TREE\" 2>/dev/null; echo shrink=$?; "
      "truncate -s 1M \"$KARVEL_TREE\" 2>/dev/null; echo grow=$?";
  driver::Run run = ratewall({"--stats", "--", "/bin/sh", "-c", script});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["shrink"], "1");
  EXPECT_EQ(run.values["grow"], "1");
  EXPECT_NE(run.err.find("nothing was limited"), std::string::npos) << run.err;
}

// LD_PRELOAD is the dynamic loader's work, and a static program starts without that loader, so the
// library cannot get in. The command must say so in one line and still run the program with its
// output and status intact.
TEST(CommandWarning, StaticProgramGetsOneLineAndRunsAnyway) {
  if (std::string(STATIC_PROGRAM).empty()) GTEST_SKIP() << "no static program in this lane";
  driver::Run run = ratewall({"-r", "1k", "--", STATIC_PROGRAM});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "static program ran\n");
  ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("statically linked"), std::string::npos) << run.err;

  // A script run by it is as unlimited, and says why.
  const std::string dir = temp_dir();
  const std::string script = dir + "/script";
  FILE *f = fopen(script.c_str(), "w");
  ASSERT_TRUE(f);
  fprintf(f, "#!%s\n", STATIC_PROGRAM);
  // Closed before the run, so that the line is written out and because Linux refuses to execute a
  // file still open for writing.
  fclose(f);
  chmod(script.c_str(), 0755);
  driver::Run scripted = ratewall({script});
  EXPECT_EQ(scripted.status, 0);
  ASSERT_EQ(lines(scripted.err).size(), 1u) << scripted.err;
  EXPECT_NE(scripted.err.find("runs under"), std::string::npos) << scripted.err;
  EXPECT_NE(scripted.err.find("statically linked"), std::string::npos) << scripted.err;
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// -static-pie: a dynamic section of its own, but no interpreter.
TEST(CommandWarning, StaticPieProgramIsCalledStaticallyLinked) {
  if (std::string(STATIC_PIE_PROGRAM).empty()) GTEST_SKIP() << "no static program in this lane";
  driver::Run run = ratewall({"-r", "1k", "--", STATIC_PIE_PROGRAM});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "static program ran\n");
  ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("is statically linked"), std::string::npos) << run.err;
}

// The command's warning alone: the 32-bit loader is not asked to load the
// x86-64 library (and would say "wrong ELF class"). LD_PRELOAD starts empty
// in every lane: the sanitizer runtime is x86-64 too.
TEST(CommandWarning, ThirtyTwoBitProgramGetsTheCommandsLineAlone) {
  if (std::string(PROGRAM32).empty()) GTEST_SKIP() << "the compiler makes no 32-bit program";
  driver::Run run = ratewall({"-r", "1k", "--", PROGRAM32}, {"LD_PRELOAD="});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "32-bit program ran\n");
  ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("is a 32-bit program"), std::string::npos) << run.err;
}

// The counterpart of the static case: a program the library can enter must run without a word on
// stderr.
TEST(CommandWarning, NoneForADynamicProgram) {
  driver::Run run = ratewall({"--", PROBE, "env"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// The statistics line of a process, its numbers by name; empty when absent.
std::map<std::string, double> stats_line(const std::string &err, const std::string &program) {
  // Compiled once and matched against whole lines, so a line with anything before or after the
  // figures does not count. Group 1 is the program's name, groups 2 to 8 the numbers in the order
  // of the map below.
  static const std::regex line(
      "ratewall: (\\S+)\\[(\\d+)\\]: in (\\d+) bytes, out (\\d+) bytes, (\\d+) sockets?, "
      "([0-9.]+) s, in (\\d+) B/s, out (\\d+) B/s");
  for (const std::string &l : lines(err)) {
    std::smatch m;
    if (std::regex_match(l, m, line) && m[1] == program)
      return {{"pid", std::stod(m[2])},     {"in", std::stod(m[3])},
              {"out", std::stod(m[4])},     {"sockets", std::stod(m[5])},
              {"seconds", std::stod(m[6])}, {"in_rate", std::stod(m[7])},
              {"out_rate", std::stod(m[8])}};
  }
  // Callers check for this empty map before they index it, because operator[] would quietly turn a
  // missing figure into 0.
  return {};
}

TEST(CommandStats, FiguresAreWhatThePeerSentAndReceived) {
  constexpr long kDown = 96 * 1024, kUp = 32 * 1024, kRate = 128 * 1024;
  command::Peer peer(kDown);
  ASSERT_GT(peer.port(), 0);
  driver::Run run = ratewall({"--stats", "-r", "128k", "--", PROBE, "transfer",
                              std::to_string(peer.port()), std::to_string(kUp)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["received"], std::to_string(kDown));
  std::map<std::string, double> s = stats_line(run.err, "command_probe");
  ASSERT_FALSE(s.empty()) << run.err;
  EXPECT_EQ(lines(run.err).size(), 2u) << run.err;  // the process's line, the job's
  EXPECT_EQ(s["in"], static_cast<double>(peer.sent()));
  EXPECT_EQ(s["out"], static_cast<double>(peer.received()));
  EXPECT_EQ(peer.received(), kUp);
  EXPECT_EQ(s["sockets"], 1);
  // Paced: both budgets start empty with the socket and fill side by side.
  const double paced = static_cast<double>(kDown > kUp ? kDown : kUp) / kRate;
  EXPECT_GT(s["seconds"], paced * 0.9);
  EXPECT_LT(s["seconds"], paced * 3);
  EXPECT_NEAR(s["in_rate"], s["in"] / s["seconds"], s["in_rate"] * 0.01 + 1);
  EXPECT_NEAR(s["out_rate"], s["out"] / s["seconds"], s["out_rate"] * 0.01 + 1);
}

// The last line of the statistics: the whole job's figures by name; empty
// when the last line is not that.
std::map<std::string, double> job_line(const std::string &err) {
  static const std::regex line(
      "ratewall: whole job: in (\\d+) bytes, out (\\d+) bytes, (\\d+) sockets?, (\\d+) "
      "process(es)?, ([0-9.]+) s, in (\\d+) B/s, out (\\d+) B/s");
  const std::vector<std::string> said = lines(err);
  std::smatch m;
  if (said.empty() || !std::regex_match(said.back(), m, line)) return {};
  return {{"in", std::stod(m[1])},      {"out", std::stod(m[2])},
          {"sockets", std::stod(m[3])}, {"processes", std::stod(m[4])},
          {"seconds", std::stod(m[6])}, {"in_rate", std::stod(m[7])},
          {"out_rate", std::stod(m[8])}};
}

TEST(CommandStats, EndWithOneLineForTheWholeJob) {
  constexpr long kDown = 64 * 1024, kUp = 16 * 1024, kRate = 256 * 1024;
  command::Peer peer(kDown, 3);
  ASSERT_GT(peer.port(), 0);
  // Three processes at once: the shell's two children and a grandchild.
  const std::string port = std::to_string(peer.port()), up = std::to_string(kUp);
  const std::string script = driver::fmt(
      "'%s' transfer %s %s & '%s' transfer %s 0 & /bin/sh -c \"'%s' transfer %s 0\"; wait", PROBE,
      port.c_str(), up.c_str(), PROBE, port.c_str(), PROBE, port.c_str());
  driver::Run run = ratewall({"--stats", "-r", "256k", "--", "/bin/sh", "-c", script}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, double> job = job_line(run.err);
  ASSERT_FALSE(job.empty()) << run.err;
  EXPECT_EQ(lines(run.err).size(), 4u) << run.err;  // three processes, then the job
  EXPECT_EQ(job["in"], static_cast<double>(peer.sent())) << run.err;
  EXPECT_EQ(job["in"], 3.0 * kDown) << run.err;
  EXPECT_EQ(job["out"], static_cast<double>(kUp)) << run.err;
  EXPECT_EQ(peer.received(), kUp);
  EXPECT_EQ(job["sockets"], 3);
  EXPECT_EQ(job["processes"], 3);
  // One budget for the three: the job's span is its bytes at the rate.
  EXPECT_GT(job["seconds"], 3.0 * kDown / kRate * 0.85) << run.err;
  EXPECT_LT(job["seconds"], 3.0 * kDown / kRate * 2) << run.err;
  EXPECT_NEAR(job["in_rate"], job["in"] / job["seconds"], job["in_rate"] * 0.01 + 1);
  EXPECT_NEAR(job["out_rate"], job["out"] / job["seconds"], job["out_rate"] * 0.01 + 1);
}

// down and up are the rates as typed on the command line; the byte counts are what the peer and
// the probe send.
struct RatesCase {
  const char *name;
  const char *down;
  const char *up;
  long down_bytes;
  long up_bytes;
};

void PrintTo(const RatesCase &c, std::ostream *os) { *os << c.name; }

class CommandRates : public ::testing::TestWithParam<RatesCase> {};

// The probe sends first and reads after; its read budget fills meanwhile (up
// to one second's worth). Each case takes about one second with its own two
// rates, and about a quarter or two seconds if one rate served both ways.
TEST_P(CommandRates, EachDirectionKeepsItsOwnBudget) {
  const RatesCase &c = GetParam();
  command::Peer peer(c.down_bytes);
  ASSERT_GT(peer.port(), 0);
  driver::Run run = ratewall({"--stats", "-d", c.down, "-u", c.up, "--", PROBE, "transfer",
                              std::to_string(peer.port()), std::to_string(c.up_bytes)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["received"], std::to_string(c.down_bytes));
  EXPECT_EQ(peer.received(), c.up_bytes);
  std::map<std::string, double> s = stats_line(run.err, "command_probe");
  ASSERT_FALSE(s.empty()) << run.err;
  // The limits shut out both ways of sharing one rate: 64 KiB would take 2 s at 32k and 0.25 s at
  // 256k.
  EXPECT_GT(s["seconds"], 0.85) << run.err;
  EXPECT_LT(s["seconds"], 1.5) << run.err;
}

// SlowUp sends 32 KiB at 32k in 1 s, while the 64 KiB to read need only 0.25 s of budget and are
// covered by then. SlowDown sends 64 KiB at 256k in 0.25 s, then waits for the rest of the second
// that 32 KiB at 32k take.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandRates,
    ::testing::Values(RatesCase{"SlowUp", "256k", "32k", 64 * 1024, 32 * 1024},
                      RatesCase{"SlowDown", "32k", "256k", 32 * 1024, 64 * 1024}),
    [](const ::testing::TestParamInfo<RatesCase> &param_info) { return param_info.param.name; });

TEST(CommandStats, WarnWhenNothingWasLimited) {
  driver::Run none = ratewall({"--stats", "--", "true"});
  EXPECT_EQ(none.status, 0);
  ASSERT_EQ(lines(none.err).size(), 1u) << none.err;
  EXPECT_EQ(none.err.rfind("ratewall: nothing was limited: ", 0), 0u) << none.err;

  if (std::string(STATIC_PROGRAM).empty()) return;
  // Started below the command: the library's warning before it runs, and
  // the statistics name it.
  driver::Run below = ratewall({"--stats", "--", "/bin/sh", "-c", STATIC_PROGRAM "; true"});
  EXPECT_EQ(below.status, 0);
  EXPECT_EQ(below.out, "static program ran\n");
  const std::vector<std::string> told = lines(below.err);
  ASSERT_GE(told.size(), 2u) << below.err;
  EXPECT_NE(told.front().find("statically linked"), std::string::npos) << below.err;
  EXPECT_NE(below.err.find("ratewall: not limited: " STATIC_PROGRAM " is statically linked"),
            std::string::npos)
      << below.err;
  EXPECT_EQ(told.back().rfind("ratewall: nothing was limited: ", 0), 0u) << below.err;

  driver::Run stat = ratewall({"--stats", "--", STATIC_PROGRAM});
  EXPECT_EQ(stat.status, 0);
  const std::vector<std::string> said = lines(stat.err);
  ASSERT_EQ(said.size(), 2u) << stat.err;  // the warning before, the reason after
  EXPECT_NE(said[1].find("nothing was limited: "), std::string::npos) << stat.err;
  EXPECT_NE(said[1].find("statically linked"), std::string::npos) << stat.err;
}

}  // namespace
