// Speed of libhalvinedd against GLib's GHashTable (g_str_hash, g_str_equal)
// and std::unordered_map<std::string, void*>: lookups of present and absent
// keys at 10,000 and 100,000 keys, adds with copied keys, and the ten hash
// functions on 32-character keys. Every container gets the same keys; the
// dictionary is created with a capacity equal to the key count. After the
// runs, the medians are printed as ratios.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "halvinedd.h"

namespace {

constexpr uint32_t kSeed = 20120228;
constexpr int kRepetitions = 5;
const int kKeyCounts[] = {10000, 100000};

const ddbench::KeySets &keys_for(int count) {
  static std::map<int, ddbench::KeySets> cache;
  auto it = cache.find(count);
  if (it == cache.end()) it = cache.emplace(count, ddbench::make_key_sets(count, kSeed)).first;
  return it->second;
}

// The order in which a benchmark visits the keys: shuffled, so that
// consecutive lookups do not walk memory in insertion order.
std::vector<size_t> visiting_order(size_t count) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::mt19937 rng(kSeed + 1);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

std::vector<const char *> texts_in_order(const std::vector<std::string> &keys) {
  std::vector<const char *> texts;
  for (size_t i : visiting_order(keys.size())) texts.push_back(keys[i].c_str());
  return texts;
}

// ---- Lookups --------------------------------------------------------------------

void lookup_dd(benchmark::State &state, int count, bool present) {
  const ddbench::KeySets &sets = keys_for(count);
  dd_dictionary *d = dd_new_dictionary_with_capacity(static_cast<uint32_t>(count));
  static int object;
  for (const std::string &k : sets.present) dd_add_object_for_key(d, k.c_str(), &object);
  const std::vector<const char *> probe = texts_in_order(present ? sets.present : sets.absent);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dd_object_for_key(d, probe[i], false));
    if (++i == probe.size()) i = 0;
  }
  state.counters["buckets"] = dd_hashtable_size(d);
  dd_dispose_dictionary(d);
}

void lookup_glib(benchmark::State &state, int count, bool present) {
  const ddbench::KeySets &sets = keys_for(count);
  GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
  static int object;
  for (const std::string &k : sets.present)
    g_hash_table_insert(table, const_cast<char *>(k.c_str()), &object);
  const std::vector<const char *> probe = texts_in_order(present ? sets.present : sets.absent);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_hash_table_lookup(table, probe[i]));
    if (++i == probe.size()) i = 0;
  }
  g_hash_table_destroy(table);
}

void lookup_umap(benchmark::State &state, int count, bool present) {
  const ddbench::KeySets &sets = keys_for(count);
  std::unordered_map<std::string, void *> map;
  map.reserve(static_cast<size_t>(count));
  static int object;
  for (const std::string &k : sets.present) map.emplace(k, &object);
  const std::vector<std::string> &source = present ? sets.present : sets.absent;
  std::vector<std::string> probe;
  for (size_t j : visiting_order(source.size())) probe.push_back(source[j]);
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(probe[i]);
    benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    if (++i == probe.size()) i = 0;
  }
}

// ---- Adds (keys copied into the container) ------------------------------------------

void add_dd(benchmark::State &state, int count) {
  const std::vector<const char *> keys = texts_in_order(keys_for(count).present);
  static int object;
  for (auto _ : state) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(static_cast<uint32_t>(count));
    for (const char *k : keys) dd_add_object_for_key(d, k, &object);
    dd_dispose_dictionary(d);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void add_glib(benchmark::State &state, int count) {
  const std::vector<const char *> keys = texts_in_order(keys_for(count).present);
  static int object;
  for (auto _ : state) {
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    for (const char *k : keys) g_hash_table_insert(table, g_strdup(k), &object);
    g_hash_table_destroy(table);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- Hash functions ---------------------------------------------------------------------

using ddbench::kHashes;
using ddbench::NamedHash;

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

// ---- Ratios of the medians ----------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMedians of %d repetitions (ns per operation; ratio > 1 means dd is faster)\n",
                kRepetitions);
    for (int count : kKeyCounts)
      for (const char *kind : {"present", "absent"}) {
        const std::string tail = std::string(kind) + "/" + std::to_string(count);
        const double dd = medians_["lookup/dd/" + tail], glib = medians_["lookup/glib/" + tail],
                     umap = medians_["lookup/umap/" + tail];
        if (dd > 0)
          std::printf("lookup %-7s %6d keys: dd %6.1f  GHashTable %6.1f (%.2fx)  unordered_map %6.1f (%.2fx)\n",
                      kind, count, dd, glib, glib / dd, umap, umap / dd);
      }
    for (int count : kKeyCounts) {
      const double dd = medians_["add/dd/" + std::to_string(count)] / count;
      const double glib = medians_["add/glib/" + std::to_string(count)] / count;
      if (dd > 0)
        std::printf("add %6d copied keys: dd %6.1f ns per key  GHashTable %6.1f (dd takes %.2fx)\n", count,
                    dd, glib, dd / glib);
    }
    for (const NamedHash &h : kHashes)
      std::printf("hash %-14s 32 chars: %5.1f ns\n", h.name, medians_[std::string("hash/") + h.name]);
  }

 private:
  std::map<std::string, double> medians_;
};

void register_all() {
  for (int count : kKeyCounts)
    for (bool present : {true, false}) {
      const std::string tail = std::string(present ? "present/" : "absent/") + std::to_string(count);
      benchmark::RegisterBenchmark(("lookup/dd/" + tail).c_str(), lookup_dd, count, present);
      benchmark::RegisterBenchmark(("lookup/glib/" + tail).c_str(), lookup_glib, count, present);
      benchmark::RegisterBenchmark(("lookup/umap/" + tail).c_str(), lookup_umap, count, present);
    }
  for (int count : kKeyCounts) {
    benchmark::RegisterBenchmark(("add/dd/" + std::to_string(count)).c_str(), add_dd, count);
    benchmark::RegisterBenchmark(("add/glib/" + std::to_string(count)).c_str(), add_glib, count);
  }
  for (const NamedHash &h : kHashes)
    benchmark::RegisterBenchmark((std::string("hash/") + h.name).c_str(), hash_32, h.function);
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
