// ddprobe's exact output and exit status, started from another directory,
// with the real library and with a stand-in whose dd_new_dictionary gives null.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

constexpr const char *kBanner = "Halvine Data Directory test by vexmoor 28.02.2012\n";

// Captures standard output only. If popen fails, status is left untouched, so callers preset it to
// -1 to make their exit check fail.
std::string run(const std::string &command, int *status) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns a wait status, not an exit code; a child killed by a signal is reported as -1.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST(Ddprobe, PrintsTheBannerAndTheDictionaryAddress) {
  int status = -1;
  const std::string out = run(std::string("cd / && ") + DDPROBE, &status);
  EXPECT_EQ(status, 0);
  // rfind from position 0 can match only at the start, and stopping here keeps substr below within
  // range.
  ASSERT_EQ(out.rfind(kBanner, 0), 0u) << out;
  const std::string second = out.substr(std::string(kBanner).size());
  EXPECT_TRUE(std::regex_match(second, std::regex("dict: [0-9a-f]{8,}\n"))) << second;
  // The pattern above also accepts eight zeros, so the null case is excluded separately.
  EXPECT_NE(second, "dict: 00000000\n");
}

TEST(Ddprobe, ShowsEightZerosWhenNoDictionaryIsMade) {
  int status = -1;
  std::string preload = DD_NULL_SHIM;
  // The sanitizer runtime must be loaded ahead of other preloaded libraries.
  if (std::string(DD_SANITIZER_RUNTIME).size() > 0) preload = std::string(DD_SANITIZER_RUNTIME) + ":" + preload;
  const std::string out = run("cd / && LD_PRELOAD=" + preload + " " + DDPROBE, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kBanner) + "dict: 00000000\n");
}

}  // namespace
