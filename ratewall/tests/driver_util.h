// Helpers of the GoogleTest drivers: run a test client or a real program with
// libratewall preloaded (process_util.h), split the trace into the client's
// sections, and match trace lines against expected lines with placeholders.
#pragma once

#include <ctype.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process_util.h"

namespace driver {

// Runs argv with the library of this tree preloaded.
inline Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               double timeout, bool close_stderr = false) {
  return run(argv, env, timeout, RATEWALL_PRELOAD, close_stderr);
}

// Runs a test client with arguments and requires it to finish in time with
// status 0.
inline Run run_client(const char *client, std::vector<std::string> args,
                      const std::vector<std::string> &env, double timeout) {
  args.insert(args.begin(), client);
  Run result = run(args, env, timeout);
  EXPECT_FALSE(result.timed_out) << result.out;
  EXPECT_EQ(result.status, 0) << result.out;
  return result;
}

// The number a client reported under key (a failure when it did not).
inline double num(const Run &result, const char *key) {
  auto it = result.values.find(key);
  EXPECT_NE(it, result.values.end()) << "missing " << key << " in\n" << result.out;
  return it == result.values.end() ? -99999 : atof(it->second.c_str());
}

// The lines of stderr after each "@@ name" marker, up to the next marker.
inline std::map<std::string, std::vector<std::string>> sections(const std::string &err) {
  std::map<std::string, std::vector<std::string>> parts;
  std::istringstream lines(err);
  std::string line, current = "";
  while (std::getline(lines, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      current = line.substr(3);
      parts[current];
    } else {
      parts[current].push_back(line);
    }
  }
  return parts;
}

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Matches a trace line against an expected line in which {P} stands for any
// %p value, {N} for an unsigned number and {I} for a signed one; everything
// else is literal.
inline bool line_matches(const std::string &line, const std::string &expected) {
  size_t i = 0, j = 0;
  auto digits = [&](size_t &at) {
    size_t from = at;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
    return at > from;
  };
  while (j < expected.size()) {
    if (expected.compare(j, 3, "{P}") == 0) {
      if (line.compare(i, 5, "(nil)") == 0) {
        i += 5;
      } else {
        if (line.compare(i, 2, "0x") != 0) return false;
        size_t from = i += 2;
        while (i < line.size() && isxdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (i == from) return false;
      }
      j += 3;
    } else if (expected.compare(j, 3, "{N}") == 0 || expected.compare(j, 3, "{I}") == 0) {
      if (expected[j + 1] == 'I' && i < line.size() && line[i] == '-') ++i;
      if (!digits(i)) return false;
      j += 3;
    } else {
      if (i >= line.size() || line[i] != expected[j]) return false;
      ++i;
      ++j;
    }
  }
  return i == line.size();
}

// Requires the section to consist of exactly the expected lines.
inline ::testing::AssertionResult lines_are(const std::vector<std::string> &actual,
                                            const std::vector<std::string> &expected) {
  std::ostringstream report;
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) same = line_matches(actual[i], expected[i]);
  if (same) return ::testing::AssertionSuccess();
  report << "\nexpected:\n";
  for (const std::string &l : expected) report << "  |" << l << "|\n";
  report << "actual:\n";
  for (const std::string &l : actual) report << "  |" << l << "|\n";
  return ::testing::AssertionFailure() << report.str();
}

// Number of trace lines that match an expected line with placeholders.
inline size_t lines_matching(const std::string &text, const std::string &expected) {
  size_t n = 0;
  for (const std::string &line : split_lines(text)) n += line_matches(line, expected) ? 1 : 0;
  return n;
}

}  // namespace driver
