// Speed and memory of libhalvinedd against GLib's GHashTable (g_str_hash,
// g_str_equal, owning g_strdup copies of its keys, freed with g_free), with
// the goals they are held to. Input: random keys of 8 to 24 characters from a
// seeded generator (the goals are judged on them) and numbered keys
// ("key-0000000" upwards) beside them. Measured: lookups of present keys in
// the order they were added and shuffled, and of absent keys, from 1,000 to
// 1,000,000 keys; adds from creation to disposal at 10,000 to 1,000,000; a
// dictionary of the default 257 buckets at 100,000 and 1,000,000 keys; heap
// bytes per entry; lookups from 1, 2, 4 and 8 threads in one dictionary; and
// the ten hash functions.
//
// Every figure is the median of kRounds runs. The runs of the dictionary and
// of GHashTable alternate (each round runs every container once, in turn), so
// that a change in the machine's load between rounds touches both. A missed
// goal prints MISSED and the program exits with 1.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "halvinedd.h"

namespace {

constexpr uint32_t kDefaultSeed = 20120228;
constexpr int kRounds = 5;
constexpr double kMinSeconds = 0.1;  // per run of a lookup or hash benchmark
constexpr double kThreadMinSeconds = 0.3;
// A fill of a dictionary stops after this long; its figure is then a bound
// (the keys not added would only have been slower) and its goal is missed.
constexpr double kFillLimitSeconds = 4.0;
// Lookup probes that are checked for the right result before any timing.
constexpr size_t kCheckedProbes = 2000;

const int kLookupCounts[] = {1000, 10000, 100000, 1000000};
const int kAddCounts[] = {10000, 100000, 1000000};
const int kDefaultTableCounts[] = {100000, 1000000};
constexpr int kMemoryCount = 1000000;
constexpr int kThreadKeyCount = 100000;
const int kThreadCounts[] = {1, 2, 4, 8};
constexpr int kGoalThreads = 8;
// A CPU counts as free when it was idle this part of the sampled time.
constexpr double kFreeCpuIdle = 0.8;
constexpr double kCoreSampleSeconds = 0.25;

// Goals: dictionary time / GHashTable time at most, or rate at least.
constexpr double kAddTarget = 1.0;
constexpr double kLookupTarget = 1.0;
constexpr double kDefaultTableTarget = 1.5;
constexpr double kMemoryTarget = 1.2;
constexpr double kThreadsVsGlibTarget = 1.2;
constexpr double kThreadScalingTarget = 5.0;

uint32_t seed = kDefaultSeed;
int object_stored;

enum Keys { kRandom, kNumbered };
const char *const kKeysNames[] = {"random", "numbered"};

// What a lookup is given: present keys in the order they were added (a
// second pass over the same input), present keys shuffled, absent keys.
enum Probe { kAddedOrder, kShuffled, kAbsent };
const char *const kProbeNames[] = {"hit-added", "hit-shuffled", "miss"};
const char *const kProbeTitles[] = {"present keys in the order added", "present keys shuffled",
                                    "absent keys shuffled"};

// kSized: made with a capacity of the key count; kDefault: dd_new_dictionary().
enum Table { kSized, kDefault, kGlib };
const char *const kTableNames[] = {"dd", "dd257", "glib"};
const char *const kTableTitles[] = {"dictionary", "dd_new_dictionary", "GHashTable"};

std::string figure_name(const char *op, Keys keys, Table table, int count) {
  return std::string(op) + "/" + kKeysNames[keys] + "/" + kTableNames[table] + "/" + std::to_string(count);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes handed out by malloc, its chunk headers and rounding included, also
// the large blocks it maps directly. The library and GLib (g_malloc,
// g_strdup) both allocate through malloc, so the difference across building
// a container counts every allocation the container made.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// ---- Inputs -------------------------------------------------------------------

// Key texts in the order of a lookup run, copied one after the other into
// arena in that order, as texts arriving at a program would be: a lookup
// pays for the container's memory, not for fetching a text from a random
// place. order[i] is the index of texts[i] among the keys.
struct ProbeTexts {
  std::vector<char> arena;
  std::vector<const char *> texts;
  std::vector<size_t> order;
  size_t cursor[3] = {0, 0, 0};  // by Table: where its next run continues
};

ProbeTexts lay_out(const std::vector<std::string> &keys, bool shuffled, uint32_t shuffle_seed) {
  ProbeTexts p;
  p.order.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) p.order[i] = i;
  if (shuffled) {
    std::mt19937 rng(shuffle_seed);
    std::shuffle(p.order.begin(), p.order.end(), rng);
  }
  size_t bytes = 0;
  for (const std::string &k : keys) bytes += k.size() + 1;
  p.arena.assign(bytes, '\0');
  size_t at = 0;
  for (size_t i : p.order) {
    keys[i].copy(&p.arena[at], keys[i].size());
    p.texts.push_back(&p.arena[at]);
    at += keys[i].size() + 1;
  }
  return p;
}

// The probes of p whose key is among the first added keys, in p's order.
ProbeTexts restrict_to(const ProbeTexts &p, size_t added) {
  ProbeTexts r;
  for (size_t i = 0; i < p.texts.size(); ++i)
    if (p.order[i] < added) {
      r.texts.push_back(p.texts[i]);
      r.order.push_back(p.order[i]);
    }
  return r;
}

struct Fill {
  size_t added;
  bool complete;
};

// Adds keys in their order, stopping once kFillLimitSeconds have passed.
Fill fill(dd_dictionary *d, const std::vector<std::string> &keys) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < keys.size(); ++i) {
    const int status = dd_add_object_for_key(d, keys[i].c_str(), &object_stored);
    if (status != DD_STATUS_OK) {
      std::fprintf(stderr, "dd_add_object_for_key(\"%s\") gave %d\n", keys[i].c_str(), status);
      std::exit(2);
    }
    if ((i & 1023) == 1023 && seconds_since(start) > kFillLimitSeconds) return {i + 1, false};
  }
  return {keys.size(), true};
}

dd_dictionary *new_table(Table table, int count) {
  return table == kSized ? dd_new_dictionary_with_capacity(static_cast<uint32_t>(count)) : dd_new_dictionary();
}

GHashTable *new_glib() { return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr); }

void fill_glib(GHashTable *g, const std::vector<std::string> &keys) {
  for (const std::string &k : keys) g_hash_table_insert(g, g_strdup(k.c_str()), &object_stored);
}

// ---- The containers of one key set, built once for the runs that share it -----

struct MemoryFigure {
  double bytes_per_entry;
  size_t entries;
  bool complete;
};
// Heap bytes per entry, by figure_name("memory", ...), of every container built.
std::map<std::string, MemoryFigure> memory_figures;
// Keys added to the default-size dictionaries built for lookups, by figure name.
std::map<std::string, Fill> lookup_fills;

struct Fixture {
  Fixture(Keys key_kind, int key_count, bool with_default) : keys(key_kind), count(key_count) {
    sets = keys == kRandom ? ddbench::make_random_key_sets(static_cast<size_t>(count), seed)
                           : ddbench::make_key_sets(static_cast<size_t>(count));
    probes[kAddedOrder] = lay_out(sets.present, false, 0);
    probes[kShuffled] = lay_out(sets.present, true, seed + 1);
    probes[kAbsent] = lay_out(sets.absent, true, seed + 2);
    for (Table t : {kSized, kDefault}) {
      if (t == kDefault && !with_default) continue;
      const size_t before = heap_in_use();
      tables[t] = new_table(t, count);
      fills[t] = fill(tables[t], sets.present);
      record_memory(t, heap_in_use() - before, fills[t]);
      for (Probe p : {kAddedOrder, kShuffled}) {
        table_probes[t][p] = fills[t].complete ? nullptr : std::make_unique<ProbeTexts>(restrict_to(probes[p], fills[t].added));
      }
      if (t == kDefault) lookup_fills[figure_name("lookup", keys, t, count)] = fills[t];
    }
    const size_t before = heap_in_use();
    glib = new_glib();
    fill_glib(glib, sets.present);
    record_memory(kGlib, heap_in_use() - before, {sets.present.size(), true});
    check();
  }
  ~Fixture() {
    for (dd_dictionary *d : tables)
      if (d != nullptr) dd_dispose_dictionary(d);
    g_hash_table_destroy(glib);
  }

  ProbeTexts &probe(Table t, Probe p) {
    if (t != kGlib && p != kAbsent && table_probes[t][p]) return *table_probes[t][p];
    return probes[p];
  }

  void record_memory(Table t, size_t bytes, Fill f) {
    memory_figures[figure_name("memory", keys, t, count)] = {
        static_cast<double>(bytes) / static_cast<double>(f.added), f.added, f.complete};
  }

  // Exits unless every container finds the first probes of each kind that it
  // should find, and none of the absent ones.
  void check() {
    for (Table t : {kSized, kDefault, kGlib}) {
      if (t != kGlib && tables[t] == nullptr) continue;
      for (Probe p : {kAddedOrder, kShuffled, kAbsent}) {
        const ProbeTexts &texts = probe(t, p);
        for (size_t i = 0; i < std::min(texts.texts.size(), kCheckedProbes); ++i) {
          const void *found = t == kGlib ? g_hash_table_lookup(glib, texts.texts[i])
                                         : dd_object_for_key(tables[t], texts.texts[i], false);
          if (found != (p == kAbsent ? nullptr : &object_stored)) {
            std::fprintf(stderr, "%s of %d %s keys: wrong result for \"%s\"\n", kTableTitles[t], count,
                         kKeysNames[keys], texts.texts[i]);
            std::exit(2);
          }
        }
      }
    }
  }

  Keys keys;
  int count;
  ddbench::KeySets sets;
  ProbeTexts probes[3];
  dd_dictionary *tables[2] = {nullptr, nullptr};
  Fill fills[2] = {};
  // The present probes restricted to the keys a stopped fill added.
  std::unique_ptr<ProbeTexts> table_probes[2][2];
  GHashTable *glib = nullptr;
};

bool has_default_table(Keys keys, int count) {
  return keys == kRandom && std::find(std::begin(kDefaultTableCounts), std::end(kDefaultTableCounts), count) !=
                                std::end(kDefaultTableCounts);
}

// Keeps the fixture asked for last; the runs of one key set come one after
// the other.
Fixture &fixture_for(Keys keys, int count) {
  static std::unique_ptr<Fixture> current;
  if (!current || current->keys != keys || current->count != count) {
    current.reset();
    current = std::make_unique<Fixture>(keys, count, has_default_table(keys, count));
  }
  return *current;
}

// ---- Benchmarks -----------------------------------------------------------------

void bench_lookup(benchmark::State &state, Keys keys, int count, Probe probe, Table table) {
  Fixture &f = fixture_for(keys, count);
  ProbeTexts &p = f.probe(table, probe);
  const size_t n = p.texts.size();
  size_t i = p.cursor[table];
  if (table == kGlib) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(g_hash_table_lookup(f.glib, p.texts[i]));
      if (++i == n) i = 0;
    }
  } else {
    dd_dictionary *d = f.tables[table];
    for (auto _ : state) {
      benchmark::DoNotOptimize(dd_object_for_key(d, p.texts[i], false));
      if (++i == n) i = 0;
    }
  }
  p.cursor[table] = i;
  state.counters["keys"] =
      static_cast<double>(table == kGlib ? f.sets.present.size() : f.fills[table].added);
}

// Reports the heap bytes per entry measured when the fixture was built, so
// that they reach the JSON output beside the times.
void bench_memory(benchmark::State &state, Keys keys, int count, Table table) {
  fixture_for(keys, count);
  for (auto _ : state) {
  }
  const MemoryFigure &m = memory_figures.at(figure_name("memory", keys, table, count));
  state.counters["bytes_per_entry"] = m.bytes_per_entry;
  state.counters["keys"] = static_cast<double>(m.entries);
  state.counters["complete"] = m.complete;
}

double thread_cpu_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One iteration creates a container and adds every key, in the order of the
// key set; its time (thread CPU) runs from creation to the last add. The
// disposal that follows is timed apart: dispose_ns is per key, keys counts
// the keys added per iteration.
void bench_add(benchmark::State &state, Keys keys, int count, Table table) {
  const std::vector<std::string> &present = fixture_for(keys, count).sets.present;
  size_t added = 0;
  bool complete = true;
  double dispose_seconds = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    double filled;
    if (table == kGlib) {
      GHashTable *g = new_glib();
      fill_glib(g, present);
      filled = thread_cpu_seconds();
      g_hash_table_destroy(g);
      added += present.size();
    } else {
      dd_dictionary *d = new_table(table, count);
      const Fill f = fill(d, present);
      filled = thread_cpu_seconds();
      dd_dispose_dictionary(d);
      added += f.added;
      complete = complete && f.complete;
    }
    state.SetIterationTime(filled - start);
    dispose_seconds += thread_cpu_seconds() - filled;
  }
  state.counters["keys"] = static_cast<double>(added) / static_cast<double>(state.iterations());
  state.counters["dispose_ns"] = dispose_seconds * 1e9 / static_cast<double>(added);
  state.counters["complete"] = complete;
}

// The containers read from several threads at once, built before the runs.
std::unique_ptr<Fixture> thread_fixture;

void bench_threads(benchmark::State &state, Table table) {
  const ProbeTexts &p = thread_fixture->probes[kShuffled];
  const size_t n = p.texts.size();
  size_t i = static_cast<size_t>(state.thread_index()) * n / static_cast<size_t>(state.threads());
  if (table == kGlib) {
    GHashTable *g = thread_fixture->glib;
    for (auto _ : state) {
      benchmark::DoNotOptimize(g_hash_table_lookup(g, p.texts[i]));
      if (++i == n) i = 0;
    }
  } else {
    dd_dictionary *d = thread_fixture->tables[kSized];
    for (auto _ : state) {
      benchmark::DoNotOptimize(dd_object_for_key(d, p.texts[i], false));
      if (++i == n) i = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Idle and total jiffies of every CPU, from /proc/stat.
std::map<int, std::pair<double, double>> cpu_times() {
  std::map<int, std::pair<double, double>> times;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    int cpu;
    if (line.compare(0, 3, "cpu") != 0 || std::sscanf(line.c_str(), "cpu%d", &cpu) != 1) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    double v, idle = 0, total = 0;
    for (int i = 0; fields >> v; ++i) {
      if (i == 3 || i == 4) idle += v;  // idle, iowait
      if (i < 8) total += v;            // up to steal; guest time is inside user
    }
    times[cpu] = {idle, total};
  }
  return times;
}

// Samples how many of the allowed CPUs other work leaves free, while this
// program waits; free_cpus is the number idle at least kFreeCpuIdle of the time.
void bench_free_cpus(benchmark::State &state) {
  double free_cpus = 0;
  for (auto _ : state) {
    const auto before = cpu_times();
    struct timespec pause = {0, static_cast<long>(kCoreSampleSeconds * 1e9)};
    nanosleep(&pause, nullptr);
    const auto after = cpu_times();
    free_cpus = 0;
    for (int cpu : allowed_cpus()) {
      auto a = after.find(cpu), b = before.find(cpu);
      if (a == after.end() || b == before.end()) continue;
      const double total = a->second.second - b->second.second;
      if (total > 0 && (a->second.first - b->second.first) / total >= kFreeCpuIdle) ++free_cpus;
    }
  }
  state.counters["free_cpus"] = free_cpus;
}

void bench_hash(benchmark::State &state, dd_hash_function function) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back(ddbench::random_key(rng, 32, 32));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(function(keys[i].c_str()));
    i = (i + 1) & 1023;
  }
}

// ---- Medians, tables and goals ------------------------------------------------------

struct Stats {
  double median = 0, low = 0, high = 0;
  size_t runs = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.runs = v.size();
  s.low = v.front();
  s.high = v.back();
  const size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return s;
}

// A benchmark's name without the suffixes Google Benchmark adds, except the
// thread count.
std::string base_name(const std::string &run_name) {
  std::string out;
  std::istringstream parts(run_name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part == "real_time" || part == "manual_time" || part.rfind("iterations:", 0) == 0 || part.rfind("min_time:", 0) == 0) continue;
    out += out.empty() ? part : "/" + part;
  }
  return out;
}

class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Sample s;
      s.cpu_ns = run.GetAdjustedCPUTime() * to_ns;
      s.real_ns = run.GetAdjustedRealTime() * to_ns;
      for (const auto &[key, counter] : run.counters) s.counters[key] = counter.value;
      samples_[base_name(run.run_name.str())].push_back(s);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nEvery figure: median of the runs, (lowest-highest) over the runs; ratio: dictionary / "
                "GHashTable of the medians, (lowest-highest) of the runs paired by round.\n");
    PrintLookups();
    PrintAdds();
    PrintMemory();
    PrintThreads();
    PrintHashes();
    PrintGoals();
  }

  int missed() const { return missed_; }

 private:
  struct Sample {
    double cpu_ns;
    double real_ns;  // the thread CPU time of the adds, for an add
    std::map<std::string, double> counters;
  };

  // The per-run values of a figure: ns per lookup, ns per key added, or
  // lookups per second from several threads.
  std::vector<double> Values(const std::string &name) const {
    std::vector<double> v;
    auto it = samples_.find(name);
    if (it == samples_.end()) return v;
    for (const Sample &s : it->second) {
      if (name.rfind("add/", 0) == 0) {
        v.push_back(s.real_ns / s.counters.at("keys"));
      } else if (name.rfind("threads/", 0) == 0) {
        v.push_back(s.counters.at("items_per_second"));
      } else if (name.rfind("cores/", 0) == 0) {
        v.push_back(s.counters.at("free_cpus"));
      } else {
        v.push_back(s.cpu_ns);
      }
    }
    return v;
  }

  std::vector<double> CounterValues(const std::string &name, const char *counter) const {
    std::vector<double> v;
    auto it = samples_.find(name);
    if (it == samples_.end()) return v;
    for (const Sample &s : it->second) v.push_back(s.counters.at(counter));
    return v;
  }

  bool Complete(const std::string &name) const {
    auto it = samples_.find(name);
    if (it == samples_.end()) return false;
    for (const Sample &s : it->second) {
      auto c = s.counters.find("complete");
      if (c != s.counters.end() && c->second == 0) return false;
    }
    return true;
  }

  struct Ratio {
    double value = 0, low = 0, high = 0;
    bool measured = false;
  };

  static Ratio RatioOf(const std::vector<double> &a, const std::vector<double> &b) {
    Ratio r;
    if (a.empty() || b.empty()) return r;
    std::vector<double> pairs;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) pairs.push_back(a[i] / b[i]);
    const Stats p = stats_of(pairs);
    r.value = stats_of(a).median / stats_of(b).median;
    r.low = p.low;
    r.high = p.high;
    r.measured = true;
    return r;
  }

  static std::string Cell(const Stats &s) {
    if (s.runs == 0) return "-";
    char text[96];
    std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", s.median, s.low, s.high);
    return text;
  }

  static std::string RatioCell(const Ratio &r) {
    if (!r.measured) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", r.value, r.low, r.high);
    return text;
  }

  // A note for figures of a dictionary whose fill was stopped.
  std::string FillNote(const std::string &name) const {
    auto it = lookup_fills.find(name);
    if (it != lookup_fills.end() && !it->second.complete)
      return " [stopped after " + std::to_string(it->second.added) + " keys]";
    return "";
  }

  void PrintLookups() const {
    std::printf("\nLookups, ns per lookup (thread CPU time), no retain\n");
    std::printf("%-9s %-13s %8s %-24s %-24s %-24s %-18s %-18s\n", "keys", "lookup", "count", "dictionary",
                "dd_new_dictionary", "GHashTable", "dd/GHT", "dd257/GHT");
    for (Keys keys : {kRandom, kNumbered})
      for (Probe probe : {kAddedOrder, kShuffled, kAbsent})
        for (int count : kLookupCounts) {
          const std::string op = kProbeNames[probe];
          const auto dd = Values(figure_name(op.c_str(), keys, kSized, count));
          const auto d257 = Values(figure_name(op.c_str(), keys, kDefault, count));
          const auto glib = Values(figure_name(op.c_str(), keys, kGlib, count));
          if (dd.empty() && glib.empty()) continue;
          std::printf("%-9s %-13s %8d %-24s %-24s %-24s %-18s %-18s%s\n", kKeysNames[keys], op.c_str(), count,
                      Cell(stats_of(dd)).c_str(), Cell(stats_of(d257)).c_str(),
                      Cell(stats_of(glib)).c_str(), RatioCell(RatioOf(dd, glib)).c_str(),
                      RatioCell(RatioOf(d257, glib)).c_str(),
                      FillNote(figure_name("lookup", keys, kDefault, count)).c_str());
        }
  }

  void PrintAdds() const {
    std::printf("\nAdds, ns per key (thread CPU time) from creation to the last add, keys copied by every container;\n"
                "disposal afterwards timed apart\n");
    std::printf("%-9s %8s %-24s %-24s %-24s %-18s %-18s %-22s\n", "keys", "count", "dictionary", "dd_new_dictionary",
                "GHashTable", "dd/GHT", "dd257/GHT", "disposal: dd / GHT");
    for (Keys keys : {kRandom, kNumbered})
      for (int count : kAddCounts) {
        const std::string dd_name = figure_name("add", keys, kSized, count);
        const std::string glib_name = figure_name("add", keys, kGlib, count);
        const auto dd = Values(dd_name);
        const auto d257 = Values(figure_name("add", keys, kDefault, count));
        const auto glib = Values(glib_name);
        if (dd.empty() && glib.empty()) continue;
        const bool stopped = !d257.empty() && !Complete(figure_name("add", keys, kDefault, count));
        char disposal[48] = "-";
        if (!dd.empty() && !glib.empty())
          std::snprintf(disposal, sizeof disposal, "%.1f / %.1f", stats_of(CounterValues(dd_name, "dispose_ns")).median,
                        stats_of(CounterValues(glib_name, "dispose_ns")).median);
        std::printf("%-9s %8d %-24s %-24s %-24s %-18s %-18s %-22s%s\n", kKeysNames[keys], count,
                    Cell(stats_of(dd)).c_str(), Cell(stats_of(d257)).c_str(), Cell(stats_of(glib)).c_str(),
                    RatioCell(RatioOf(dd, glib)).c_str(), RatioCell(RatioOf(d257, glib)).c_str(), disposal,
                    stopped ? " [dd257 fills stopped after the time limit: ns over the keys added]" : "");
      }
  }

  static void PrintMemory() {
    std::printf("\nHeap bytes per entry (mallinfo2 in-use bytes across building the container: every allocation\n"
                "of the library and of GLib, malloc's headers and rounding included; GHashTable with its key copies)\n");
    std::printf("%-9s %8s %12s %18s %12s %8s %10s\n", "keys", "count", "dictionary", "dd_new_dictionary",
                "GHashTable", "dd/GHT", "dd257/GHT");
    for (Keys keys : {kRandom, kNumbered})
      for (int count : kLookupCounts) {
        auto dd = memory_figures.find(figure_name("memory", keys, kSized, count));
        auto d257 = memory_figures.find(figure_name("memory", keys, kDefault, count));
        auto glib = memory_figures.find(figure_name("memory", keys, kGlib, count));
        if (dd == memory_figures.end() || glib == memory_figures.end()) continue;
        char d257_text[16] = "-", d257_ratio[16] = "-";
        if (d257 != memory_figures.end()) {
          std::snprintf(d257_text, sizeof d257_text, "%.1f%s", d257->second.bytes_per_entry,
                        d257->second.complete ? "" : "*");
          std::snprintf(d257_ratio, sizeof d257_ratio, "%.2f",
                        d257->second.bytes_per_entry / glib->second.bytes_per_entry);
        }
        std::printf("%-9s %8d %12.1f %18s %12.1f %8.2f %10s\n", kKeysNames[keys], count, dd->second.bytes_per_entry,
                    d257_text, glib->second.bytes_per_entry, dd->second.bytes_per_entry / glib->second.bytes_per_entry,
                    d257_ratio);
      }
    std::printf("(* over the keys added before the fill was stopped)\n");
  }

  void PrintThreads() const {
    std::printf("\nLookups of present keys (shuffled, no retain) from several threads at once in one container\n"
                "of %d random keys, million lookups per second in all (wall clock)\n",
                kThreadKeyCount);
    std::printf("%-8s %-24s %-24s %-18s\n", "threads", "dictionary", "GHashTable", "dd/GHT");
    for (int threads : kThreadCounts) {
      const auto dd = Millions(Values(ThreadName(kSized, threads)));
      const auto glib = Millions(Values(ThreadName(kGlib, threads)));
      if (dd.empty()) continue;
      std::printf("%-8d %-24s %-24s %-18s\n", threads, Cell(stats_of(dd)).c_str(),
                  Cell(stats_of(glib)).c_str(), RatioCell(RatioOf(dd, glib)).c_str());
    }
    const Stats free_cpus = stats_of(Values("cores/free"));
    if (free_cpus.runs > 0)
      std::printf("CPUs free for these runs (idle >= %.0f%% of %.2f s, of %zu this program may use): "
                  "%.0f (%.0f-%.0f) over %zu samples\n",
                  kFreeCpuIdle * 100, kCoreSampleSeconds, allowed_cpus().size(), free_cpus.median, free_cpus.low,
                  free_cpus.high, free_cpus.runs);
  }

  void PrintHashes() const {
    std::printf("\nHash functions on 32-character random keys, ns per call\n");
    for (const ddbench::NamedHash &h : ddbench::kHashes) {
      const Stats s = stats_of(Values(std::string("hash/") + h.name));
      if (s.runs > 0) std::printf("  %-14s %s\n", h.name, Cell(s).c_str());
    }
  }

  static std::vector<double> Millions(std::vector<double> v) {
    for (double &x : v) x /= 1e6;
    return v;
  }

  static std::string ThreadName(Table table, int threads) {
    return figure_name("threads", kRandom, table, kThreadKeyCount) + "/threads:" + std::to_string(threads);
  }

  // Prints one goal: figure (a ratio) against target, at most or at least.
  void Goal(const std::string &what, const Ratio &r, double target, bool at_most, const std::string &note = "",
            bool force_miss = false) {
    if (!r.measured) {
      std::printf("%-56s not measured in this run (target %s %.2f)\n", what.c_str(), at_most ? "<=" : ">=", target);
      return;
    }
    const bool met = !force_miss && (at_most ? r.value <= target : r.value >= target);
    missed_ += !met;
    std::printf("%-56s %5.2f (%.2f-%.2f)  target %s %.2f  %s%s\n", what.c_str(), r.value, r.low, r.high,
                at_most ? "<=" : ">=", target, met ? "met" : "MISSED", note.c_str());
  }

  void PrintGoals() {
    std::printf("\nGoals (random keys; ratio of the medians, (lowest-highest) of the rounds)\n");
    for (int count : kAddCounts) {
      Goal("adds, dictionary / GHashTable, " + std::to_string(count),
           RatioOf(Values(figure_name("add", kRandom, kSized, count)), Values(figure_name("add", kRandom, kGlib, count))),
           kAddTarget, true);
    }
    for (Probe probe : {kAddedOrder, kShuffled, kAbsent})
      for (int count : kLookupCounts) {
        const char *op = kProbeNames[probe];
        Goal(std::string("lookups ") + op + ", dictionary / GHashTable, " + std::to_string(count),
             RatioOf(Values(figure_name(op, kRandom, kSized, count)), Values(figure_name(op, kRandom, kGlib, count))),
             kLookupTarget, true);
      }
    for (int count : kDefaultTableCounts) {
      const std::string add = figure_name("add", kRandom, kDefault, count);
      const bool add_complete = Complete(add);
      Goal("adds, dd_new_dictionary / GHashTable, " + std::to_string(count),
           RatioOf(Values(add), Values(figure_name("add", kRandom, kGlib, count))), kDefaultTableTarget, true,
           add_complete ? "" : " (a bound: fills stopped after the time limit)", !add_complete);
      const std::string note = FillNote(figure_name("lookup", kRandom, kDefault, count));
      for (Probe probe : {kAddedOrder, kShuffled, kAbsent}) {
        const char *op = kProbeNames[probe];
        Goal(std::string("lookups ") + op + ", dd_new_dictionary / GHT, " + std::to_string(count),
             RatioOf(Values(figure_name(op, kRandom, kDefault, count)), Values(figure_name(op, kRandom, kGlib, count))),
             kDefaultTableTarget, true, note.empty() ? "" : " (a bound:" + note + ")", !note.empty());
      }
    }
    for (Table t : {kSized, kDefault}) {
      auto dd = memory_figures.find(figure_name("memory", kRandom, t, kMemoryCount));
      auto glib = memory_figures.find(figure_name("memory", kRandom, kGlib, kMemoryCount));
      Ratio r;
      if (dd != memory_figures.end() && glib != memory_figures.end()) {
        r.value = r.low = r.high = dd->second.bytes_per_entry / glib->second.bytes_per_entry;
        r.measured = true;
      }
      const bool complete = r.measured && dd->second.complete;
      Goal(std::string("bytes per entry, ") + (t == kSized ? "dictionary" : "dd_new_dictionary") +
               " / GHashTable, " + std::to_string(kMemoryCount),
           r, kMemoryTarget, true, r.measured && !complete ? " (fill stopped after the time limit)" : "",
           r.measured && !complete);
    }
    const auto dd8 = Values(ThreadName(kSized, kGoalThreads));
    const Stats free_cpus = stats_of(Values("cores/free"));
    // With fewer free CPUs than threads the threads take turns, and a shared
    // write costs less than when they really run at once.
    Goal("lookups from 8 threads, dictionary / GHashTable", RatioOf(dd8, Values(ThreadName(kGlib, kGoalThreads))),
         kThreadsVsGlibTarget, false,
         free_cpus.runs > 0 && free_cpus.median < kGoalThreads
             ? " (only " + std::to_string(static_cast<int>(free_cpus.median)) +
                   " CPUs free: the threads took turns, which hides contention)"
             : "");
    const Ratio scaling = RatioOf(dd8, Values(ThreadName(kSized, 1)));
    if (scaling.measured && free_cpus.median < kGoalThreads) {
      std::printf("%-56s %5.2f (%.2f-%.2f)  target >= %.2f  not judged: %.0f CPUs free, %d needed\n",
                  "lookups from 8 threads / from 1 thread", scaling.value, scaling.low, scaling.high,
                  kThreadScalingTarget, free_cpus.median, kGoalThreads);
    } else {
      Goal("lookups from 8 threads / from 1 thread", scaling, kThreadScalingTarget, false,
           scaling.measured ? " (" + std::to_string(static_cast<int>(free_cpus.median)) + " CPUs free)" : "");
    }
    if (missed_ > 0) std::printf("\n%d goal%s MISSED\n", missed_, missed_ == 1 ? "" : "s");
  }

  std::map<std::string, std::vector<Sample>> samples_;
  int missed_ = 0;
};

// Prints the processor, the CPUs this program may use and the load average,
// so that every figure can be told where it was taken.
void print_machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown";
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  std::printf("Machine: %s, %ld CPUs online, %zu of them for this program, load average %.1f at the start\n",
              model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), allowed_cpus().size(), load);
}

// ---- Registration: every round runs each container in turn ---------------------------

void register_all() {
  for (int count : kLookupCounts) {
    for (Keys keys : {kRandom, kNumbered}) {
      std::vector<Table> tables = {kSized};
      if (has_default_table(keys, count)) tables.push_back(kDefault);
      tables.push_back(kGlib);
      for (int round = 0; round < kRounds; ++round)
        for (Probe probe : {kAddedOrder, kShuffled, kAbsent})
          for (Table t : tables)
            benchmark::RegisterBenchmark(figure_name(kProbeNames[probe], keys, t, count).c_str(), bench_lookup, keys,
                                         count, probe, t)
                ->MinTime(kMinSeconds);
      for (Table t : tables)
        benchmark::RegisterBenchmark(figure_name("memory", keys, t, count).c_str(), bench_memory, keys, count, t)
            ->Iterations(1);
      if (std::find(std::begin(kAddCounts), std::end(kAddCounts), count) == std::end(kAddCounts)) continue;
      for (int round = 0; round < kRounds; ++round)
        for (Table t : tables)
          benchmark::RegisterBenchmark(figure_name("add", keys, t, count).c_str(), bench_add, keys, count, t)
              ->MinTime(kMinSeconds)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("cores/free", bench_free_cpus)->Iterations(1)->UseRealTime();
    for (int threads : kThreadCounts)
      for (Table t : {kSized, kGlib})
        benchmark::RegisterBenchmark(figure_name("threads", kRandom, t, kThreadKeyCount).c_str(), bench_threads, t)
            ->Threads(threads)
            ->UseRealTime()
            ->MinTime(kThreadMinSeconds);
  }
  for (int round = 0; round < kRounds; ++round)
    for (const ddbench::NamedHash &h : ddbench::kHashes)
      benchmark::RegisterBenchmark((std::string("hash/") + h.name).c_str(), bench_hash, h.function)
          ->MinTime(kMinSeconds / 2);
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *text = std::getenv("DD_BENCH_SEED")) seed = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::printf("Random keys: %zu to %zu characters, seed %u (DD_BENCH_SEED=%u repeats them)\n",
              ddbench::kMinKeyLength, ddbench::kMaxKeyLength, seed, seed);
  print_machine();
  thread_fixture = std::make_unique<Fixture>(kRandom, kThreadKeyCount, false);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  thread_fixture.reset();
  return reporter.missed() > 0 ? 1 : 0;
}
