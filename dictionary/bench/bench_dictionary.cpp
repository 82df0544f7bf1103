// Speed of libhalvinedd against GLib's GHashTable (g_str_hash, g_str_equal)
// and std::unordered_map<std::string, void*> on the same numbered keys
// ("key-0000000" upwards, added in order, looked up in shuffled order, the
// looked-up texts laid out in the order they are looked up) from
// 1,000 to 1,000,000 keys: lookups of present and absent keys and adds with
// copied keys; lookups from 1, 2, 4 and 8 threads on one dictionary; and the
// ten hash functions on 32-character keys. The dictionary is created with a
// capacity equal to the key count. After the runs the medians are compared
// with the goals: every goal figure is printed with its target, a missed one
// prints MISSED and the program exits with 1.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "halvinedd.h"

namespace {

constexpr uint32_t kSeed = 20120228;
const int kKeyCounts[] = {1000, 3000, 10000, 30000, 100000, 300000, 1000000};
constexpr int kThreadKeyCount = 100000;
const int kThreadCounts[] = {1, 2, 4, 8};

// Time of the dictionary divided by the time of GHashTable, at most.
struct Goal {
  int keys;
  double hit, miss, add;
};
const Goal kGoals[] = {{10000, 0.9, 0.9, 1.0}, {100000, 1.0, 0.8, 1.2}, {1000000, 0.7, 2.0, 1.5}};

int object_stored;

// ---- The containers of one key count, built once and shared by its lookups --

// The keys in the shuffled order of a lookup run, their texts copied one
// after the other into arena in that order, as texts arriving at a program
// would be: a lookup then pays for the container's memory, not for fetching
// the text it was given from a random place.
std::vector<const char *> shuffled_texts(const std::vector<std::string> &keys, std::vector<char> &arena) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(kSeed + 1);
  std::shuffle(order.begin(), order.end(), rng);
  size_t bytes = 0;
  for (const std::string &k : keys) bytes += k.size() + 1;
  arena.assign(bytes, '\0');
  std::vector<const char *> texts;
  size_t at = 0;
  for (size_t i : order) {
    keys[i].copy(&arena[at], keys[i].size());
    texts.push_back(&arena[at]);
    at += keys[i].size() + 1;
  }
  return texts;
}

struct Containers {
  explicit Containers(int count) : sets(ddbench::make_key_sets(static_cast<size_t>(count))) {
    dd = dd_new_dictionary_with_capacity(static_cast<uint32_t>(count));
    for (const std::string &k : sets.present) dd_add_object_for_key(dd, k.c_str(), &object_stored);
    glib = g_hash_table_new(g_str_hash, g_str_equal);
    for (const std::string &k : sets.present)
      g_hash_table_insert(glib, const_cast<char *>(k.c_str()), &object_stored);
    umap.reserve(sets.present.size());
    for (const std::string &k : sets.present) umap.emplace(k, &object_stored);
    for (bool present : {true, false}) {
      probe_texts[present] = shuffled_texts(present ? sets.present : sets.absent, arenas[present]);
      for (const char *t : probe_texts[present]) probe_strings[present].emplace_back(t);
    }
  }
  ~Containers() {
    dd_dispose_dictionary(dd);
    g_hash_table_destroy(glib);
  }
  ddbench::KeySets sets;
  dd_dictionary *dd;
  GHashTable *glib;
  std::unordered_map<std::string, void *> umap;
  std::vector<char> arenas[2];
  std::vector<const char *> probe_texts[2];
  std::vector<std::string> probe_strings[2];
};

// Keeps the containers of the key count asked for last; the benchmarks of
// one count run one after the other.
Containers &containers_for(int count) {
  static std::unique_ptr<Containers> current;
  static int current_count = 0;
  if (current_count != count) {
    current.reset();
    current = std::make_unique<Containers>(count);
    current_count = count;
  }
  return *current;
}

// ---- Lookups ------------------------------------------------------------------

void lookup_dd(benchmark::State &state, int count, bool present) {
  Containers &c = containers_for(count);
  const std::vector<const char *> &probe = c.probe_texts[present];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dd_object_for_key(c.dd, probe[i], false));
    if (++i == probe.size()) i = 0;
  }
}

void lookup_glib(benchmark::State &state, int count, bool present) {
  Containers &c = containers_for(count);
  const std::vector<const char *> &probe = c.probe_texts[present];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_hash_table_lookup(c.glib, probe[i]));
    if (++i == probe.size()) i = 0;
  }
}

void lookup_umap(benchmark::State &state, int count, bool present) {
  Containers &c = containers_for(count);
  const std::vector<std::string> &probe = c.probe_strings[present];
  size_t i = 0;
  for (auto _ : state) {
    auto it = c.umap.find(probe[i]);
    benchmark::DoNotOptimize(it == c.umap.end() ? nullptr : it->second);
    if (++i == probe.size()) i = 0;
  }
}

// ---- Adds (keys copied into the container), creation to disposal -------------
// One iteration fills a new container with every key, in order; the time per
// key is the iteration's time divided by the key count.

void add_dd(benchmark::State &state, int count) {
  const std::vector<std::string> &keys = containers_for(count).sets.present;
  for (auto _ : state) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(static_cast<uint32_t>(count));
    for (const std::string &k : keys) dd_add_object_for_key(d, k.c_str(), &object_stored);
    dd_dispose_dictionary(d);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void add_glib(benchmark::State &state, int count) {
  const std::vector<std::string> &keys = containers_for(count).sets.present;
  for (auto _ : state) {
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    for (const std::string &k : keys) g_hash_table_insert(table, g_strdup(k.c_str()), &object_stored);
    g_hash_table_destroy(table);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void add_umap(benchmark::State &state, int count) {
  const std::vector<std::string> &keys = containers_for(count).sets.present;
  for (auto _ : state) {
    std::unordered_map<std::string, void *> map;
    map.reserve(static_cast<size_t>(count));
    for (const std::string &k : keys) map.emplace(k, &object_stored);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- Several threads reading one dictionary ------------------------------------

dd_dictionary *shared_dictionary = nullptr;
std::vector<const char *> shared_probe;
std::vector<char> shared_arena;

void lookup_dd_threads(benchmark::State &state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 7919 % shared_probe.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dd_object_for_key(shared_dictionary, shared_probe[i], false));
    if (++i == shared_probe.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Hash functions ---------------------------------------------------------------

void hash_32(benchmark::State &state, dd_hash_function function) {
  std::mt19937 rng(kSeed);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back(ddbench::random_key(rng, 32, 32));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(function(keys[i].c_str()));
    i = (i + 1) & 1023;
  }
}

// ---- The comparison of the medians -------------------------------------------------

std::string name(const char *what, const char *container, const char *kind, int count) {
  std::string n = std::string(what) + "/" + container + "/";
  if (kind != nullptr) n += std::string(kind) + "/";
  return n + std::to_string(count);
}

class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.aggregate_name != "median") continue;
      const std::string n = run.run_name.str();
      medians_[n] = run.GetAdjustedRealTime();
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[n] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMedians, ns per operation (add: per key, from creation to disposal)\n");
    std::printf("%-8s %-6s %10s %10s %10s %8s %8s\n", "keys", "op", "dd", "GHashTable", "unordered", "dd/GHT",
                "dd/umap");
    for (int count : kKeyCounts) {
      for (const char *kind : {"hit", "miss", "add"}) {
        const double dd = Figure(kind, "dd", count), glib = Figure(kind, "glib", count),
                     umap = Figure(kind, "umap", count);
        if (dd <= 0 || glib <= 0) continue;
        std::printf("%-8d %-6s %10.1f %10.1f %10.1f %8.2f %8.2f\n", count, kind, dd, glib, umap, dd / glib,
                    umap > 0 ? dd / umap : 0.0);
      }
    }

    std::printf("\nGoals: dictionary time / GHashTable time (g_str_hash), at most the target\n");
    for (const Goal &g : kGoals) {
      const std::pair<const char *, double> targets[] = {{"hit", g.hit}, {"miss", g.miss}, {"add", g.add}};
      for (const auto &[kind, target] : targets) {
        const double dd = Figure(kind, "dd", g.keys), glib = Figure(kind, "glib", g.keys);
        if (dd <= 0 || glib <= 0) {
          std::printf("%-4s %7d keys: not measured in this run (target <= %.2f)\n", kind, g.keys, target);
          continue;
        }
        const double ratio = dd / glib;
        const bool met = ratio <= target;
        missed_ += !met;
        std::printf("%-4s %7d keys: dd %7.1f ns  GHashTable %7.1f ns  ratio %.2f  target <= %.2f  %s\n", kind,
                    g.keys, dd, glib, ratio, target, met ? "met" : "MISSED");
      }
    }

    std::printf("\nLookups of present keys in one dictionary of %d keys, from several threads at once\n",
                kThreadKeyCount);
    for (int threads : kThreadCounts) {
      const std::string n = "threads/dd/hit/" + std::to_string(kThreadKeyCount) +
                            "/real_time/threads:" + std::to_string(threads);
      auto it = rates_.find(n);
      if (it == rates_.end()) continue;
      std::printf("  %d thread%s: %6.1f million lookups per second in all, %6.1f ns per lookup per thread\n",
                  threads, threads == 1 ? " " : "s", it->second / 1e6, 1e9 * threads / it->second);
    }

    std::printf("\nHash functions on 32-character keys, ns per call\n");
    for (const ddbench::NamedHash &h : ddbench::kHashes) {
      auto it = medians_.find(std::string("hash/") + h.name);
      if (it != medians_.end()) std::printf("  %-14s %5.1f\n", h.name, it->second);
    }
    if (missed_ > 0) std::printf("\n%d goal figure%s MISSED\n", missed_, missed_ == 1 ? "" : "s");
  }

  int missed() const { return missed_; }

 private:
  // ns per operation of one container, 0 when it was not measured.
  double Figure(const std::string &kind, const char *container, int count) {
    if (kind == "add") {
      auto it = medians_.find(name("add", container, nullptr, count));
      return it == medians_.end() ? 0 : it->second / count;
    }
    auto it = medians_.find(name("lookup", container, kind.c_str(), count));
    return it == medians_.end() ? 0 : it->second;
  }

  std::map<std::string, double> medians_;
  std::map<std::string, double> rates_;
  int missed_ = 0;
};

void register_all() {
  for (int count : kKeyCounts) {
    for (const char *kind : {"hit", "miss"}) {
      const bool present = std::string(kind) == "hit";
      benchmark::RegisterBenchmark(name("lookup", "dd", kind, count).c_str(), lookup_dd, count, present);
      benchmark::RegisterBenchmark(name("lookup", "glib", kind, count).c_str(), lookup_glib, count, present);
      benchmark::RegisterBenchmark(name("lookup", "umap", kind, count).c_str(), lookup_umap, count, present);
    }
    benchmark::RegisterBenchmark(name("add", "dd", nullptr, count).c_str(), add_dd, count);
    benchmark::RegisterBenchmark(name("add", "glib", nullptr, count).c_str(), add_glib, count);
    benchmark::RegisterBenchmark(name("add", "umap", nullptr, count).c_str(), add_umap, count);
  }
  auto *threaded =
      benchmark::RegisterBenchmark(name("threads", "dd", "hit", kThreadKeyCount).c_str(), lookup_dd_threads);
  for (int threads : kThreadCounts) threaded->Threads(threads);
  threaded->UseRealTime();
  for (const ddbench::NamedHash &h : ddbench::kHashes)
    benchmark::RegisterBenchmark((std::string("hash/") + h.name).c_str(), hash_32, h.function);
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const ddbench::KeySets threaded_keys = ddbench::make_key_sets(kThreadKeyCount);
  shared_dictionary = dd_new_dictionary_with_capacity(kThreadKeyCount);
  for (const std::string &k : threaded_keys.present)
    dd_add_object_for_key(shared_dictionary, k.c_str(), &object_stored);
  shared_probe = shuffled_texts(threaded_keys.present, shared_arena);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  dd_dispose_dictionary(shared_dictionary);
  return reporter.missed() > 0 ? 1 : 0;
}
