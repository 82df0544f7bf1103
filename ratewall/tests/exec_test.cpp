// The exec family with the library preloaded: a program started with an
// emptied or rebuilt environment, through any of the calls, keeps the
// library and the job's settings (a setting the program chose itself stays
// its own); a set-user-ID target gets its environment as passed; and a
// program the library cannot reach is named, once, before it runs, with the
// reason, at any depth.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "driver_util.h"

namespace {

const std::vector<std::string> kJob = {"KARVEL_PACE=stream", "KARVEL_DOWN_BPS=4321",
                                       "KARVEL_LOG=off", "ASAN_OPTIONS=detect_leaks=0"};

driver::Run start(const std::string &how, const std::string &env,
                  const std::vector<std::string> &program, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {EXEC_CLIENT, "start", how, env};
  argv.insert(argv.end(), program.begin(), program.end());
  std::vector<std::string> vars = kJob;
  vars.insert(vars.end(), extra.begin(), extra.end());
  return driver::run(argv, vars, 20);
}

std::string dir_of(const std::string &path) { return path.substr(0, path.find_last_of('/')); }
std::string base_of(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// The lines of err that warn about a program run unlimited.
std::vector<std::string> warnings(const std::string &err) {
  std::vector<std::string> found;
  for (const std::string &line : driver::split_lines(err))
    if (line.rfind("ratewall: warning: ", 0) == 0) found.push_back(line);
  return found;
}

/* --- The environment --------------------------------------------------- */

struct StartCase {
  const char *name;
  const char *how;
  bool by_name;  // the program given without a directory, found in PATH
};

class ExecFamily : public ::testing::TestWithParam<StartCase> {};

TEST_P(ExecFamily, AnEmptiedEnvironmentKeepsTheLibraryAndTheJob) {
  const StartCase &c = GetParam();
  // A bare name is found in the PATH of the caller (the environment given
  // holds the same, and only it).
  const std::string program = c.by_name ? base_of(EXEC_CLIENT) : EXEC_CLIENT;
  const std::string env = c.by_name ? "PATH=" + dir_of(EXEC_CLIENT) : "empty";
  driver::Run run = start(c.how, env, {program, "env"}, {"START_PATH=" + dir_of(EXEC_CLIENT)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.values["library"], "1") << run.out;
  EXPECT_EQ(run.values["LD_PRELOAD"], RATEWALL_PRELOAD) << run.out;
  EXPECT_EQ(run.values["KARVEL_PACE"], "stream") << run.out;
  EXPECT_EQ(run.values["KARVEL_DOWN_BPS"], "4321") << run.out;
  EXPECT_EQ(run.values["KARVEL_LOG"], "off") << run.out;
  EXPECT_TRUE(warnings(run.err).empty()) << run.err;
}

const StartCase kStarts[] = {
    {"execve", "execve", false},
    {"execv", "execv", false},
    {"execvp", "execvp", false},
    {"execvp_by_name", "execvp", true},
    {"execvpe", "execvpe", false},
    {"execvpe_by_name", "execvpe", true},
    {"execl", "execl", false},
    {"execle", "execle", false},
    {"execlp_by_name", "execlp", true},
    {"fexecve", "fexecve", false},
    {"execveat", "execveat", false},
    {"posix_spawn", "posix_spawn", false},
    {"posix_spawnp_by_name", "posix_spawnp", true},
    {"execve_in_a_vfork_child", "vfork_execve", false},
    {"system", "system", false},
    {"popen", "popen", false},
};

INSTANTIATE_TEST_SUITE_P(Calls, ExecFamily, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(ExecEnvironment, TheProgramsOwnSettingsStayAndItsPreloadsFollowTheJobs) {
  // A program that sets one of the job's variables itself manages them:
  // its value stays and nothing of the job's is added; LD_PRELOAD gets the
  // job's entries back, ahead of the program's own.
  driver::Run run = start("execve", "OWN=1,KARVEL_DOWN_BPS=99,LD_PRELOAD=/nonexistent/own.so",
                          {EXEC_CLIENT, "env"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.values["library"], "1") << run.out;
  EXPECT_EQ(run.values["OWN"], "1") << run.out;
  EXPECT_EQ(run.values["KARVEL_DOWN_BPS"], "99") << run.out;
  EXPECT_EQ(run.values["KARVEL_PACE"], "(unset)") << run.out;
  EXPECT_EQ(run.values["LD_PRELOAD"], std::string(RATEWALL_PRELOAD) + ":/nonexistent/own.so")
      << run.out;
}

TEST(ExecEnvironment, ACompletePreloadListIsLeftAsItIs) {
  const std::string own = std::string("/nonexistent/first.so:") + RATEWALL_PRELOAD;
  driver::Run run = start("execve", "LD_PRELOAD=" + own, {EXEC_CLIENT, "env"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.values["LD_PRELOAD"], own) << run.out;
  EXPECT_EQ(run.values["KARVEL_DOWN_BPS"], "4321") << run.out;
}

// A copy of the client that the kernel runs in secure-execution mode.
struct SecureCase {
  const char *name;
  const char *make;  // the shell command that marks "$1"
};

class SecureTarget : public ::testing::TestWithParam<SecureCase> {};

TEST_P(SecureTarget, GetsItsEnvironmentAsPassed) {
  char dir[] = "/tmp/ratewall-exec-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string copy = std::string(dir) + "/secure-client";
  ASSERT_EQ(system(driver::fmt("cp '%s' '%s' && sh -c '%s' sh '%s'", EXEC_CLIENT, copy.c_str(),
                               GetParam().make, copy.c_str())
                       .c_str()),
            0);
  driver::Run run = start("execve", "OWN=1", {copy, "env"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.values["OWN"], "1") << run.out;
  EXPECT_EQ(run.values["LD_PRELOAD"], "(unset)") << run.out;
  EXPECT_EQ(run.values["KARVEL_DOWN_BPS"], "(unset)") << run.out;
  EXPECT_EQ(run.values["library"], "0") << run.out;
  EXPECT_TRUE(warnings(run.err).empty()) << run.err;
  EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

const SecureCase kSecure[] = {
    {"set_user_id", "chmod 4755 \"$1\""},
    {"set_group_id", "chmod 2755 \"$1\""},
    {"file_capabilities", "/usr/sbin/setcap cap_net_bind_service+ep \"$1\""},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SecureTarget, ::testing::ValuesIn(kSecure),
                         [](const ::testing::TestParamInfo<SecureCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

/* --- Programs out of reach ------------------------------------------------ */

struct UnlimitedCase {
  const char *name;
  std::string path;
  std::string reason;
};

std::vector<UnlimitedCase> unlimited_cases() {
  const std::string dir = EXEC_FIXTURES;
  std::vector<UnlimitedCase> cases = {
      {"static", dir + "/static", "is statically linked"},
      {"static_pie", dir + "/static-pie", "is statically linked"},
      {"thirty_two_bit", dir + "/32-bit",
       "is a 32-bit program (the rate limiter is for x86-64 programs)"},
      {"no_libc", dir + "/no-libc", "is not linked against the C library"},
      {"script_of_a_static_program", dir + "/static-script",
       "runs under " + dir + "/static, which is statically linked"},
  };
  if (std::string(GO_FIXTURE).size() > 0)
    cases.push_back({"go", GO_FIXTURE, "is a Go program (it makes its own socket calls)"});
  return cases;
}

class Unlimited : public ::testing::TestWithParam<UnlimitedCase> {};

TEST_P(Unlimited, IsNamedOnceWithItsReasonBeforeItRuns) {
  const UnlimitedCase &c = GetParam();
  driver::Run run = start("execve", "empty", {c.path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("fixture ran"), std::string::npos) << run.out << run.err;
  const std::vector<std::string> found = warnings(run.err);
  ASSERT_EQ(found.size(), 1u) << run.err;
  EXPECT_EQ(found[0], "ratewall: warning: " + c.path + " " + c.reason +
                          ": it runs, but its sockets are not limited");
}

INSTANTIATE_TEST_SUITE_P(Programs, Unlimited, ::testing::ValuesIn(unlimited_cases()),
                         [](const ::testing::TestParamInfo<UnlimitedCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(UnlimitedPrograms, AreNamedAtAnyDepthAndADynamicProgramIsNot) {
  const std::string program = std::string(EXEC_FIXTURES) + "/static";
  // The client starts a shell, which starts a client, which starts the
  // static program: the last start, two levels down, warns once; the
  // dynamic ones on the way do not.
  const std::string inner =
      driver::fmt("'%s' start posix_spawnp empty '%s'", EXEC_CLIENT, program.c_str());
  driver::Run run = start("posix_spawn", "empty", {"/bin/sh", "-c", inner});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> found = warnings(run.err);
  ASSERT_EQ(found.size(), 1u) << run.err;
  EXPECT_NE(found[0].find(program + " is statically linked"), std::string::npos) << found[0];
}

}  // namespace
