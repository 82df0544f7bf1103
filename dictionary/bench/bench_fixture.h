// The inputs of the dictionary benchmarks and the containers built on them:
// what is measured at which key counts, lookup texts laid out in the order
// they are looked up, timed fills, and one fixture per key set holding a
// sized dictionary, a dd_new_dictionary() one and a GHashTable owning copies
// of the same keys, with the heap bytes each took.
#ifndef DD_BENCH_FIXTURE_H
#define DD_BENCH_FIXTURE_H

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "halvinedd.h"

namespace ddbench {

constexpr uint32_t kDefaultSeed = 20120228;
// A fill of a dictionary stops after this long; its figure is then a bound
// (the keys not added would only have been slower) and its goal is missed.
// GHashTable fills the largest key set in well under a second, so a fill
// that meets a goal of 1.5 times that never comes near the limit.
constexpr double kFillLimitSeconds = 4.0;
// Lookup probes that are checked for the right result before any timing.
constexpr size_t kCheckedProbes = 2000;

const int kLookupCounts[] = {1000, 10000, 100000, 1000000};
const int kAddCounts[] = {10000, 100000, 1000000};
const int kDefaultTableCounts[] = {10000, 100000, 1000000};
// Adds to a dd_new_dictionary() are held to the sized goal at these counts.
const int kDefaultAddCounts[] = {10000, 100000};
constexpr int kMemoryCount = 1000000;
constexpr int kThreadKeyCount = 100000;
const int kThreadCounts[] = {1, 2, 4, 8};
// Many readers at once, shown beside the goals (no goal); and 8 readers of
// probe texts scattered in memory, each text a block of its own allocated in
// an order unrelated to the lookups'.
const int kManyThreadCounts[] = {128, 200, 300};
// Removals: kRemovesPerRun keys of a container of each count, in random order.
const int kRemoveCounts[] = {100000, 1000000};
constexpr int kOneBucketCount = 100000;
constexpr int kRemovesPerRun = 20000;
constexpr uint32_t kOneBucketModulus = 257;
// Memory given back: kShrinkCount keys added, then all but one in
// kShrinkKeepEvery removed in random order; and kPhases phases of
// kPhaseKeys keys, each phase's keys of one length, added and then removed,
// with one entry live throughout.
constexpr int kShrinkCount = 1000000;
constexpr int kShrinkKeepEvery = 100;
constexpr int kPhaseKeys = 200000;
const size_t kPhaseLengths[] = {8, 24, 12, 20, 16, 10};
constexpr int kGoalThreads = 8;
constexpr double kCoreSampleSeconds = 0.25;

inline uint32_t seed = kDefaultSeed;
inline int object_stored;

// kOneBucket: random keys whose default hash is 0 modulo 257, all in one
// bucket of a dd_new_dictionary() (only the removals use them).
enum Keys { kRandom, kNumbered, kOneBucket };
const char *const kKeysNames[] = {"random", "numbered", "one-bucket"};

// What a lookup is given: present keys in the order they were added (a
// second pass over the same input), present keys shuffled, absent keys.
enum Probe { kAddedOrder, kShuffled, kAbsent };
const char *const kProbeNames[] = {"hit-added", "hit-shuffled", "miss"};

// kSized: made with a capacity of the key count; kDefault: dd_new_dictionary().
enum Table { kSized, kDefault, kGlib };
const char *const kTableNames[] = {"dd", "dd257", "glib"};
const char *const kTableTitles[] = {"dictionary", "dd_new_dictionary", "GHashTable"};

inline std::string figure_name(const char *op, Keys keys, Table table, int count) {
  return std::string(op) + "/" + kKeysNames[keys] + "/" + kTableNames[table] + "/" +
         std::to_string(count);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes handed out by malloc, its chunk headers and rounding included, also
// the large blocks it maps directly. The library and GLib (g_malloc,
// g_strdup) both allocate through malloc, so the difference across building
// a container counts every allocation the container made.
inline size_t heap_in_use() {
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

inline ProbeTexts lay_out(const std::vector<std::string> &keys, bool shuffled,
                          uint32_t shuffle_seed) {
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

// The probes of p whose key is among the first added keys, in p's order;
// their texts stay in p's arena.
inline ProbeTexts restrict_to(const ProbeTexts &p, size_t added) {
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
inline Fill fill(dd_dictionary *d, const std::vector<std::string> &keys) {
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

inline dd_dictionary *new_table(Table table, int count) {
  return table == kSized ? dd_new_dictionary_with_capacity(static_cast<uint32_t>(count))
                         : dd_new_dictionary();
}

inline GHashTable *new_glib() {
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
}

inline void fill_glib(GHashTable *g, const std::vector<std::string> &keys) {
  for (const std::string &k : keys) g_hash_table_insert(g, g_strdup(k.c_str()), &object_stored);
}

// ---- The containers of one key set, built once for the runs that share it -----

struct MemoryFigure {
  double bytes_per_entry;
  size_t entries;
  bool complete;
};
// Heap bytes per entry, by figure_name("memory", ...), of every container built.
inline std::map<std::string, MemoryFigure> memory_figures;
// Heap kept after a large removal (fraction of the bytes the fill took), and
// the most heap held across the phases of changing key lengths (bytes), by
// figure_name("shrink"/"phases", ...).
inline std::map<std::string, double> shrink_figures;
// Keys added to the default-size dictionaries built for lookups, by figure name.
inline std::map<std::string, Fill> lookup_fills;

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
        table_probes[t][p] =
            fills[t].complete
                ? nullptr
                : std::make_unique<ProbeTexts>(restrict_to(probes[p], fills[t].added));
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
            std::fprintf(stderr, "%s of %d %s keys: wrong result for \"%s\"\n", kTableTitles[t],
                         count, kKeysNames[keys], texts.texts[i]);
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

inline bool has_default_table(Keys keys, int count) {
  return keys == kRandom &&
         std::find(std::begin(kDefaultTableCounts), std::end(kDefaultTableCounts), count) !=
             std::end(kDefaultTableCounts);
}

// Keeps the fixture asked for last; the runs of one key set come one after
// the other.
inline Fixture &fixture_for(Keys keys, int count) {
  static std::unique_ptr<Fixture> current;
  if (!current || current->keys != keys || current->count != count) {
    current.reset();
    current = std::make_unique<Fixture>(keys, count, has_default_table(keys, count));
  }
  return *current;
}

}  // namespace ddbench

#endif  // DD_BENCH_FIXTURE_H
