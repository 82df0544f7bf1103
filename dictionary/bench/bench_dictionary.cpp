// Speed and memory of libhalvinedd against GLib's GHashTable (g_str_hash,
// g_str_equal, owning g_strdup copies of its keys, freed with g_free), with
// the goals they are held to. Input: random keys of 8 to 24 characters from a
// seeded generator (the goals are judged on them) and numbered keys
// ("key-0000000" upwards) beside them. Measured: lookups of present keys in
// the order they were added and shuffled, and of absent keys, from 1,000 to
// 1,000,000 keys; adds (creation to the last add, disposal timed apart) at
// 10,000 to 1,000,000 keys; a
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
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_common.h"
#include "bench_fixture.h"
#include "bench_goals.h"
#include "bench_machine.h"
#include "dd_reader_table.h"
#include "halvinedd.h"

namespace {

using namespace ddbench;

constexpr int kRounds = 5;
constexpr double kMinSeconds = 0.1;  // per run of a lookup or hash benchmark
constexpr double kThreadMinSeconds = 0.3;
constexpr int kManyRounds = 3;  // of the runs of more threads than CPUs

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

// One iteration creates a container and adds every key, in the order of the
// key set; its time (thread CPU) runs from creation to the last add. The
// disposal that follows is timed apart: dispose_ns is per key, keys counts
// the keys added per iteration. Before the clock starts malloc gives every
// free page back to the system, so that each fill gets its memory as a host
// building its container does, and no container's fill reuses pages that
// malloc happened to keep from the round before (it keeps small blocks, such
// as GHashTable's key copies, and gives large ones back).
void bench_add(benchmark::State &state, Keys keys, int count, Table table) {
  const std::vector<std::string> &present = fixture_for(keys, count).sets.present;
  size_t added = 0;
  bool complete = true;
  double dispose_seconds = 0;
  for (auto _ : state) {
    malloc_trim(0);  // before the clock: the same start for every container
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

// Removals: a container of count keys is filled before the runs; each
// iteration removes the next kRemovesPerRun keys of a shuffled order, timed
// in thread CPU time, then adds them back untimed (at the ends of their
// chains and of the insertion order). keys counts the removals per
// iteration.
void bench_remove(benchmark::State &state, Keys keys, int count, Table table) {
  static std::map<std::pair<int, int>, std::vector<std::string>> key_sets;
  std::vector<std::string> &present = key_sets[{keys, count}];
  if (present.empty())
    present = keys == kOneBucket
                  ? make_one_bucket_keys(static_cast<size_t>(count), kOneBucketModulus, 0, seed)
                  : make_random_key_sets(static_cast<size_t>(count), seed).present;
  std::vector<const char *> order;
  for (const std::string &k : present) order.push_back(k.c_str());
  std::mt19937 rng(seed + 3);
  std::shuffle(order.begin(), order.end(), rng);
  GHashTable *g = nullptr;
  dd_dictionary *d = nullptr;
  if (table == kGlib) {
    g = new_glib();
    fill_glib(g, present);
  } else {
    d = new_table(table, count);
    for (const std::string &k : present) dd_add_object_for_key(d, k.c_str(), &object_stored);
  }
  size_t next = 0, removed = 0;
  bool all_found = true;
  for (auto _ : state) {
    const size_t first = next;
    const double start = thread_cpu_seconds();
    if (table == kGlib) {
      for (int i = 0; i < kRemovesPerRun; ++i)
        all_found &= g_hash_table_remove(g, order[(first + i) % order.size()]) != 0;
    } else {
      for (int i = 0; i < kRemovesPerRun; ++i)
        all_found &= dd_remove_object_for_key(d, order[(first + i) % order.size()]) == DD_STATUS_OK;
    }
    state.SetIterationTime(thread_cpu_seconds() - start);
    for (int i = 0; i < kRemovesPerRun; ++i) {
      const char *k = order[(first + i) % order.size()];
      if (table == kGlib)
        g_hash_table_insert(g, g_strdup(k), &object_stored);
      else
        dd_add_object_for_key(d, k, &object_stored);
    }
    next = (first + kRemovesPerRun) % order.size();
    removed += kRemovesPerRun;
  }
  if (!all_found) state.SkipWithError("a removal did not find its key");
  if (g != nullptr) g_hash_table_destroy(g);
  if (d != nullptr) dd_dispose_dictionary(d);
  state.counters["keys"] = static_cast<double>(removed) / static_cast<double>(state.iterations());
}

// A container of kShrinkCount random keys, then all but every
// kShrinkKeepEvery-th key of a shuffled order removed; records the heap
// bytes still held above the start as a fraction of those the fill took.
void bench_shrink(benchmark::State &state, Table table) {
  const std::vector<std::string> present =
      make_random_key_sets(static_cast<size_t>(kShrinkCount), seed).present;
  std::vector<const char *> order;
  for (const std::string &k : present) order.push_back(k.c_str());
  std::mt19937 rng(seed + 4);
  std::shuffle(order.begin(), order.end(), rng);
  double kept = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t start = heap_in_use();
    GHashTable *g = table == kGlib ? new_glib() : nullptr;
    dd_dictionary *d = table == kGlib ? nullptr : new_table(table, kShrinkCount);
    if (g != nullptr)
      fill_glib(g, present);
    else
      fill(d, present);
    const size_t filled = heap_in_use();
    for (size_t i = 0; i < order.size(); ++i) {
      if (i % kShrinkKeepEvery == 0) continue;
      if (g != nullptr)
        g_hash_table_remove(g, order[i]);
      else
        dd_remove_object_for_key(d, order[i]);
    }
    const size_t left = heap_in_use();
    kept = static_cast<double>(left - start) / static_cast<double>(filled - start);
    if (g != nullptr) g_hash_table_destroy(g);
    if (d != nullptr) dd_dispose_dictionary(d);
  }
  shrink_figures[figure_name("shrink", kRandom, table, kShrinkCount)] = kept;
  state.counters["kept"] = kept;
}

// kPhases phases of kPhaseKeys random keys, the keys of each phase all of
// one length (kPhaseLengths), added and then removed, beside one entry that
// stays from the start; records the most heap bytes held above the start,
// measured after each phase's adds.
void bench_phases(benchmark::State &state, Table table) {
  std::mt19937 rng(seed + 5);
  std::unordered_set<int32_t> hashes;
  std::vector<std::vector<std::string>> phases;
  for (size_t length : kPhaseLengths) {
    phases.emplace_back();
    while (phases.back().size() < static_cast<size_t>(kPhaseKeys)) {
      std::string key = random_key(rng, length, length);
      if (hashes.insert(dd_SDBM_hash_string(key.c_str())).second)
        phases.back().push_back(std::move(key));
    }
  }
  const std::string stays = "the entry that stays";
  size_t most = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t start = heap_in_use();
    GHashTable *g = table == kGlib ? new_glib() : nullptr;
    dd_dictionary *d = table == kGlib ? nullptr : new_table(table, kPhaseKeys);
    if (g != nullptr)
      g_hash_table_insert(g, g_strdup(stays.c_str()), &object_stored);
    else
      dd_add_object_for_key(d, stays.c_str(), &object_stored);
    for (const std::vector<std::string> &keys : phases) {
      if (g != nullptr)
        fill_glib(g, keys);
      else
        fill(d, keys);
      most = std::max(most, heap_in_use() - start);
      for (const std::string &k : keys) {
        if (g != nullptr)
          g_hash_table_remove(g, k.c_str());
        else
          dd_remove_object_for_key(d, k.c_str());
      }
    }
    if (g != nullptr) g_hash_table_destroy(g);
    if (d != nullptr) dd_dispose_dictionary(d);
  }
  // What the live entries alone take: each phase's keys (and the entry that
  // stays) in a fresh container of the same kind, the largest of these.
  size_t live = 0;
  for (const std::vector<std::string> &keys : phases) {
    malloc_trim(0);
    const size_t start = heap_in_use();
    GHashTable *g = table == kGlib ? new_glib() : nullptr;
    dd_dictionary *d = table == kGlib ? nullptr : new_table(table, kPhaseKeys);
    if (g != nullptr) {
      g_hash_table_insert(g, g_strdup(stays.c_str()), &object_stored);
      fill_glib(g, keys);
    } else {
      dd_add_object_for_key(d, stays.c_str(), &object_stored);
      fill(d, keys);
    }
    live = std::max(live, heap_in_use() - start);
    if (g != nullptr) g_hash_table_destroy(g);
    if (d != nullptr) dd_dispose_dictionary(d);
  }
  shrink_figures[figure_name("phases", kRandom, table, kPhaseKeys)] = static_cast<double>(most);
  shrink_figures[figure_name("phase-live", kRandom, table, kPhaseKeys)] = static_cast<double>(live);
  state.counters["most_bytes"] = static_cast<double>(most);
  state.counters["live_bytes"] = static_cast<double>(live);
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

// The shuffled probe texts of the thread fixture, each copied into a block of
// its own; the blocks are allocated in a random order of their own, so that
// neighbouring lookups read texts far apart, as texts kept by a host would be.
std::vector<std::unique_ptr<char[]>> scattered_blocks;
std::vector<const char *> scattered_texts;

void scatter_probe_texts() {
  const ProbeTexts &p = thread_fixture->probes[kShuffled];
  std::vector<size_t> allocation_order(p.texts.size());
  for (size_t i = 0; i < allocation_order.size(); ++i) allocation_order[i] = i;
  std::mt19937 rng(seed + 6);
  std::shuffle(allocation_order.begin(), allocation_order.end(), rng);
  scattered_blocks.resize(p.texts.size());
  scattered_texts.resize(p.texts.size());
  for (size_t i : allocation_order) {
    const size_t n = std::strlen(p.texts[i]) + 1;
    scattered_blocks[i] = std::make_unique<char[]>(n);
    std::memcpy(scattered_blocks[i].get(), p.texts[i], n);
    scattered_texts[i] = scattered_blocks[i].get();
  }
}

void bench_threads_scattered(benchmark::State &state, Table table) {
  const size_t n = scattered_texts.size();
  size_t i = static_cast<size_t>(state.thread_index()) * n / static_cast<size_t>(state.threads());
  if (table == kGlib) {
    GHashTable *g = thread_fixture->glib;
    for (auto _ : state) {
      benchmark::DoNotOptimize(g_hash_table_lookup(g, scattered_texts[i]));
      if (++i == n) i = 0;
    }
  } else {
    dd_dictionary *d = thread_fixture->tables[kSized];
    for (auto _ : state) {
      benchmark::DoNotOptimize(dd_object_for_key(d, scattered_texts[i], false));
      if (++i == n) i = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Threads that hold every reader line but seven while the runs beside one
// line-less reader go: the main thread (thread 0 of a run) holds a line
// already, so of a run's eight further threads exactly one finds no line.
// DD_BENCH_READER_LINES gives the library's line count (for a library built
// with another than this bench's header says).
constexpr size_t kHolderStackBytes = 256 * 1024;
constexpr int kLinelessRunThreads = kGoalThreads + 1;
// The holders sleep in a read of a pipe whose writing end is closed to let
// them go, so that they take no processor time from the readers measured.
std::vector<pthread_t> line_holders;
std::atomic<int> holders_ready{0};
int holders_pipe[2] = {-1, -1};
dd_dictionary *holders_dictionary = nullptr;

void *hold_reader_line(void *) {
  dd_object_for_key(holders_dictionary, "held", false);
  holders_ready.fetch_add(1);
  char byte;
  while (read(holders_pipe[0], &byte, 1) > 0) {
  }
  return nullptr;
}

void take_reader_lines(const benchmark::State &) {
  int lines = static_cast<int>(dd_readers::kReaderLines);
  if (const char *text = std::getenv("DD_BENCH_READER_LINES")) lines = std::atoi(text);
  const int holders = lines - kGoalThreads;
  if (holders_dictionary == nullptr) {
    holders_dictionary = dd_new_dictionary();
    dd_add_object_for_key(holders_dictionary, "held", &object_stored);
  }
  holders_ready = 0;
  if (pipe(holders_pipe) != 0) {
    std::fprintf(stderr, "no pipe for the threads that hold reader lines\n");
    std::exit(2);
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kHolderStackBytes);
  line_holders.assign(static_cast<size_t>(holders), pthread_t{});
  for (pthread_t &t : line_holders)
    if (pthread_create(&t, &attributes, hold_reader_line, nullptr) != 0) {
      std::fprintf(stderr, "could not start the threads that hold reader lines\n");
      std::exit(2);
    }
  pthread_attr_destroy(&attributes);
  while (holders_ready.load() != holders) usleep(1000);
}

void give_reader_lines_back(const benchmark::State &) {
  close(holders_pipe[1]);
  for (pthread_t &t : line_holders) pthread_join(t, nullptr);
  close(holders_pipe[0]);
  line_holders.clear();
}

// Samples how many of the CPUs this program may use are free, as the
// counter free_cpus.
void bench_free_cpus(benchmark::State &state) {
  int free = 0;
  for (auto _ : state) free = free_cpus(kCoreSampleSeconds);
  state.counters["free_cpus"] = free;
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
            benchmark::RegisterBenchmark(figure_name(kProbeNames[probe], keys, t, count).c_str(),
                                         bench_lookup, keys, count, probe, t)
                ->MinTime(kMinSeconds);
      for (Table t : tables)
        benchmark::RegisterBenchmark(figure_name("memory", keys, t, count).c_str(), bench_memory,
                                     keys, count, t)
            ->Iterations(1);
      if (std::find(std::begin(kAddCounts), std::end(kAddCounts), count) == std::end(kAddCounts))
        continue;
      for (int round = 0; round < kRounds; ++round)
        for (Table t : tables)
          benchmark::RegisterBenchmark(figure_name("add", keys, t, count).c_str(), bench_add, keys,
                                       count, t)
              ->MinTime(kMinSeconds)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
    }
  }
  for (int round = 0; round < kRounds; ++round)
    for (Keys keys : {kRandom, kOneBucket})
      for (int count : kRemoveCounts) {
        if (keys == kOneBucket && count != kOneBucketCount) continue;
        for (Table t : {kSized, kDefault, kGlib})
          benchmark::RegisterBenchmark(figure_name("remove", keys, t, count).c_str(), bench_remove,
                                       keys, count, t)
              ->Iterations(2)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
      }
  for (Table t : {kSized, kDefault, kGlib}) {
    benchmark::RegisterBenchmark(figure_name("shrink", kRandom, t, kShrinkCount).c_str(),
                                 bench_shrink, t)
        ->Iterations(1);
    benchmark::RegisterBenchmark(figure_name("phases", kRandom, t, kPhaseKeys).c_str(),
                                 bench_phases, t)
        ->Iterations(1);
  }
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("cores/free", bench_free_cpus)->Iterations(1)->UseRealTime();
    for (int threads : kThreadCounts)
      for (Table t : {kSized, kGlib})
        benchmark::RegisterBenchmark(figure_name("threads", kRandom, t, kThreadKeyCount).c_str(),
                                     bench_threads, t)
            ->Threads(threads)
            ->UseRealTime()
            ->MinTime(kThreadMinSeconds);
    benchmark::RegisterBenchmark(figure_name("lineless", kRandom, kSized, kThreadKeyCount).c_str(),
                                 bench_threads, kSized)
        ->Threads(kLinelessRunThreads)
        ->UseRealTime()
        ->MinTime(kThreadMinSeconds)
        ->Setup(take_reader_lines)
        ->Teardown(give_reader_lines_back);
    for (Table t : {kSized, kGlib})
      benchmark::RegisterBenchmark(figure_name("scattered", kRandom, t, kThreadKeyCount).c_str(),
                                   bench_threads_scattered, t)
          ->Threads(kGoalThreads)
          ->UseRealTime()
          ->MinTime(kThreadMinSeconds);
  }
  for (int round = 0; round < kManyRounds; ++round) {
    for (int threads : kManyThreadCounts)
      for (Table t : {kSized, kGlib})
        benchmark::RegisterBenchmark(figure_name("threads", kRandom, t, kThreadKeyCount).c_str(),
                                     bench_threads, t)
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
  if (const char *text = std::getenv("DD_BENCH_SEED"))
    seed = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::printf("Random keys: %zu to %zu characters, seed %u (DD_BENCH_SEED=%u repeats them)\n",
              ddbench::kMinKeyLength, ddbench::kMaxKeyLength, seed, seed);
  print_machine();
  thread_fixture = std::make_unique<Fixture>(kRandom, kThreadKeyCount, false);
  scatter_probe_texts();
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  thread_fixture.reset();
  return reporter.missed() > 0 ? 1 : 0;
}
