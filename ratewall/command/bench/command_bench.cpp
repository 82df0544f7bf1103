// Benchmarks of the ratewall command and its tree scope.
// Jobs: the real jobs of the tests (git clone over dumb HTTP, three curls at
// once, eight Python threads, curl --parallel, a download beside an upload)
// at 64 KiB/s (16 KiB/s up for the last), timed at the server over the whole
// job: each rate within 2 percent of its budget; the equal transfers of a
// job (the curls, the threads, the parallel transfers) end within 10 percent
// of the job's time of each other.
// Grant: one tree-scope grant with a budget that holds plenty, in this
// process, no other caller: under 100 ns.
// CPU: eight curls sharing a 256 KiB/s budget under the command, 64 KiB
// each (two seconds): user and system time of the whole tree over the
// elapsed time, per process, at most 3 percent of one core.
// Start: `ratewall -- true` against `true` alone, medians of 40 runs: at
// most 5 ms more.
// 50 MiB/s: `ratewall -r 50m -- curl` against curl's own `--limit-rate 50m`
// on the same 128 MiB loopback transfer, download and upload, in the tree
// scope and with --scope process and --scope socket: user and system time of
// the whole job, medians of 5 runs, with the system calls per MiB (counted
// in a separate run) and the calls that dominate; each job at most 1.5
// times curl's CPU each way.
// New connections: 1,000 loopback connections one after another, each a
// 32-byte request and a 100-byte reply, timed inside the client, under
// `ratewall --scope socket -r 1m` against the client alone, medians of 5
// interleaved runs: under 10 us added per connection.
// Each prints its figure beside its target; a miss prints MISSED and makes
// the program exit non-zero. --figure=NAME (start, fast, cpu, jobs,
// connections; repeatable) runs only the figures named after the grant.
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal.h"
#include "jobs_util.h"

// What the tree budget's source needs from the rest of the library.
void karvel_log(const char *, ...) {}
trackedsocket Socket[RATEWALL_TABLE_SIZE];
bool trackedsocket_nonblocking(const trackedsocket *) { return false; }
uint64_t pace_quantum(uint64_t rate) { return rate < 512 ? rate : 512; }
namespace {
void no_now(struct timeval *now) { *now = timeval(); }
void no_sleep(unsigned long) {}
const ratelim_clock kNoClock = {no_now, no_sleep};
}  // namespace
const ratelim_clock *RatelimClock = &kNoClock;

namespace {

constexpr double kAccuracy = 0.02;
constexpr double kSpread = 0.10;
constexpr double kGrantNanos = 100;
constexpr double kCorePerProcess = 0.03;
constexpr double kStartMillis = 5;
constexpr double kDown = 65536, kUp = 16384;
constexpr long kFastBytes = 128L * 1024 * 1024;
constexpr int kFastRuns = 5;
constexpr double kFastCpuRatio = 1.5;
constexpr int kConnections = 1000;
constexpr int kConnectionRuns = 5;
constexpr size_t kReplyBytes = 100;
constexpr double kConnectionMicros = 10;
constexpr int kAcceptWaitMillis = 100;
constexpr double kConnectionServerSeconds = 120;  // the longest the peer serves

bool g_missed = false;

void missed_if(bool miss, const char *what) {
  if (!miss) return;
  printf("MISSED: %s\n", what);
  g_missed = true;
}

void BM_TreeGrant(benchmark::State &state) {
  static tree_segment segment;
  TreeBudgets = &segment;
  const uint64_t rate = 1ull << 50;  // never short: every grant is taken at once
  bool refused = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tree_take(kPaceRead, rate, 512, false, false, nullptr, &refused, nullptr));
  }
  TreeBudgets = nullptr;
}
BENCHMARK(BM_TreeGrant)->Repetitions(3)->ReportAggregatesOnly(true);

double monotonic() { return driver::monotonic_seconds(); }

// Runs argv to its end; returns the elapsed seconds and, in *cpu, the user
// and system seconds of it and every process it waited for.
double timed_run(const std::vector<std::string> &argv, double *cpu) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const double begin = monotonic();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  const double elapsed = monotonic() - begin;
  if (cpu)
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The user and system seconds of a run to its end, and its elapsed time;
// ok when it exited 0.
struct Usage {
  bool ok = false;
  double elapsed = 0, user = 0, sys = 0;
};

double seconds_of(const timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Usage usage_of(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const double begin = monotonic();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  Usage u;
  u.elapsed = monotonic() - begin;
  u.user = seconds_of(usage.ru_utime);
  u.sys = seconds_of(usage.ru_stime);
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

// The system calls of a run and of every process it starts: the total, and
// the three most frequent as "name count" words. Counted at the kernel's
// system call tracepoint (perf record), which leaves the run's pace as it
// is; where perf cannot, by strace -f -c, which slows the run so much that
// a paced job no longer sleeps (then via says so).
struct Calls {
  long total = 0;
  std::string top;
  const char *via = "perf";
};

const char *syscall_name(long number) {
  static const std::pair<long, const char *> kNames[] = {
      {SYS_read, "read"},
      {SYS_write, "write"},
      {SYS_close, "close"},
      {SYS_fstat, "fstat"},
      {SYS_poll, "poll"},
      {SYS_mmap, "mmap"},
      {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_rt_sigprocmask, "rt_sigprocmask"},
      {SYS_ioctl, "ioctl"},
      {SYS_writev, "writev"},
      {SYS_select, "select"},
      {SYS_nanosleep, "nanosleep"},
      {SYS_sendto, "sendto"},
      {SYS_recvfrom, "recvfrom"},
      {SYS_sendmsg, "sendmsg"},
      {SYS_recvmsg, "recvmsg"},
      {SYS_fcntl, "fcntl"},
      {SYS_getsockopt, "getsockopt"},
      {SYS_futex, "futex"},
      {SYS_clock_gettime, "clock_gettime"},
      {SYS_clock_nanosleep, "clock_nanosleep"},
      {SYS_epoll_wait, "epoll_wait"},
      {SYS_newfstatat, "newfstatat"},
      {SYS_pselect6, "pselect6"},
      {SYS_ppoll, "ppoll"},
      {SYS_epoll_pwait, "epoll_pwait"},
  };
  for (const auto &n : kNames)
    if (n.first == number) return n.second;
  return nullptr;
}

std::string top_three(std::vector<std::pair<long, std::string>> counts) {
  std::sort(counts.begin(), counts.end(),
            [](const auto &a, const auto &b) { return a.first > b.first; });
  std::string top;
  for (size_t i = 0; i < counts.size() && i < 3; ++i)
    top += (i ? ", " : "") + counts[i].second + " " + std::to_string(counts[i].first);
  return top;
}

Calls calls_by_strace(const std::vector<std::string> &argv, const std::string &scratch) {
  const std::string summary = scratch + "/strace.txt";
  std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", summary};
  traced.insert(traced.end(), argv.begin(), argv.end());
  Calls c;
  c.via = "strace";
  if (!usage_of(traced).ok) return c;
  std::istringstream in(driver::slurp(summary));
  std::vector<std::pair<long, std::string>> counts;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    if (w.back() == "total")
      c.total = std::stol(w[3]);
    else
      counts.push_back({std::stol(w[3]), w.back()});
  }
  c.top = top_three(counts);
  return c;
}

Calls calls_of(const std::vector<std::string> &argv, const std::string &scratch) {
  const std::string data = scratch + "/calls.data", listed = scratch + "/calls.txt";
  std::vector<std::string> recorded = {"/usr/bin/perf",          "record", "-q", "-e",
                                       "raw_syscalls:sys_enter", "-o",     data, "--"};
  recorded.insert(recorded.end(), argv.begin(), argv.end());
  if (access("/usr/bin/perf", X_OK) != 0 || !usage_of(recorded).ok ||
      jobs::sh("/usr/bin/perf script -i '" + data + "' -F trace > '" + listed + "' 2>/dev/null") !=
          0)
    return calls_by_strace(argv, scratch);
  std::map<long, long> by_number;
  std::istringstream in(driver::slurp(listed));
  Calls c;
  for (std::string line; std::getline(in, line);) {
    const size_t nr = line.find("NR ");
    if (nr == std::string::npos) continue;
    ++by_number[std::atol(line.c_str() + nr + 3)];
    ++c.total;
  }
  std::vector<std::pair<long, std::string>> counts;
  for (const auto &n : by_number) {
    const char *name = syscall_name(n.first);
    counts.push_back({n.second, name ? name : "#" + std::to_string(n.first)});
  }
  c.top = top_three(counts);
  unlink(data.c_str());
  unlink(listed.c_str());
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report_jobs() {
  printf(
      "\nreal jobs under ratewall, timed at the server (budget 65536 B/s down, 16384 up "
      "for the upload):\n");
  printf("%-22s %12s %8s %12s %8s %8s\n", "job", "in B/s", "ratio", "out B/s", "ratio", "spread");
  for (const jobs::Job &job : jobs::all()) {
    const jobs::Outcome o = jobs::run(job, RATEWALL_COMMAND, 60);
    if (!o.ran) {
      printf("%-22s failed: %s\n", job.name, o.why.c_str());
      missed_if(true, "a job did not run");
      continue;
    }
    const bool equal = job.fetched.size() > 1;
    printf("%-22s %12.0f %8.4f %12.0f %8s %8s\n", job.name, o.down_rate, o.down_rate / kDown,
           o.up_rate, job.uploads.empty() ? "-" : driver::fmt("%.4f", o.up_rate / kUp).c_str(),
           equal ? driver::fmt("%.3f", o.finish_spread).c_str() : "-");
    missed_if(std::abs(o.down_rate / kDown - 1) > kAccuracy,
              "a job's rate in is not within 2 percent");
    if (!job.uploads.empty())
      missed_if(std::abs(o.up_rate / kUp - 1) > kAccuracy,
                "a job's rate out is not within 2 percent");
    if (equal)
      missed_if(o.finish_spread > kSpread, "equal transfers did not end within 10 percent");
  }
  printf("targets: every ratio within %.2f of 1, every spread at most %.2f\n", kAccuracy, kSpread);
}

void report_cpu() {
  constexpr int kProcesses = 8;
  char dir[] = "/tmp/ratewall-bench-cpu-XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string root = dir;
  jobs::sh("mkdir -p '" + root + "/www' '" + root + "/work'");
  jobs::write_random(root + "/www/f", 64 * 1024);
  jobs::Server server(root);
  std::string script = "cd '" + root + "/work' || exit 1; ";
  for (int i = 0; i < kProcesses; ++i)
    script += driver::fmt("curl -sf -o f%d %s & ", i, server.url("f").c_str());
  script += "wait";
  double cpu = 0;
  const double elapsed =
      timed_run({RATEWALL_COMMAND, "-r", "256k", "--", "/bin/sh", "-c", script}, &cpu);
  server.stop();
  jobs::sh("rm -rf '" + root + "'");
  if (elapsed <= 0) {
    missed_if(true, "the eight curls did not run");
    return;
  }
  const double share = cpu / kProcesses / elapsed;
  printf(
      "\n8 curls sharing 256 KiB/s (64 KiB each): %.2f s, %.3f s of CPU in all: %.2f%% of one "
      "core per process (target at most %.0f%%)\n",
      elapsed, cpu, share * 100, kCorePerProcess * 100);
  missed_if(share > kCorePerProcess, "a paced process spends more than 3 percent of a core");
}

void report_start() {
  constexpr int kRuns = 40;
  std::vector<double> plain, limited;
  for (int i = 0; i < kRuns; ++i) {
    plain.push_back(timed_run({"/bin/true"}, nullptr));
    limited.push_back(timed_run({RATEWALL_COMMAND, "--", "/bin/true"}, nullptr));
  }
  const double added = (median(limited) - median(plain)) * 1000;
  printf(
      "\nstart: true alone %.2f ms, ratewall -- true %.2f ms (medians of %d): %.2f ms added "
      "(target under %.0f ms)\n",
      median(plain) * 1000, median(limited) * 1000, kRuns, added, kStartMillis);
  missed_if(added >= kStartMillis, "ratewall adds 5 ms or more to a program's start");
}

// One direction at 50 MiB/s: curl's own limiter against the command.
void report_fast_direction(const char *direction, const std::vector<std::string> &curl,
                           const std::string &scratch) {
  std::vector<std::string> own = {"/usr/bin/curl", "--limit-rate", "50m"};
  own.insert(own.end(), curl.begin(), curl.end());
  auto limited = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), RATEWALL_COMMAND);
    argv.insert(argv.end(), {"-r", "50m", "--", "/usr/bin/curl"});
    argv.insert(argv.end(), curl.begin(), curl.end());
    return argv;
  };
  struct Side {
    const char *name;
    std::vector<std::string> argv;
    std::vector<double> cpu, user, sys, elapsed;
    Calls calls;
  } sides[] = {{"curl --limit-rate 50m", own, {}, {}, {}, {}, {}},
               {"ratewall -r 50m -- curl", limited({}), {}, {}, {}, {}, {}},
               {"... --scope process", limited({"--scope", "process"}), {}, {}, {}, {}, {}},
               {"... --scope socket", limited({"--scope", "socket"}), {}, {}, {}, {}, {}}};
  for (int run = 0; run < kFastRuns; ++run) {
    for (Side &side : sides) {  // interleaved, so both see the same machine
      const Usage u = usage_of(side.argv);
      if (!u.ok) {
        printf("%s %s: the transfer failed\n", direction, side.name);
        missed_if(true, "a 50 MiB/s transfer failed");
        return;
      }
      side.cpu.push_back(u.user + u.sys);
      side.user.push_back(u.user);
      side.sys.push_back(u.sys);
      side.elapsed.push_back(u.elapsed);
    }
  }
  for (Side &side : sides) side.calls = calls_of(side.argv, scratch);
  const double mib = static_cast<double>(kFastBytes) / (1024 * 1024);
  for (const Side &side : sides) {
    const double elapsed = median(side.elapsed);
    printf(
        "%-8s %-24s %6.2f s %6.1f MiB/s  user+sys %6.3f s (%5.2f%% of a core)  sys %6.3f s  "
        "%7.1f calls/MiB by %s  (%s)\n",
        direction, side.name, elapsed, mib / elapsed, median(side.cpu),
        median(side.cpu) / elapsed * 100, median(side.sys),
        static_cast<double>(side.calls.total) / mib, side.calls.via, side.calls.top.c_str());
  }
  for (size_t i = 1; i < sizeof sides / sizeof sides[0]; ++i) {
    const double ratio = median(sides[i].cpu) / median(sides[0].cpu);
    printf("%-8s %s: the job's CPU is %.2fx curl's own (target at most %.1fx)\n", direction,
           sides[i].name, ratio, kFastCpuRatio);
    missed_if(ratio > kFastCpuRatio,
              driver::fmt("at 50 MiB/s (%s, %s) the job costs more than 1.5x curl's own limiter",
                          direction, sides[i].name)
                  .c_str());
  }
}

void report_fast() {
  char dir[] = "/tmp/ratewall-bench-fast-XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string root = dir;
  jobs::sh("mkdir -p '" + root + "/www'");
  jobs::write_random(root + "/www/big", kFastBytes);
  jobs::Server server(root);
  printf(
      "\n50 MiB/s, one curl over loopback, %ld MiB each way (python3 HTTP server outside the "
      "job); medians of %d runs, system calls counted in a separate run:\n",
      kFastBytes / (1024 * 1024), kFastRuns);
  report_fast_direction("download", {"-sf", "-o", "/dev/null", server.url("big")}, root);
  report_fast_direction(
      "upload", {"-sf", "-o", "/dev/null", "-T", root + "/www/big", server.url("up")}, root);
  server.stop();
  jobs::sh("rm -rf '" + root + "'");
}

// A loopback peer of short exchanges: each connection it accepts gets,
// after the client's request, a reply of kReplyBytes and its end. It serves
// until stopped, or kConnectionServerSeconds at most.
class ShortReplies {
 public:
  ShortReplies() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShortReplies() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const std::string reply(kReplyBytes, 'r');
    const double until = monotonic() + kConnectionServerSeconds;
    while (!stop_ && monotonic() < until) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, kAcceptWaitMillis) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char request[256];
      pollfd r = {fd, POLLIN, 0};
      if (poll(&r, 1, kAcceptWaitMillis * 10) == 1 && recv(fd, request, sizeof request, 0) > 0)
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The seconds the client's connections took, as it timed them; -1 when
// the run failed or a reply was short.
double connections_seconds(const std::vector<std::string> &argv) {
  char out[] = "/tmp/ratewall-bench-connections-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return -1;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = driver::slurp(out);
  unlink(out);
  double seconds = -1;
  long received = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      sscanf(text.c_str(), "seconds=%lf received=%ld", &seconds, &received) != 2 ||
      received != static_cast<long>(kConnections * kReplyBytes))
    return -1;
  return seconds;
}

void report_connections() {
  ShortReplies peer;
  if (peer.port() == 0) {
    missed_if(true, "no loopback peer for the new connections");
    return;
  }
  const std::vector<std::string> alone = {CONNECT_CLIENT, std::to_string(peer.port()),
                                          std::to_string(kConnections)};
  std::vector<std::string> limited = {RATEWALL_COMMAND, "--scope", "socket", "-r", "1m", "--"};
  limited.insert(limited.end(), alone.begin(), alone.end());
  std::vector<double> plain, paced;
  for (int run = 0; run < kConnectionRuns; ++run) {  // interleaved: the same machine for both
    plain.push_back(connections_seconds(alone));
    paced.push_back(connections_seconds(limited));
    if (plain.back() < 0 || paced.back() < 0) {
      missed_if(true, "a run of new connections failed");
      return;
    }
  }
  const double added = (median(paced) - median(plain)) / kConnections * 1e6;
  printf(
      "\nnew connections: %d one after another, a 32-byte request and a %zu-byte reply each, "
      "loopback; the client alone %.1f us each, under ratewall --scope socket -r 1m %.1f us "
      "(medians of %d): %.1f us added per connection (target under %.0f us)\n",
      kConnections, kReplyBytes, median(plain) / kConnections * 1e6,
      median(paced) / kConnections * 1e6, kConnectionRuns, added, kConnectionMicros);
  missed_if(added >= kConnectionMicros,
            "ratewall --scope socket adds 10 us or more to each new connection");
}

// The figures --figure= named (all when none was).
std::set<std::string> g_figures;

bool figure(const char *name) { return g_figures.empty() || g_figures.count(name) > 0; }

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred && r.aggregate_name == "median") grant_ = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\ntree-scope grant, no other caller: %.1f ns, median of 3 (target under %.0f ns)\n",
           grant_, kGrantNanos);
    missed_if(grant_ >= kGrantNanos, "a tree-scope grant takes 100 ns or more");
    if (figure("start")) report_start();
    if (figure("connections")) report_connections();
    if (figure("fast")) report_fast();
    if (figure("cpu")) report_cpu();
    if (figure("jobs")) report_jobs();
  }

 private:
  double grant_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  // --figure=NAME is this program's own; the rest are Google Benchmark's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--figure=", 9) == 0)
      g_figures.insert(argv[i] + 9);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return g_missed ? 1 : 0;
}
