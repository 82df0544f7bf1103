// Real programs under the ratewall command, started by a shell of the job:
// a download started with an emptied or rebuilt environment is still
// limited, and a program the library cannot reach (the static busybox, a
// Go program) is named once, with the reason, before it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "command_util.h"
#include "http_util.h"

namespace {

constexpr size_t kBody = 48 * 1024;
constexpr double kRate = 64 * 1024;

struct CleanStart {
  const char *name;
  const char *script;  // URL: where the body is
};

class CleanEnvironment : public ::testing::TestWithParam<CleanStart> {};

TEST_P(CleanEnvironment, TheDownloadKeepsTheJobsBudget) {
  http::drop_proxies();
  http::Server server(http::binary_body(kBody));
  std::string script = GetParam().script;
  script.replace(script.find("URL"), 3, server.url());
  driver::Run run = command::ratewall({"-d", "64k", "--", "/bin/sh", "-c", script}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  // The budget starts empty: the body takes its time at the rate.
  const double seconds = server.transfer_seconds("file.bin");
  EXPECT_GT(seconds, kBody / kRate * 0.8) << run.err;
  EXPECT_LT(seconds, kBody / kRate * 2) << run.err;
}

const CleanStart kCleanStarts[] = {
    {"env_i_curl", "env -i curl -sS -o /dev/null 'URL'"},
    {"python_with_its_own_envp",
     "python3 -c 'import subprocess, sys; sys.exit(subprocess.run([\"/usr/bin/curl\", \"-sS\", "
     "\"-o\", \"/dev/null\", sys.argv[1]], env={\"PATH\": \"/usr/bin:/bin\"}).returncode)' 'URL'"},
};

INSTANTIATE_TEST_SUITE_P(Starts, CleanEnvironment, ::testing::ValuesIn(kCleanStarts),
                         [](const ::testing::TestParamInfo<CleanStart> &param_info) {
                           return std::string(param_info.param.name);
                         });

// Two curls started after the command was killed share the job's budget:
// served in turn, each takes as long as both together.
TEST(AfterTheCommand, TwoCurlsStartedAfterItWasKilledShareTheBudget) {
  http::drop_proxies();
  constexpr size_t kEach = 32 * 1024;
  http::Server server(http::binary_body(kEach));
  const std::string script =
      driver::fmt("sleep 1; curl -sS -o /dev/null '%s' & curl -sS -o /dev/null '%s'; wait",
                  server.url("a.bin").c_str(), server.url("b.bin").c_str());
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "KARVEL_", 7) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0) vars.push_back(*e);
  std::vector<char *> env;
  for (const std::string &v : vars) env.push_back(const_cast<char *>(v.c_str()));
  env.push_back(nullptr);
  const char *argv[] = {RATEWALL_COMMAND, "-d", "64k",          "--",
                        "/bin/sh",        "-c", script.c_str(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execve(argv[0], const_cast<char **>(argv), env.data());
    _exit(127);
  }
  usleep(300000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Bounded: the curls end at the latest when the server drops them.
  for (int i = 0;
       i < 400 && (server.transfer_seconds("a.bin") == 0 || server.transfer_seconds("b.bin") == 0);
       ++i)
    usleep(50000);
  const double a = server.transfer_seconds("a.bin"), b = server.transfer_seconds("b.bin");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const double together = 2 * kEach / kRate;
  EXPECT_GT(a > b ? a : b, together * 0.8) << a << " " << b;
  EXPECT_LT(a > b ? a : b, together * 1.6) << a << " " << b;
}

std::vector<std::string> warnings(const std::string &err) {
  std::vector<std::string> found;
  for (const std::string &line : command::lines(err))
    if (line.rfind("ratewall: warning: ", 0) == 0) found.push_back(line);
  return found;
}

TEST(UnlimitedUnderTheCommand, TheStaticBusyboxStartedByAShellIsNamed) {
  http::drop_proxies();
  http::Server server(http::binary_body(1024));
  const std::string script = driver::fmt("busybox wget -q -O /dev/null '%s'", server.url().c_str());
  driver::Run run = command::ratewall({"-d", "64k", "--", "/bin/sh", "-c", script}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> found = warnings(run.err);
  ASSERT_EQ(found.size(), 1u) << run.err;
  EXPECT_NE(found[0].find("busybox is statically linked"), std::string::npos) << found[0];
}

TEST(UnlimitedUnderTheCommand, ADynamicallyLinkedGoProgramIsNamed) {
  const std::string go = GO_FIXTURE;
  if (go.empty())
    GTEST_SKIP() << "no Go toolchain: the no-libc case of ratewall_exec_test stands in";
  command::Peer peer(1024);
  ASSERT_GT(peer.port(), 0);
  const std::string script = driver::fmt("'%s' %d", go.c_str(), peer.port());
  driver::Run run = command::ratewall({"-d", "64k", "--", "/bin/sh", "-c", script}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["received"], "1024") << run.out;
  const std::vector<std::string> found = warnings(run.err);
  ASSERT_EQ(found.size(), 1u) << run.err;
  EXPECT_EQ(found[0], "ratewall: warning: " + go +
                          " is a Go program (it makes its own socket calls): it runs, but its "
                          "sockets are not limited");
}

// Run by the command itself, with no shell between: the command's own check
// of its program names it, before it starts.
TEST(UnlimitedUnderTheCommand, AGoProgramItRunsDirectlyIsNamed) {
  const std::string go = GO_FIXTURE;
  if (go.empty())
    GTEST_SKIP() << "no Go toolchain: the no-libc case of ratewall_exec_test stands in";
  command::Peer peer(1024);
  ASSERT_GT(peer.port(), 0);
  driver::Run run = command::ratewall({"-d", "64k", "--", go, std::to_string(peer.port())}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["received"], "1024") << run.out;
  const std::vector<std::string> found = warnings(run.err);
  ASSERT_EQ(found.size(), 1u) << run.err;
  EXPECT_NE(found[0].find(go + " is a Go program (it makes its own socket calls)"),
            std::string::npos)
      << found[0];
}

}  // namespace
