// A set-user-ID program with the library in its preload list: the settings
// that name a file (the trace file, the tree's segment) are not followed,
// nor any setting but the budget, and the trace on the error stream, which
// the unprivileged caller reads, shows no payload. The same program without
// the bit follows them, so the setup itself is shown to work. Needs root
// (for the mount namespace and the set-user-ID root copy).
#include <gtest/gtest.h>
#include <unistd.h>

#include "command_util.h"

namespace {

TEST(SecureExecution, IgnoresFileSettingsAndHidesPayloads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  if (RATEWALL_SANITIZED) GTEST_SKIP() << "a set-user-ID program gets no sanitizer runtime";
  char dir[] = "/tmp/ratewall-secure-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string work = dir;
  const std::string run = driver::fmt("timeout 60 bash '%s' '%s' '%s' '%s' '%s'", SECURE_RUN,
                                      work.c_str(), PROBE, RATEWALL_LIBRARY, RATEWALL_COMMAND);
  ASSERT_EQ(system(run.c_str()), 0) << driver::slurp(work + "/open/command.err");

  // Without the bit: the trace file is made, with the payload and the two
  // complaints about the unknown settings.
  const std::string plain = driver::slurp(work + "/open/trace");
  EXPECT_NE(plain.find("marker-payload-7f3a"), std::string::npos) << plain;
  EXPECT_NE(plain.find("KARVEL_PACE=unknown-pace"), std::string::npos) << plain;
  EXPECT_NE(plain.find("KARVEL_SCOPE=unknown-scope"), std::string::npos) << plain;

  // With it: no file where only root may write, the trace on the error
  // stream without the payload, and neither setting read.
  EXPECT_NE(access((work + "/private/trace").c_str(), F_OK), 0) << "the trace file was created";
  const std::string secure = driver::slurp(work + "/open/suid.err");
  EXPECT_NE(secure.find(">> intercepted send("), std::string::npos) << secure;
  EXPECT_EQ(secure.find("marker-payload-7f3a"), std::string::npos) << secure;
  EXPECT_EQ(secure.find("KARVEL_PACE"), std::string::npos) << secure;
  EXPECT_EQ(secure.find("KARVEL_SCOPE"), std::string::npos) << secure;
  // It made a tracked socket, and still nothing reached the command's segment.
  EXPECT_NE(secure.find(">> tracking socket"), std::string::npos) << secure;
  const std::string command = driver::slurp(work + "/open/command.err");
  EXPECT_NE(command.find("nothing was limited"), std::string::npos) << command;
  EXPECT_EQ(system(("rm -rf '" + work + "'").c_str()), 0);
}

}  // namespace
