// Real jobs under the ratewall command, as users run them: a git clone over
// dumb HTTP, a shell script with three curls at once, a Python program with
// eight threads, curl --parallel, and a download beside an upload on their
// own budgets. Each is timed at the server (job_server.py, outside the
// command's tree) and its files checked byte for byte. Shared by the tests
// and the benchmark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_util.h"

namespace jobs {

// One connection as the server saw it (see job_server.py).
struct Connection {
  double start = 0, end = 0, in_end = 0;
  long out = 0, in = 0;
  std::string path;
};

// What a job did: its connections, and its rates over the whole job (bytes
// over first accept to last close; 0 when no byte went that way).
struct Outcome {
  bool ran = false;  // exit status 0 and every file byte-exact
  std::string why;   // what went wrong otherwise
  std::vector<Connection> connections;
  double down_rate = 0;      // bytes the server sent, over the downloads' span
  double up_rate = 0;        // bytes it received, over the uploads' span
  double finish_spread = 0;  // of equal transfers: (last end - first end) / job time
  std::string log;           // the server's lines and errors, for a failure's message
};

inline int sh(const std::string &command) { return system(command.c_str()); }

inline void write_random(const std::string &path, long bytes) {
  sh(driver::fmt("head -c %ld /dev/urandom > '%s'", bytes, path.c_str()));
}

// The HTTP server of one job, in a directory of its own.
class Server {
 public:
  explicit Server(const std::string &dir) : dir_(dir), log_(dir + "/server.log") {
    const std::string port_file = dir + "/server.port";
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open((dir + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      execl("/usr/bin/python3", "python3", JOB_SERVER, (dir + "/www").c_str(), log_.c_str(),
            port_file.c_str(), nullptr);
      _exit(127);
    }
    // The server names its port in a file once it listens: at most 10 s.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      port_ = atoi(driver::slurp(port_file).c_str());
      if (port_ == 0) usleep(10000);
    }
  }
  ~Server() { stop(); }
  // Ends the server once it has logged every connection.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string url(const std::string &path) const {
    return driver::fmt("http://127.0.0.1:%d/%s", port_, path.c_str());
  }
  std::vector<Connection> connections() const {
    std::vector<Connection> all;
    std::ifstream in(log_);
    Connection c;
    while (in >> c.start >> c.end >> c.in_end >> c.out >> c.in >> c.path) all.push_back(c);
    return all;
  }

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A job: what it serves, the command it runs under ratewall, and the files
// it must have fetched (path under work, served file under www).
struct Job {
  const char *name;
  std::vector<std::string> rates;  // the command's rate options
  // Fills www/ and returns the shell command of the job, run in work/.
  std::string (*prepare)(const std::string &dir, const Server &server);
  std::vector<std::pair<std::string, std::string>> fetched;  // work file, www file
  std::vector<std::pair<std::string, long>> uploads;         // work file, its size
};

inline std::string clone_job(const std::string &dir, const Server &server) {
  const std::string src = dir + "/src";
  sh(driver::fmt(
      "mkdir -p '%s' && cd '%s' && git init -q && head -c 196608 /dev/urandom > blob.bin"
      " && git add blob.bin && git -c user.name=t -c user.email=t@t commit -qm one"
      " && git clone -q --bare . '%s/www/repo.git' && cd '%s/www/repo.git'"
      " && git repack -q -a -d && git update-server-info",
      src.c_str(), src.c_str(), dir.c_str(), dir.c_str()));
  return "git clone -q " + server.url("repo.git") + " clone";
}

inline std::string three_curls_job(const std::string &dir, const Server &server) {
  std::string script;
  for (const char *f : {"a", "b", "c"}) {
    write_random(dir + "/www/" + f, 64 * 1024);
    script += driver::fmt("curl -sf -o %s.out %s & ", f, server.url(f).c_str());
  }
  return "sh -c '" + script + "wait'";
}

inline std::string python_threads_job(const std::string &dir, const Server &server) {
  for (int i = 0; i < 8; ++i) write_random(dir + driver::fmt("/www/t%d", i), 16 * 1024);
  return driver::fmt(
      "/usr/bin/python3 -c 'import threading, urllib.request\n"
      "def get(i): urllib.request.urlretrieve(\"http://127.0.0.1:%d/t%%d\" %% i, \"t%%d.out\" %% "
      "i)\n"
      "ts = [threading.Thread(target=get, args=(i,)) for i in range(8)]\n"
      "[t.start() for t in ts]; [t.join() for t in ts]'",
      server.port());
}

inline std::string curl_parallel_job(const std::string &dir, const Server &server) {
  // A connection for each transfer, so that the server sees each one end.
  std::string command =
      "curl -sf --parallel --parallel-immediate --parallel-max 4 -H \"Connection: close\"";
  for (int i = 0; i < 4; ++i) {
    write_random(dir + driver::fmt("/www/p%d", i), 32 * 1024);
    command += driver::fmt(" -o p%d.out %s", i, server.url(driver::fmt("p%d", i)).c_str());
  }
  return command;
}

inline std::string down_and_up_job(const std::string &dir, const Server &server) {
  write_random(dir + "/www/down", 128 * 1024);
  write_random(dir + "/work/up", 32 * 1024);
  return driver::fmt("sh -c 'curl -sf -o down.out %s & curl -sf -T up %s & wait'",
                     server.url("down").c_str(), server.url("up").c_str());
}

inline void PrintTo(const Job &job, std::ostream *os) { *os << job.name; }

inline std::vector<Job> all() {
  return {
      {"GitClone", {"-r", "64k"}, clone_job, {{"clone/blob.bin", "../src/blob.bin"}}, {}},
      {"ThreeCurlsAtOnce",
       {"-r", "64k"},
       three_curls_job,
       {{"a.out", "a"}, {"b.out", "b"}, {"c.out", "c"}},
       {}},
      {"PythonEightThreads",
       {"-r", "64k"},
       python_threads_job,
       {{"t0.out", "t0"},
        {"t1.out", "t1"},
        {"t2.out", "t2"},
        {"t3.out", "t3"},
        {"t4.out", "t4"},
        {"t5.out", "t5"},
        {"t6.out", "t6"},
        {"t7.out", "t7"}},
       {}},
      {"CurlParallel",
       {"-r", "64k"},
       curl_parallel_job,
       {{"p0.out", "p0"}, {"p1.out", "p1"}, {"p2.out", "p2"}, {"p3.out", "p3"}},
       {}},
      {"DownloadBesideUpload",
       {"-d", "64k", "-u", "16k"},
       down_and_up_job,
       {{"down.out", "down"}},
       {{"up", 32 * 1024}}},
  };
}

// Runs a job under the command at ratewall (its path) and measures it.
inline Outcome run(const Job &job, const std::string &ratewall, double timeout) {
  Outcome outcome;
  char dir_template[] = "/tmp/ratewall-job-XXXXXX";
  const std::string dir = mkdtemp(dir_template) ? dir_template : "";
  if (dir.empty()) return outcome;
  sh("mkdir -p '" + dir + "/www' '" + dir + "/work'");
  std::vector<double> equal_ends;
  {
    Server server(dir);
    if (server.port() == 0) {
      outcome.why = "the server did not start";
      sh("rm -rf '" + dir + "'");
      return outcome;
    }
    const std::string command = job.prepare(dir, server);
    std::string rates;
    for (const std::string &r : job.rates) rates += " " + r;
    // The job's own environment: no proxy, no user configuration.
    const std::string line = driver::fmt(
        "cd '%s/work' && env -u http_proxy -u HTTP_PROXY -u all_proxy HOME='%s' "
        "GIT_CONFIG_NOSYSTEM=1 timeout %.0f '%s'%s -- %s >'%s/job.out' 2>&1",
        dir.c_str(), dir.c_str(), timeout, ratewall.c_str(), rates.c_str(), command.c_str(),
        dir.c_str());
    const int status = sh(line);
    server.stop();
    outcome.connections = server.connections();
    outcome.log = driver::slurp(dir + "/server.log") + driver::slurp(dir + "/server.err");
    if (status != 0) outcome.why = "the job failed: " + driver::slurp(dir + "/job.out");
  }
  for (const auto &f : job.fetched) {
    const std::string cmp = driver::fmt("cmp -s '%s/work/%s' '%s/www/%s'", dir.c_str(),
                                        f.first.c_str(), dir.c_str(), f.second.c_str());
    if (outcome.why.empty() && sh(cmp) != 0)
      outcome.why = f.first + " differs from the served file";
  }
  // Downloads and uploads, each over its own span.
  double down_first = 1e300, down_last = 0, up_first = 1e300, up_last = 0;
  long down = 0, up = 0, uploaded = 0;
  for (const Connection &c : outcome.connections) {
    down += c.out;
    down_first = std::min(down_first, c.start);
    down_last = std::max(down_last, c.end);
    if (c.in > 0) {
      up += c.in;
      uploaded += c.in;
      up_first = std::min(up_first, c.start);
      up_last = std::max(up_last, c.in_end);
    }
    equal_ends.push_back(c.end);
  }
  long expected_upload = 0;
  for (const auto &u : job.uploads) expected_upload += u.second;
  if (outcome.why.empty() && uploaded != expected_upload)
    outcome.why =
        driver::fmt("the server received %ld of %ld uploaded bytes", uploaded, expected_upload);
  if (job.uploads.empty()) {
    // Every connection is a download of its own.
    if (down_last > down_first) outcome.down_rate = down / (down_last - down_first);
  } else {
    // The download is the connection that sent the most.
    const Connection *d = nullptr;
    for (const Connection &c : outcome.connections)
      if (c.in == 0 && (!d || c.out > d->out)) d = &c;
    if (d && d->end > d->start) outcome.down_rate = d->out / (d->end - d->start);
    if (up_last > up_first) outcome.up_rate = up / (up_last - up_first);
  }
  if (equal_ends.size() > 1 && down_last > down_first) {
    std::sort(equal_ends.begin(), equal_ends.end());
    outcome.finish_spread = (equal_ends.back() - equal_ends.front()) / (down_last - down_first);
  }
  outcome.ran = outcome.why.empty() && !outcome.connections.empty();
  if (outcome.connections.empty() && outcome.why.empty()) outcome.why = "no connection was seen";
  sh("rm -rf '" + dir + "'");
  return outcome;
}

}  // namespace jobs
