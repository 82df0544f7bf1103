// Benchmarks of libratewall. Overhead: one-byte write and read on a pipe
// (untracked) through libc and through the library's entry points, opened
// with dlopen in this same process, with the trace sent to /dev/null and with
// the trace dropped (descriptor 2 made a tracked socket), which leaves the
// library's own work. Accuracy: a preloaded blocking reader of 256 KiB in
// 64 KiB reads at KARVEL_BPS=16384 against the time the window rule asks for.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "process_util.h"

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using SocketFn = int (*)(int, int, int);
using CloseFn = int (*)(int);

struct Library {
  ReadFn read;
  WriteFn write;
  SocketFn socket;
  CloseFn close;
};

Library &library() {
  static Library lib = [] {
    void *handle = dlopen(RATEWALL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      fprintf(stdout, "cannot load %s: %s\n", RATEWALL_LIBRARY, dlerror());
      exit(1);
    }
    return Library{reinterpret_cast<ReadFn>(dlsym(handle, "read")),
                   reinterpret_cast<WriteFn>(dlsym(handle, "write")),
                   reinterpret_cast<SocketFn>(dlsym(handle, "socket")),
                   reinterpret_cast<CloseFn>(dlsym(handle, "close"))};
  }();
  return lib;
}

// Points descriptor 2 elsewhere for the life of the object.
class ErrorStream {
 public:
  enum Mode { kDevNull, kTrackedSocket };
  explicit ErrorStream(Mode mode) : mode_(mode), saved_(dup(2)) {
    if (mode == kDevNull) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(null);
    } else {
      close(2);
      // socket() takes the lowest free number: 2, now tracked.
      tracked_ = library().socket(AF_INET, SOCK_STREAM, 0) == 2;
    }
  }
  ~ErrorStream() {
    if (mode_ == kTrackedSocket) library().close(2);
    dup2(saved_, 2);
    close(saved_);
  }
  bool ok() const { return mode_ == kDevNull || tracked_; }

 private:
  Mode mode_;
  int saved_;
  bool tracked_ = false;
};

template <typename Write, typename Read>
void pipe_round_trips(benchmark::State &state, Write write_fn, Read read_fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  char byte = 'x';
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_fn(fds[1], &byte, 1));
    benchmark::DoNotOptimize(read_fn(fds[0], &byte, 1));
  }
  state.SetItemsProcessed(state.iterations() * 2);  // calls
  close(fds[0]);
  close(fds[1]);
}

void BM_Libc(benchmark::State &state) {
  pipe_round_trips(state, ::write, ::read);
}

void BM_Ratewall_TraceToDevNull(benchmark::State &state) {
  ErrorStream err(ErrorStream::kDevNull);
  pipe_round_trips(state, library().write, library().read);
}

void BM_Ratewall_TraceDropped(benchmark::State &state) {
  ErrorStream err(ErrorStream::kTrackedSocket);
  if (!err.ok()) {
    state.SkipWithError("descriptor 2 did not become a tracked socket");
    return;
  }
  pipe_round_trips(state, library().write, library().read);
}

BENCHMARK(BM_Libc);
BENCHMARK(BM_Ratewall_TraceToDevNull);
BENCHMARK(BM_Ratewall_TraceDropped);

constexpr size_t kAccuracyTotal = 256 * 1024;
constexpr size_t kAccuracyRead = 64 * 1024;
constexpr double kClientTimeout = 60.0;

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
  }
}

BENCHMARK(BM_Accuracy_256KiB_In64KiBReads_At16384)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Prints the overhead figures once the pipe benchmarks have run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime() / 2;  // per call
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double libc = ns_["BM_Libc"], devnull = ns_["BM_Ratewall_TraceToDevNull"],
           dropped = ns_["BM_Ratewall_TraceDropped"];
    if (libc <= 0 || devnull <= 0 || dropped <= 0) return;
    printf("per call: libc %.1f ns, library with trace to /dev/null %.1f ns (ratio %.2f), "
           "library with trace dropped %.1f ns (ratio %.2f); library's own work %.1f ns\n",
           libc, devnull, devnull / libc, dropped, dropped / libc, dropped - libc);
  }

 private:
  std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
