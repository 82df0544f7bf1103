// Runs a program with libratewall preloaded (or not) and a bounded wait,
// killing it by its PID when late, and collects its stdout, stderr and the
// key=value results it printed. Shared by the test drivers and benchmarks.
#pragma once

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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
  double cpu_seconds = 0;  // user + system time of the program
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
// given extra environment; the library's settings (KARVEL_*) are removed
// unless given. Waits at most timeout seconds. With close_stderr the program
// starts with descriptor 2 closed (and err stays empty).
inline Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               double timeout, const std::string &preload, bool close_stderr = false) {
  char out_path[] = "/tmp/ratewall-test-out-XXXXXX";
  char err_path[] = "/tmp/ratewall-test-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("KARVEL_", 0) == 0) continue;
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
    if (close_stderr) close(2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int wstatus = 0;
  bool done = false;
  struct rusage usage = {};
  // Bounded wait: polled every 5 ms, the client is killed when late.
  for (;;) {
    pid_t got = wait4(pid, &wstatus, WNOHANG, &usage);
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
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

}  // namespace driver
