// Benchmarks of the stream pace and of the trace turned off.
// Accuracy: curl, wget, Python's urllib, requests and asyncio, and node's
// http.get each download 1 MiB from a local server with the library
// preloaded, at KARVEL_BPS 16384 and 65536, in the stream pace and in the
// buffer pace, all at the same time (the slowest takes about a minute). The
// figure is bytes received / (budget * elapsed), where elapsed is the time of
// the transfer as the server sees it: from its accept to the client's close
// after the whole body (the client's start-up and exit left out). The raw
// figure, over the client's whole wall time, is printed beside it. In the
// stream pace every transfer figure must be within 2 percent of 1. The trace is off for these runs
// (KARVEL_LOG=off): its cost is not the pace's.
// Overhead: a one-byte write and read on a pipe (untracked) through libc and
// through a copy of the library loaded with KARVEL_LOG=off, in this process:
// at most 1.10 times libc, and under 30 ns of the library's own per call.
// A missed target prints MISSED and makes the program exit non-zero.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "http_util.h"
#include "process_util.h"

namespace {

using bench::pipe_round_trips;

using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

constexpr size_t kBody = 1024 * 1024;
constexpr double kClientTimeout = 150.0;
constexpr double kAccuracyTolerance = 0.02;
constexpr double kOverheadRatio = 1.10;
constexpr double kOwnNanosPerCall = 30.0;
const unsigned kBudgets[] = {16384, 65536};
const char *const kPaces[] = {"stream", "buffer"};
// Transfers shorter than this were not paced; their figures are shown roughly.
constexpr double kShortestTransfer = 0.05;

bool g_missed = false;

struct Library {
  ReadFn read;
  WriteFn write;
};

// A private copy of the library, loaded with KARVEL_LOG=off, so that its
// constructor turns the trace off for this copy alone.
Library &trace_off_library() {
  static Library lib = [] {
    char path[] = "/tmp/ratewall-bench-XXXXXX.so";
    int out = mkstemps(path, 3);
    std::string bytes = driver::slurp(RATEWALL_LIBRARY);
    if (out < 0 || write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      fprintf(stdout, "cannot copy %s\n", RATEWALL_LIBRARY);
      exit(1);
    }
    close(out);
    setenv("KARVEL_LOG", "off", 1);
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    unsetenv("KARVEL_LOG");
    unlink(path);
    if (!handle) {
      fprintf(stdout, "cannot load the copy of %s: %s\n", RATEWALL_LIBRARY, dlerror());
      exit(1);
    }
    return Library{reinterpret_cast<ReadFn>(dlsym(handle, "read")),
                   reinterpret_cast<WriteFn>(dlsym(handle, "write"))};
  }();
  return lib;
}

void BM_PipePair_Libc(benchmark::State &state) { pipe_round_trips(state, ::write, ::read); }

void BM_PipePair_RatewallTraceOff(benchmark::State &state) {
  Library &lib = trace_off_library();
  pipe_round_trips(state, lib.write, lib.read);
}

// Alternated, so that both see the same machine.
BENCHMARK(BM_PipePair_Libc)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PipePair_RatewallTraceOff)->Repetitions(3)->ReportAggregatesOnly(true);

struct Download {
  std::string client;
  std::string pace;
  unsigned budget;
  double seconds = 0;   // the client's wall time
  double transfer = 0;  // accept to close, at the server
  size_t bytes = 0;
  bool ok = false;
};

std::vector<Download> g_downloads;

void BM_Accuracy_1MiB_RealClients(benchmark::State &state) {
  http::drop_proxies();
  const std::string body = http::binary_body(kBody);
  for (auto _ : state) {
    http::Server server(body);
    std::vector<Download> runs;
    for (const char *pace : kPaces)
      for (unsigned budget : kBudgets)
        for (const http::Client &c : http::clients()) runs.push_back({c.name, pace, budget});
    std::vector<std::thread> threads;
    const double begin = driver::monotonic_seconds();
    for (size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] {
        Download &d = runs[i];
        const http::Client *client = nullptr;
        for (const http::Client &c : http::clients())
          if (d.client == c.name) client = &c;
        const std::string out =
            driver::fmt("/tmp/ratewall-bench-%d-%zu", static_cast<int>(getpid()), i);
        driver::Run run = driver::run(
            client->argv(server.url(driver::fmt("file-%zu.bin", i)), out),
            {"KARVEL_PACE=" + d.pace, "KARVEL_BPS=" + std::to_string(d.budget), "KARVEL_LOG=off"},
            kClientTimeout, RATEWALL_LIBRARY);
        const std::string got = driver::slurp(out);
        unlink(out.c_str());
        d.seconds = run.seconds;
        d.transfer = server.transfer_seconds(driver::fmt("file-%zu.bin", i));
        d.bytes = got.size();
        d.ok = run.status == 0 && got == body;
      });
    }
    for (std::thread &t : threads) t.join();
    state.SetIterationTime(driver::monotonic_seconds() - begin);
    g_downloads = runs;
  }
}

BENCHMARK(BM_Accuracy_1MiB_RealClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

double accuracy(const Download &d, double seconds) {
  return static_cast<double>(d.bytes) / (static_cast<double>(d.budget) * seconds);
}

const Download *find(const std::string &client, const std::string &pace, unsigned budget) {
  for (const Download &d : g_downloads)
    if (d.client == client && d.pace == pace && d.budget == budget) return &d;
  return nullptr;
}

void report_accuracy() {
  if (g_downloads.empty()) return;
  printf("\naccuracy = bytes received / (KARVEL_BPS * elapsed), 1 MiB per client, trace off;\n"
         "transfer: from the server's accept to the client's close; raw: the client's wall time\n");
  printf("%-18s %6s  %-36s  %-36s\n", "client", "budget", "stream: transfer (s) / raw (s)",
         "buffer: transfer (s) / raw (s)");
  for (unsigned budget : kBudgets) {
    for (const http::Client &c : http::clients()) {
      char cell[2][80];
      double transfer[2] = {0, 0};
      for (int p = 0; p < 2; ++p) {
        const Download *d = find(c.name, kPaces[p], budget);
        if (!d || !d->ok || d->transfer <= 0) {
          snprintf(cell[p], sizeof cell[p], "failed");
        } else if (d->transfer < kShortestTransfer) {
          // Too short to pace: the figure is how many budgets went in a second.
          snprintf(cell[p], sizeof cell[p], "%.4g (%.3f) / %.4g (%.2f)",
                   accuracy(*d, d->transfer), d->transfer, accuracy(*d, d->seconds), d->seconds);
          if (p == 0) transfer[p] = accuracy(*d, d->transfer);
        } else {
          transfer[p] = accuracy(*d, d->transfer);
          snprintf(cell[p], sizeof cell[p], "%.4f (%.2f) / %.4f (%.2f)", transfer[p], d->transfer,
                   accuracy(*d, d->seconds), d->seconds);
        }
      }
      printf("%-18s %6u  %-36s  %-36s\n", c.name, budget, cell[0], cell[1]);
      if (transfer[0] < 1 - kAccuracyTolerance || transfer[0] > 1 + kAccuracyTolerance) {
        printf("MISSED: %s at %u in the stream pace is not within 2 percent\n", c.name, budget);
        g_missed = true;
      }
    }
  }
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred && r.aggregate_name == "median")
        ns_[r.run_name.function_name] = r.GetAdjustedRealTime() / 2;  // per call
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double libc = ns_["BM_PipePair_Libc"], off = ns_["BM_PipePair_RatewallTraceOff"];
    if (libc > 0 && off > 0) {
      printf("\nper call, medians of 3: libc %.1f ns, library with KARVEL_LOG=off %.1f ns: "
             "ratio %.3f, the library's own %.1f ns\n",
             libc, off, off / libc, off - libc);
      if (off / libc > kOverheadRatio) {
        printf("MISSED: ratio %.3f above %.2f\n", off / libc, kOverheadRatio);
        g_missed = true;
      }
      if (off - libc > kOwnNanosPerCall) {
        printf("MISSED: %.1f ns of the library's own per call, above %.0f\n", off - libc,
               kOwnNanosPerCall);
        g_missed = true;
      }
    }
    report_accuracy();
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
  return g_missed ? 1 : 0;
}
