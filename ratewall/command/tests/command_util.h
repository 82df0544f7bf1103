// Helpers of the ratewall command's tests: run the command (with the
// sanitizer runtime ahead of everything in the sanitizer lane), split its
// error output into lines, and a loopback peer that counts what it receives
// and sends a given number of bytes, outside the command's tree.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"

namespace command {

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// LD_PRELOAD for what the test puts there itself (the runtime first in the
// sanitizer lane, where every program of the tree needs it).
inline std::string preload_with(const std::string &extra) {
  std::string list = RATEWALL_ASAN_RUNTIME;
  if (!extra.empty()) list += (list.empty() ? "" : ":") + extra;
  return list;
}

// Runs ratewall with args; env adds to an environment without KARVEL_* and
// LD_PRELOAD (unless env sets them).
inline driver::Run ratewall(const std::vector<std::string> &args, std::vector<std::string> env = {},
                            double timeout = 20, const std::string &command = RATEWALL_COMMAND) {
  std::vector<std::string> argv = {command};
  argv.insert(argv.end(), args.begin(), args.end());
  bool preload_given = false;
  for (const std::string &e : env) preload_given |= e.rfind("LD_PRELOAD=", 0) == 0;
  const std::string runtime = preload_with("");
  if (!preload_given && !runtime.empty()) env.push_back("LD_PRELOAD=" + runtime);
  if (RATEWALL_SANITIZED) env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return driver::run(argv, env, timeout, "");
}

// The processes below pid (children of each of its threads, theirs, ...),
// read from /proc.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out, pending = {pid};
  while (!pending.empty()) {
    const pid_t p = pending.back();
    pending.pop_back();
    const std::string task = driver::fmt("/proc/%d/task", p);
    DIR *dir = opendir(task.c_str());
    if (!dir) continue;
    while (const dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::istringstream children(driver::slurp(task + "/" + entry->d_name + "/children"));
      for (pid_t c; children >> c;) {
        out.push_back(c);
        pending.push_back(c);
      }
    }
    closedir(dir);
  }
  return out;
}

// The state letter of a process in /proc/<pid>/stat (R, S, T, Z...), or
// '\0' when there is no such process.
inline char process_state(pid_t pid) {
  const std::string stat = driver::slurp(driver::fmt("/proc/%d/stat", pid));
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// Polls every 10 ms, at most seconds, until done() holds; returns whether it did.
template <typename Done>
bool eventually(Done done, double seconds = 5) {
  for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// Gone: no such process, or a zombie left for its new parent to reap.
inline bool gone(pid_t pid) {
  const char state = process_state(pid);
  return state == '\0' || state == 'Z' || state == 'X';
}

// Starts the ratewall command as a shell starts a job in the background:
// default dispositions except the signals in `ignored`, nothing blocked, no
// core files. Returns its pid once at least `processes` processes of the
// job run (then -1 and nothing left running if they do not within 5 s).
inline pid_t start(const std::vector<std::string> &args, std::initializer_list<int> ignored = {},
                   size_t processes = 1) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
    for (int s : ignored) signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const std::string runtime = preload_with("");
    if (!runtime.empty()) setenv("LD_PRELOAD", runtime.c_str(), 1);
    if (RATEWALL_SANITIZED) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char *> argv = {const_cast<char *>(RATEWALL_COMMAND)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(RATEWALL_COMMAND, argv.data());
    _exit(99);
  }
  if (eventually([&] { return descendants(pid).size() >= processes; })) {
    usleep(50000);  // the last exec done
    return pid;
  }
  for (pid_t p : descendants(pid)) kill(p, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Waits at most seconds for the started command; its wait status, or -1
// (then it and its job were killed, by pid).
inline int wait_started(pid_t pid, double seconds = 5) {
  int status = 0;
  if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return status;
  for (pid_t p : descendants(pid)) kill(p, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// A TCP peer on 127.0.0.1 for one connection at a time: sends `send_bytes`
// to each client, then half-closes, and counts what each sends until its
// end. Bounded: a connection that stalls for 30 s is dropped.
class Peer {
 public:
  explicit Peer(long send_bytes, int connections = 1) : send_bytes_(send_bytes) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listener_, 64) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    for (int i = 0; i < connections; ++i) threads_.emplace_back([this] { serve_one(); });
  }
  ~Peer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    for (std::thread &t : threads_) t.join();
  }
  int port() const { return port_; }
  long received() const { return received_; }
  long sent() const { return sent_; }

 private:
  void serve_one() {
    pollfd wait_accept = {listener_, POLLIN, 0};
    if (poll(&wait_accept, 1, 30000) != 1) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::thread sender([this, fd] {
      static const std::string chunk(16384, 'd');
      long left = send_bytes_;
      while (left > 0) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 30000) != 1) break;
        const ssize_t n = send(fd, chunk.data(), left < 16384 ? left : 16384, MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= n;
        sent_ += n;
      }
      shutdown(fd, SHUT_WR);
    });
    char buf[16384];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_ += n;
    }
    sender.join();
    close(fd);
  }

  long send_bytes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<long> received_{0};
  std::atomic<long> sent_{0};
  std::vector<std::thread> threads_;
};

}  // namespace command
