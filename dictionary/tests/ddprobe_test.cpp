// ddprobe's exact output and exit status, started from another directory,
// with the real library and with a stand-in whose dd_new_dictionary gives null.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dd_test_util.h"

namespace {

using ddtest::run_command;

constexpr const char *kBanner = "Halvine Data Directory test by vexmoor 28.02.2012\n";

// The probe leaves its dictionary to the end of the process, which the leak
// checker of the sanitizer lanes would report; the stand-in is preloaded
// ahead of the sanitizer runtime there. Both settings mean nothing elsewhere.
constexpr const char *kEnvironment = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";

// Whether line is "dict: " followed by at least eight lower-case hexadecimal
// digits and a newline.
bool is_dictionary_line(const std::string &line) {
  const std::string prefix = "dict: ";
  if (line.rfind(prefix, 0) != 0 || line.empty() || line.back() != '\n') return false;
  const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  return digits.size() >= 8 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Ddprobe, PrintsTheBannerAndTheDictionaryAddress) {
  int status = -1;
  const std::string out = run_command(std::string("cd / && ") + kEnvironment + DDPROBE, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(out.rfind(kBanner, 0), 0u) << out;
  const std::string second = out.substr(std::string(kBanner).size());
  EXPECT_TRUE(is_dictionary_line(second)) << second;
  EXPECT_NE(second, "dict: 00000000\n");
}

TEST(Ddprobe, ShowsEightZerosWhenNoDictionaryIsMade) {
  int status = -1;
  const std::string out = run_command(
      std::string("cd / && ") + kEnvironment + "LD_PRELOAD=" + DD_NULL_SHIM + " " + DDPROBE,
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kBanner) + "dict: 00000000\n");
}

}  // namespace
