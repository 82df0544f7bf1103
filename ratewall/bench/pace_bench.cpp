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
// CPU: curl, requests and node's download at 65536 in the stream pace cost at
// most 3 percent of one core (user + system time over the wall time); a
// second run of each under strace -c counts its kernel read and wait calls.
// Uploads: curl -T, requests' POST, Python's sendall, sendmsg, os.writev and
// socket.sendfile, and node's http.request each send 1 MiB to a local sink
// at 16384 and 65536 in the stream pace, at the same time as the downloads;
// the figure is the body's bytes after the first read / (budget * the time
// from the first read to the last) at the sink, within 2 percent of 1.
// Shared budget: 8 threads each read 64 KiB from its own loopback socket in
// blocking reads of 16 KiB, sharing KARVEL_SCOPE=process at 65536: the total
// within 2 percent of the budget, and the first done within 10 percent of
// the last.
// Overhead: a one-byte write and read on a pipe (untracked) through libc and
// through a copy of the library loaded with KARVEL_LOG=off, in this process:
// at most 1.10 times libc, and under 30 ns of the library's own per call.
// A missed target prints MISSED and makes the program exit non-zero.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <sstream>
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
  double cpu = 0;       // the client's user + system seconds
  size_t bytes = 0;
  bool ok = false;
};

std::vector<Download> g_downloads;

// The clients whose CPU cost is held to kCpuShare, at kCpuBudget.
const char *const kCpuClients[] = {"curl", "python3_requests", "node_http_get"};
// Shown beside them, without a target of their own.
const char *const kCpuShown[] = {"python3_httpx", "python3_aiohttp"};
constexpr unsigned kCpuBudget = 65536;
constexpr double kCpuShare = 0.03;
const char *const kUploaders[] = {
    "curl_T",         "python3_requests_post", "python3_sendall",   "python3_sendmsg",
    "python3_writev", "python3_sendfile",      "node_http_request", "node_socket_write_pieces"};
constexpr size_t kUpload = 1024 * 1024;

struct Upload {
  std::string client;
  unsigned budget;
  double rate = 0;
  double cpu = 0, seconds = 0;
  bool ok = false;
};
std::vector<Upload> g_uploads;

// Kernel calls of one client's download, counted by strace -c.
struct Counted {
  std::string client;
  long reads = -1;  // read, recvfrom, recvmsg, readv
  long waits = -1;  // poll, ppoll, select, pselect6, epoll_wait, epoll_pwait
  double seconds = 0;
};
std::vector<Counted> g_counts;

// 8 threads of one process share its budget: the pace client's fair
// scenario, and Python threads downloading.
struct Fairness {
  double first = 0, last = 0;
  double cpu = 0, seconds = 0;
  bool ran = false;
  bool ok = false;
};
Fairness g_python_threads;
constexpr int kFairThreads = 8;
constexpr unsigned kFairEach = 65536;
constexpr unsigned kFairBudget = 65536;

bool is_cpu_client(const std::string &name) {
  for (const char *c : kCpuClients)
    if (name == c) return true;
  return false;
}

// Sums the calls column of strace -c's table for the named calls.
long strace_calls(const std::string &table, std::initializer_list<const char *> names) {
  long total = 0;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    if (f.size() < 5) continue;
    for (const char *n : names)
      if (f.back() == n) total += atol(f[3].c_str());
  }
  return total;
}

const http::Client *client_named(const std::string &name) {
  for (const http::Client &c : http::clients())
    if (name == c.name) return &c;
  return nullptr;
}

const http::Uploader *uploader_named(const std::string &name) {
  for (const http::Uploader &u : http::uploaders())
    if (name == u.name) return &u;
  return nullptr;
}

void BM_Accuracy_1MiB_RealClients(benchmark::State &state) {
  http::drop_proxies();
  const std::string body = http::binary_body(kBody);
  const std::string upload_body = http::binary_body(kUpload);
  const std::string upload_path =
      driver::fmt("/tmp/ratewall-bench-up-%d", static_cast<int>(getpid()));
  {
    FILE *f = fopen(upload_path.c_str(), "wb");
    if (f) {
      fwrite(upload_body.data(), 1, upload_body.size(), f);
      fclose(f);
    }
  }
  for (auto _ : state) {
    http::Server server(body);
    std::vector<Download> runs;
    for (const char *pace : kPaces)
      for (unsigned budget : kBudgets)
        for (const http::Client &c : http::clients()) runs.push_back({c.name, pace, budget});
    std::vector<Upload> uploads;
    for (unsigned budget : kBudgets)
      for (const char *u : kUploaders) uploads.push_back({u, budget});
    std::vector<Counted> counts;
    for (const char *c : kCpuClients) counts.push_back({c});
    for (const char *c : kCpuShown) counts.push_back({c});
    std::vector<std::thread> threads;
    const double begin = driver::monotonic_seconds();
    for (size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] {
        Download &d = runs[i];
        const std::string out =
            driver::fmt("/tmp/ratewall-bench-%d-%zu", static_cast<int>(getpid()), i);
        driver::Run run = driver::run(
            client_named(d.client)->argv(server.url(driver::fmt("file-%zu.bin", i)), out),
            {"KARVEL_PACE=" + d.pace, "KARVEL_BPS=" + std::to_string(d.budget), "KARVEL_LOG=off"},
            kClientTimeout, RATEWALL_LIBRARY);
        const std::string got = driver::slurp(out);
        unlink(out.c_str());
        d.seconds = run.seconds;
        d.cpu = run.cpu_seconds;
        d.transfer = server.transfer_seconds(driver::fmt("file-%zu.bin", i));
        d.bytes = got.size();
        d.ok = run.status == 0 && got == body;
      });
    }
    for (size_t i = 0; i < uploads.size(); ++i) {
      threads.emplace_back([&, i] {
        Upload &u = uploads[i];
        http::Sink sink;
        driver::Run run = driver::run(
            uploader_named(u.client)->argv(sink.port(), upload_path),
            {"KARVEL_PACE=stream", "KARVEL_BPS=" + std::to_string(u.budget), "KARVEL_LOG=off"},
            kClientTimeout, RATEWALL_LIBRARY);
        sink.wait(5);
        u.rate = sink.rate();
        u.cpu = run.cpu_seconds;
        u.seconds = run.seconds;
        u.ok = run.status == 0 && sink.digest_input() == upload_body;
      });
    }
    threads.emplace_back([&] {
      // Eight Python threads of one process share its budget, each fetching
      // its own copy of the body's first 128 KiB.
      driver::Run run = driver::run(
          {"/usr/bin/python3", "-c",
           "import sys, threading, time, urllib.request\n"
           "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
           "begin = time.monotonic(); done = []\n"
           "def get(i):\n"
           "    r = opener.open(sys.argv[1] + str(i), None)\n"
           "    n = 0\n"
           "    while n < 131072:\n"
           "        b = r.read(min(65536, 131072 - n))\n"
           "        if not b: break\n"
           "        n += len(b)\n"
           "    done.append((time.monotonic() - begin, n))\n"
           "ts = [threading.Thread(target=get, args=(i,)) for i in range(8)]\n"
           "[t.start() for t in ts]; [t.join() for t in ts]\n"
           "print('first_done=%.3f last_done=%.3f bytes=%d' % (min(d[0] for d in done),\n"
           "      max(d[0] for d in done), sum(d[1] for d in done)))\n",
           server.url("threads-")},
          {"KARVEL_PACE=stream", "KARVEL_SCOPE=process",
           "KARVEL_BPS=" + std::to_string(kFairBudget), "KARVEL_LOG=off"},
          kClientTimeout, RATEWALL_LIBRARY);
      g_python_threads.ran = true;
      g_python_threads.ok = run.status == 0 && run.values["bytes"] == std::to_string(8 * 131072);
      g_python_threads.first = atof(run.values["first_done"].c_str());
      g_python_threads.last = atof(run.values["last_done"].c_str());
      g_python_threads.cpu = run.cpu_seconds;
      g_python_threads.seconds = run.seconds;
    });
    for (size_t i = 0; i < counts.size(); ++i) {
      threads.emplace_back([&, i] {
        Counted &c = counts[i];
        const std::string out =
            driver::fmt("/tmp/ratewall-bench-count-%d-%zu", static_cast<int>(getpid()), i);
        const std::string table = out + ".strace";
        std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-c", "-o", table};
        for (const std::string &a :
             client_named(c.client)->argv(server.url(driver::fmt("count-%zu.bin", i)), out))
          argv.push_back(a);
        // strace runs the client with the library preloaded (it is not traced itself).
        driver::Run run = driver::run(
            argv,
            {"KARVEL_PACE=stream", "KARVEL_BPS=" + std::to_string(kCpuBudget), "KARVEL_LOG=off"},
            kClientTimeout, RATEWALL_LIBRARY);
        const std::string text = driver::slurp(table);
        unlink(out.c_str());
        unlink(table.c_str());
        c.seconds = run.seconds;
        if (run.status == 0) {
          c.reads = strace_calls(text, {"read", "recvfrom", "recvmsg", "readv"});
          c.waits = strace_calls(text, {"poll", "ppoll", "select", "pselect6", "epoll_wait",
                                        "epoll_pwait", "epoll_pwait2"});
        }
      });
    }
    for (std::thread &t : threads) t.join();
    state.SetIterationTime(driver::monotonic_seconds() - begin);
    g_downloads = runs;
    g_uploads = uploads;
    g_counts = counts;
  }
  unlink(upload_path.c_str());
}

Fairness g_fair;

void BM_SharedBudget_8Threads(benchmark::State &state) {
  for (auto _ : state) {
    driver::Run run =
        driver::run({PACE_CLIENT, "fair", std::to_string(kFairThreads), std::to_string(kFairEach)},
                    {"KARVEL_PACE=stream", "KARVEL_SCOPE=process",
                     "KARVEL_BPS=" + std::to_string(kFairBudget), "KARVEL_LOG=off"},
                    kClientTimeout, RATEWALL_LIBRARY);
    g_fair.ran = true;
    g_fair.ok = run.status == 0 && run.values["intact"] == "1";
    g_fair.first = atof(run.values["first_done"].c_str());
    g_fair.last = atof(run.values["last_done"].c_str());
    state.SetIterationTime(run.seconds);
  }
}

BENCHMARK(BM_SharedBudget_8Threads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
  printf(
      "\naccuracy = bytes received / (KARVEL_BPS * elapsed), 1 MiB per client, trace off;\n"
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
          snprintf(cell[p], sizeof cell[p], "%.4g (%.3f) / %.4g (%.2f)", accuracy(*d, d->transfer),
                   d->transfer, accuracy(*d, d->seconds), d->seconds);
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

void report_cpu() {
  if (g_downloads.empty()) return;
  printf(
      "\nCPU of a 1 MiB download at %u in the stream pace: (user + system) / wall time of the\n"
      "client; kernel calls from a second run under strace -c (target: at most %.0f%% of a core)\n",
      kCpuBudget, kCpuShare * 100);
  printf("%-18s %8s %8s %7s %10s %10s\n", "client", "cpu (s)", "wall (s)", "share", "reads",
         "waits");
  std::vector<const char *> names(std::begin(kCpuClients), std::end(kCpuClients));
  names.insert(names.end(), std::begin(kCpuShown), std::end(kCpuShown));
  for (const char *name : names) {
    const bool target = is_cpu_client(name);
    const Download *d = find(name, "stream", kCpuBudget);
    const Download *b = find(name, "buffer", kCpuBudget);
    long reads = -1, waits = -1;
    for (const Counted &c : g_counts)
      if (c.client == name) {
        reads = c.reads;
        waits = c.waits;
      }
    if (!d || !d->ok || d->seconds <= 0) {
      printf("%-18s failed\n", name);
      if (!target) continue;
      printf("MISSED: the download of %s failed\n", name);
      g_missed = true;
      continue;
    }
    const double share = d->cpu / d->seconds;
    printf("%-18s %8.3f %8.2f %6.2f%% %10ld %10ld   (buffer pace: %.2f%%)%s\n", name, d->cpu,
           d->seconds, share * 100, reads, waits,
           b && b->seconds > 0 ? 100 * b->cpu / b->seconds : 0.0, target ? "" : " no target");
    if (target && share > kCpuShare) {
      printf("MISSED: %s used %.2f%% of a core, above %.0f%%\n", name, share * 100,
             kCpuShare * 100);
      g_missed = true;
    }
  }
}

void report_uploads() {
  if (g_uploads.empty()) return;
  printf(
      "\nupload accuracy = body bytes after the first read / (KARVEL_BPS * first to last read)\n"
      "at the sink, 1 MiB per client, stream pace, trace off (target: within 2%%)\n");
  printf("%-24s %6s %10s %8s\n", "client", "budget", "accuracy", "cpu");
  for (const Upload &u : g_uploads) {
    const double figure = u.rate / u.budget;
    if (!u.ok) {
      printf("%-24s %6u %10s\n", u.client.c_str(), u.budget, "failed");
      printf("MISSED: the upload of %s at %u failed\n", u.client.c_str(), u.budget);
      g_missed = true;
      continue;
    }
    const double share = u.seconds > 0 ? u.cpu / u.seconds : 0;
    printf("%-24s %6u %10.4f %7.2f%%\n", u.client.c_str(), u.budget, figure, share * 100);
    // node's writes queued while one is pending once went out two bytes at a time.
    if (u.client == "node_socket_write_pieces" && u.budget == kCpuBudget && share > kCpuShare) {
      printf("MISSED: the upload of %s used %.2f%% of a core, above %.0f%%\n", u.client.c_str(),
             share * 100, kCpuShare * 100);
      g_missed = true;
    }
    if (figure < 1 - kAccuracyTolerance || figure > 1 + kAccuracyTolerance) {
      printf("MISSED: the upload of %s at %u is not within 2 percent\n", u.client.c_str(),
             u.budget);
      g_missed = true;
    }
  }
}

void report_shared(const char *what, const Fairness &f, size_t bytes) {
  if (!f.ran) return;
  if (!f.ok || f.last <= 0) {
    printf("MISSED: the shared-budget run of %s failed\n", what);
    g_missed = true;
    return;
  }
  const double total = static_cast<double>(bytes) / (kFairBudget * f.last);
  const double spread = f.first / f.last;
  printf("%-28s first done %.3f s, last done %.3f s: total accuracy %.4f, spread %.4f", what,
         f.first, f.last, total, spread);
  if (f.seconds > 0) printf(", cpu %.2f%% of a core", 100 * f.cpu / f.seconds);
  printf("\n");
  if (total < 1 - kAccuracyTolerance || total > 1 + kAccuracyTolerance) {
    printf("MISSED: total accuracy of %s %.4f is not within 2 percent\n", what, total);
    g_missed = true;
  }
  if (spread < 0.90) {
    printf("MISSED: the first transfer of %s ended at %.1f%% of the last's time\n", what,
           spread * 100);
    g_missed = true;
  }
}

void report_fairness() {
  if (!g_fair.ran && !g_python_threads.ran) return;
  printf(
      "\n%d threads sharing KARVEL_SCOPE=process at %u: total accuracy = all bytes /\n"
      "(budget * last finish), spread = first finish / last finish (targets: within 2%%\n"
      "and at least 0.90); the pace client's reads 64 KiB each in blocking reads of 16 KiB,\n"
      "Python's urllib threads 128 KiB each (times from the threads' start)\n",
      kFairThreads, kFairBudget);
  report_shared("pace client, 8 threads", g_fair, static_cast<size_t>(kFairThreads) * kFairEach);
  report_shared("Python urllib, 8 threads", g_python_threads, 8 * 131072);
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
      printf(
          "\nper call, medians of 3: libc %.1f ns, library with KARVEL_LOG=off %.1f ns: "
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
    report_cpu();
    report_uploads();
    report_fairness();
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return g_missed ? 1 : 0;
}
