// Helpers of the GoogleTest drivers: run a test client or a real program with
// libratewall preloaded and a bounded wait (killed by its PID when late),
// capture its stdout and stderr, split the trace into the client's sections,
// and match trace lines against expected lines with placeholders.
#pragma once

#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace driver {

struct Run {
  int status = -1;  // exit status, or -1 when killed or signalled
  bool timed_out = false;
  double seconds = 0;
  std::string out;
  std::string err;
  std::map<std::string, std::string> values;  // key=value tokens of stdout
};

__attribute__((format(printf, 1, 2))) inline std::string fmt(const char *format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

inline double monotonic_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::map<std::string, std::string> parse_values(const std::string &text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
      size_t eq = token.find('=');
      if (eq != std::string::npos) values[token.substr(0, eq)] = token.substr(eq + 1);
    }
  }
  return values;
}

// Runs argv with the library preloaded (unless preload is empty) and the
// given extra environment; KARVEL_BPS is removed unless given. Waits at most
// timeout seconds.
inline Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               double timeout, const std::string &preload = RATEWALL_PRELOAD) {
  char out_path[] = "/tmp/ratewall-test-out-XXXXXX";
  char err_path[] = "/tmp/ratewall-test-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("KARVEL_BPS=", 0) == 0) continue;
    envs.push_back(entry);
  }
  if (!preload.empty()) envs.push_back("LD_PRELOAD=" + preload);
  for (const std::string &e : env) envs.push_back(e);
  std::vector<char *> cargv, cenv;
  for (const std::string &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  Run result;
  const double begin = monotonic_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int wstatus = 0;
  bool done = false;
  // Bounded wait: polled every 5 ms, the client is killed when late.
  for (;;) {
    pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) {
      done = true;
      break;
    }
    if (monotonic_seconds() - begin > timeout) break;
    usleep(5000);
  }
  if (!done) {
    result.timed_out = true;
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  result.seconds = monotonic_seconds() - begin;
  if (done && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  close(out_fd);
  close(err_fd);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  result.values = parse_values(result.out);
  return result;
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
  for (size_t i = 0; same && i < actual.size(); ++i)
    same = line_matches(actual[i], expected[i]);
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

inline size_t count_of(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

} // namespace driver
