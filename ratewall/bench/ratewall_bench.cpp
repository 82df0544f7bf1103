// Benchmarks of libratewall. Overhead: one-byte write and read on a pipe
// (untracked), and epoll_wait with timeout 0 on an instance holding 64
// untracked pipe ends, through libc and through the library's entry points,
// opened with dlopen in this same process twice (two copies of the file, so
// that each has its own state), one with the trace sent to /dev/null
// (KARVEL_LOG=/dev/null) and one with the trace off (KARVEL_LOG=off), which
// leaves the library's own work. Accuracy: a preloaded blocking reader of
// 256 KiB in 64 KiB reads at KARVEL_BPS=16384 against the time the window
// rule asks for. Targets: the library's own work per epoll_wait under 100 ns,
// the accuracy within 1 percent; a missed one prints MISSED and fails.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <cmath>

#include <map>

#include "bench_util.h"
#include "process_util.h"

namespace {

using bench::pipe_round_trips;

using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using SocketFn = int (*)(int, int, int);
using CloseFn = int (*)(int);
using EpollWaitFn = int (*)(int, struct epoll_event *, int, int);
using SendFn = ssize_t (*)(int, const void *, size_t, int);

struct Library {
  ReadFn read;
  WriteFn write;
  SocketFn socket;
  CloseFn close;
  EpollWaitFn epoll_wait;
  SendFn send;
};

// Loads a private copy of the library with KARVEL_LOG set to log while its
// constructors read it; with pace, its first socket() reads KARVEL_PACE and
// KARVEL_SCOPE as set here.
Library load(const char *log, const char *pace = nullptr, const char *scope = nullptr) {
  char copy[] = "/tmp/ratewall-bench-XXXXXX";
  int out = mkstemp(copy);
  int in = open(RATEWALL_LIBRARY, O_RDONLY);
  char buf[65536];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, static_cast<size_t>(n)) != n) break;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  setenv("KARVEL_LOG", log, 1);
  void *handle = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
  unsetenv("KARVEL_LOG");
  unlink(copy);
  if (!handle) {
    fprintf(stdout, "cannot load %s: %s\n", RATEWALL_LIBRARY, dlerror());
    exit(1);
  }
  Library lib{reinterpret_cast<ReadFn>(dlsym(handle, "read")),
              reinterpret_cast<WriteFn>(dlsym(handle, "write")),
              reinterpret_cast<SocketFn>(dlsym(handle, "socket")),
              reinterpret_cast<CloseFn>(dlsym(handle, "close")),
              reinterpret_cast<EpollWaitFn>(dlsym(handle, "epoll_wait")),
              reinterpret_cast<SendFn>(dlsym(handle, "send"))};
  if (pace) {
    setenv("KARVEL_PACE", pace, 1);
    setenv("KARVEL_SCOPE", scope, 1);
    setenv("KARVEL_BPS", "1000000000", 1);
    lib.close(lib.socket(AF_INET, SOCK_STREAM, 0));
    unsetenv("KARVEL_PACE");
    unsetenv("KARVEL_SCOPE");
    unsetenv("KARVEL_BPS");
  }
  return lib;
}

Library &traced() {
  static Library lib = load("/dev/null");
  return lib;
}

Library &quiet() {
  static Library lib = load("off");
  return lib;
}

// The stream pace with a budget per socket (as --scope socket sets), trace off.
Library &per_socket() {
  static Library lib = load("off", "stream", "socket");
  return lib;
}

void BM_Libc(benchmark::State &state) { pipe_round_trips(state, ::write, ::read); }

void BM_Ratewall_TraceToDevNull(benchmark::State &state) {
  pipe_round_trips(state, traced().write, traced().read);
}

void BM_Ratewall_TraceOff(benchmark::State &state) {
  pipe_round_trips(state, quiet().write, quiet().read);
}

BENCHMARK(BM_Libc);
BENCHMARK(BM_Ratewall_TraceToDevNull);
BENCHMARK(BM_Ratewall_TraceOff);

// A new loopback connection: a tracked socket made, connected, accepted
// (libc's accept, untracked), one byte sent and received, both ends
// closed. The listener is libc's.
template <typename Socket, typename Send, typename Close>
void new_connections(benchmark::State &state, Socket socket_fn, Send send_fn, Close close_fn) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    state.SkipWithError("listener");
    return;
  }
  char byte = 'x';
  for (auto _ : state) {
    int c = socket_fn(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect");
      break;
    }
    int p = accept(listener, nullptr, nullptr);
    benchmark::DoNotOptimize(send_fn(c, &byte, 1, 0));
    benchmark::DoNotOptimize(::recv(p, &byte, 1, 0));
    ::close(p);
    close_fn(c);
  }
  ::close(listener);
}

void BM_NewConnection_Libc(benchmark::State &state) {
  new_connections(state, ::socket, ::send, ::close);
}

void BM_NewConnection_Ratewall_SocketScope(benchmark::State &state) {
  new_connections(state, per_socket().socket, per_socket().send, per_socket().close);
}

BENCHMARK(BM_NewConnection_Libc)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_NewConnection_Ratewall_SocketScope)->Repetitions(3)->ReportAggregatesOnly(true);
constexpr double kConnectionOwnWorkTargetUs = 10;

constexpr int kEpollDescriptors = 64;
constexpr double kEpollOwnWorkTargetNs = 100;
constexpr double kAccuracyTolerance = 0.01;

// epoll_wait(timeout 0) on an instance holding the read ends of 64 empty
// pipes, none of them tracked.
template <typename Wait>
void epoll_waits(benchmark::State &state, Wait wait_fn) {
  int ep = epoll_create1(0);
  int fds[kEpollDescriptors][2];
  for (auto &p : fds) {
    if (pipe(p) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = p[0];
    epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
  }
  epoll_event events[kEpollDescriptors];
  for (auto _ : state) benchmark::DoNotOptimize(wait_fn(ep, events, kEpollDescriptors, 0));
  for (auto &p : fds) {
    close(p[0]);
    close(p[1]);
  }
  close(ep);
}

void BM_EpollWait64_Libc(benchmark::State &state) { epoll_waits(state, ::epoll_wait); }

void BM_EpollWait64_Ratewall_TraceToDevNull(benchmark::State &state) {
  epoll_waits(state, traced().epoll_wait);
}

void BM_EpollWait64_Ratewall_TraceOff(benchmark::State &state) {
  epoll_waits(state, quiet().epoll_wait);
}

BENCHMARK(BM_EpollWait64_Libc);
BENCHMARK(BM_EpollWait64_Ratewall_TraceToDevNull);
BENCHMARK(BM_EpollWait64_Ratewall_TraceOff);

constexpr size_t kAccuracyTotal = 256 * 1024;
constexpr size_t kAccuracyRead = 64 * 1024;
constexpr double kClientTimeout = 60.0;
double g_accuracy_ratio = 0;  // elapsed over what the window rule asks for
bool g_accuracy_failed = false;

// Runs the preloaded reader; returns its seconds and the microseconds of
// sleep its trace announced.
bool accuracy_run(const char *bps, double *seconds, double *slept) {
  driver::Run run = driver::run(
      {BUDGET_CLIENT, "accuracy", std::to_string(kAccuracyTotal), std::to_string(kAccuracyRead)},
      {std::string("KARVEL_BPS=") + bps}, kClientTimeout, RATEWALL_LIBRARY);
  if (run.status != 0 || run.values["intact"] != "1") return false;
  *seconds = atof(run.values["seconds"].c_str());
  *slept = 0;
  const std::string key = "sleeping for ";
  for (size_t at = run.err.find(key); at != std::string::npos; at = run.err.find(key, at + 1))
    *slept += atof(run.err.c_str() + at + key.size());
  return true;
}

void BM_Accuracy_256KiB_In64KiBReads_At16384(benchmark::State &state) {
  for (auto _ : state) {
    double nocap = 0, capped = 0, none = 0, slept = 0;
    if (!accuracy_run("0", &nocap, &none) || !accuracy_run("16384", &capped, &slept)) {
      state.SkipWithError("the preloaded reader failed");
      g_accuracy_failed = true;
      return;
    }
    const double expected = nocap + slept / 1e6;
    state.SetIterationTime(capped);
    state.counters["nocap_s"] = nocap;
    state.counters["slept_s"] = slept / 1e6;
    state.counters["expected_s"] = expected;
    state.counters["elapsed_s"] = capped;
    state.counters["elapsed_over_expected"] = capped / expected;
    state.counters["bytes_per_s"] = kAccuracyTotal / capped;
    g_accuracy_ratio = capped / expected;
  }
}

BENCHMARK(BM_Accuracy_256KiB_In64KiBReads_At16384)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Prints the overhead figures once the benchmarks have run, and whether the
// targets were met.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      // The pipe benchmarks make two calls per iteration, the epoll ones one.
      const bool pair = r.benchmark_name().rfind("BM_Epoll", 0) != 0 &&
                        r.benchmark_name().rfind("BM_NewConnection", 0) != 0;
      ns_[r.benchmark_name()] = r.GetAdjustedRealTime() / (pair ? 2 : 1);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool missed() const { return missed_; }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double libc = ns_["BM_Libc"], devnull = ns_["BM_Ratewall_TraceToDevNull"],
           dropped = ns_["BM_Ratewall_TraceOff"];
    if (libc > 0 && devnull > 0 && dropped > 0)
      printf(
          "per call: libc %.1f ns, library with trace to /dev/null %.1f ns (ratio %.2f), "
          "library with trace off %.1f ns (ratio %.2f); library's own work %.1f ns\n",
          libc, devnull, devnull / libc, dropped, dropped / libc, dropped - libc);
    double ep_libc = ns_["BM_EpollWait64_Libc"],
           ep_devnull = ns_["BM_EpollWait64_Ratewall_TraceToDevNull"],
           ep_dropped = ns_["BM_EpollWait64_Ratewall_TraceOff"];
    if (ep_libc > 0 && ep_devnull > 0 && ep_dropped > 0) {
      const double own = ep_dropped - ep_libc;
      printf(
          "epoll_wait on %d untracked descriptors: libc %.1f ns, library with trace to "
          "/dev/null %.1f ns, with trace off %.1f ns; library's own work %.1f ns "
          "(target under %.0f ns)%s\n",
          kEpollDescriptors, ep_libc, ep_devnull, ep_dropped, own, kEpollOwnWorkTargetNs,
          own < kEpollOwnWorkTargetNs ? "" : " MISSED");
      if (own >= kEpollOwnWorkTargetNs) missed_ = true;
    }
    const double conn_libc = ns_["BM_NewConnection_Libc/repeats:3_median"],
                 conn_lib = ns_["BM_NewConnection_Ratewall_SocketScope/repeats:3_median"];
    if (conn_libc > 0 && conn_lib > 0) {
      const double own = (conn_lib - conn_libc) / 1000;
      printf(
          "new loopback connection, stream pace, a budget per socket: libc %.1f us, library "
          "%.1f us (medians of 3); library's own work %.1f us (target under %.0f us)%s\n",
          conn_libc / 1000, conn_lib / 1000, own, kConnectionOwnWorkTargetUs,
          own < kConnectionOwnWorkTargetUs ? "" : " MISSED");
      if (own >= kConnectionOwnWorkTargetUs) missed_ = true;
    }
    if (g_accuracy_ratio > 0) {
      const bool ok = std::fabs(g_accuracy_ratio - 1) < kAccuracyTolerance;
      printf("accuracy: elapsed is %.4f of the window rule's time (target within %.0f %%)%s\n",
             g_accuracy_ratio, kAccuracyTolerance * 100, ok ? "" : " MISSED");
      if (!ok) missed_ = true;
    } else if (g_accuracy_failed) {
      printf("accuracy: the preloaded reader failed MISSED\n");
      missed_ = true;
    }
  }

 private:
  std::map<std::string, double> ns_;
  bool missed_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.missed() ? 1 : 0;
}
