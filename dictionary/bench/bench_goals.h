// The goals of the dictionary benchmarks and the reporter that judges them:
// it keeps every run, prints the tables of medians with the spread over the
// runs, then each goal with its figure and target, met or MISSED.
#ifndef DD_BENCH_GOALS_H
#define DD_BENCH_GOALS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "bench_machine.h"

namespace ddbench {

// Goals: dictionary time / GHashTable time at most, or rate at least.
constexpr double kAddTarget = 1.0;
// Holds the sized dictionary to GHashTable's own time on present keys, in added and in shuffled
// order; its absent keys are printed by Figure and have no target.
constexpr double kLookupTarget = 1.0;
// Looser bound for the dd_new_dictionary table at the counts in kDefaultTableCounts, covering adds
// and all three lookup orders, absent keys included. At the counts in kDefaultAddCounts its adds
// answer to kAddTarget instead.
constexpr double kDefaultTableTarget = 1.5;
constexpr double kMemoryTarget = 1.2;
constexpr double kRemoveTarget = 1.0;
// A fraction of the heap the fill took, not a ratio to GHashTable: 0.10 means at most a tenth may
// still be held once the removals are done.
constexpr double kShrinkKeptTarget = 0.10;
// Tied to the memory goal, so changing kMemoryTarget moves this one too.
constexpr double kPhasesTarget = kMemoryTarget;
// From here on the figures are rates, where more is better, so these targets are lower bounds and
// are passed to Goal with at_most false.
constexpr double kThreadsVsGlibTarget = 1.2;
constexpr double kScatteredVsGlibTarget = 1.5;
// 8 readers with lines beside one without do at least this part of what 8
// alone do.
constexpr double kLinelessNeighbourTarget = 0.9;
// Eight threads must do at least five times the lookups of one thread. PrintGoals judges this only
// when enough CPUs were free.
constexpr double kThreadScalingTarget = 5.0;

// ---- Medians, tables and goals ------------------------------------------------------

struct Stats {
  // With runs at 0 these zeros mean "no data", not a measured zero; Cell and the printing code
  // test runs before showing them.
  double median = 0, low = 0, high = 0;
  size_t runs = 0;
};

// Takes its own copy because it sorts: RatioOf pairs two vectors by position after or before
// calling this, so the caller's run order must stay as it was.
inline Stats stats_of(std::vector<double> v) {
  Stats s;
  // front() and back() are undefined on an empty vector, so no data returns early with runs at 0.
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.runs = v.size();
  s.low = v.front();
  s.high = v.back();
  const size_t m = v.size() / 2;
  // An odd count takes the middle value, an even one the mean of the middle two: {3, 1, 2, 10}
  // sorts to 1, 2, 3, 10, m is 2, and the median is (2 + 3) / 2 = 2.5.
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return s;
}

// A benchmark's name without the suffixes Google Benchmark adds, except the
// thread count.
inline std::string base_name(const std::string &run_name) {
  // Splits at the slashes and joins again what is kept:
  // "threads/a/iterations:5/real_time/threads:8" becomes "threads/a/threads:8". The result is the
  // key of samples_, so it has to equal the names the Print methods build, or their lookups find
  // nothing.
  std::string out;
  std::istringstream parts(run_name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part == "real_time" || part == "manual_time" || part.rfind("iterations:", 0) == 0 ||
        part.rfind("min_time:", 0) == 0)
      continue;
    // The slash goes in front of a part only when something was kept before it, so dropped parts
    // leave no doubled or trailing slash.
    out += out.empty() ? part : "/" + part;
  }
  return out;
}

// Works in two stages: ReportRuns collects samples as the library hands over finished runs, and
// Finalize turns them into tables and goals once all are in. Memory, shrink and fill figures do
// not pass through samples_; they are read from memory_figures, shrink_figures and lookup_fills,
// which this class does not fill, so they must be complete before Finalize.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  // Called repeatedly during a session, so it adds to samples_ and never clears it. The base class
  // prints its usual console lines first.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // Failed runs carry no usable time, and aggregate rows (mean, median and the like) would
      // count as extra runs and distort the medians taken here.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // The multiplier is the number of units in a second, and the adjusted times are per
      // iteration in that unit. For milliseconds it is 1e3, so to_ns is 1e6 and a time of 2 ms
      // becomes 2,000,000 ns.
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Sample s;
      s.cpu_ns = run.GetAdjustedCPUTime() * to_ns;
      s.real_ns = run.GetAdjustedRealTime() * to_ns;
      for (const auto &[key, counter] : run.counters) s.counters[key] = counter.value;
      // Repetitions and rounds that share a base name pile up in one vector in order of arrival.
      // RatioOf depends on that order to pair the runs of two containers round by round.
      samples_[base_name(run.run_name.str())].push_back(s);
    }
  }

  // PrintGoals comes last so that the verdicts close the output. It also adds to missed_, so
  // running Finalize a second time would count the misses twice.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nEvery figure: median of the runs, (lowest-highest) over the runs; ratio: dictionary / "
        "GHashTable of the medians, (lowest-highest) of the runs paired by round.\n");
    PrintLookups();
    PrintAdds();
    PrintMemory();
    PrintRemovals();
    PrintShrinks();
    PrintThreads();
    PrintHashes();
    PrintGoals();
  }

  // Stays 0 until Finalize has judged the goals. Goals that were not measured do not count, so a
  // filtered session can return 0 with most goals unjudged.
  int missed() const { return missed_; }

 private:
  struct Sample {
    double cpu_ns;
    double real_ns;  // the thread CPU time of the adds, for an add
    // Keyed by counter name. Values and CounterValues read them with at(), which throws
    // std::out_of_range when a benchmark did not set the counter expected of its kind.
    std::map<std::string, double> counters;
  };

  // The per-run values of a figure: ns per lookup, ns per key added, or
  // lookups per second from several threads.
  std::vector<double> Values(const std::string &name) const {
    // The prefix of the name decides which quantity comes back, so a new kind of benchmark needs a
    // branch here unless plain CPU time per iteration suits it. An unknown name gives an empty
    // vector, which ends up as "-" in a table or "not measured" in a goal.
    std::vector<double> v;
    auto it = samples_.find(name);
    if (it == samples_.end()) return v;
    for (const Sample &s : it->second) {
      if (name.rfind("add/", 0) == 0 || name.rfind("remove/", 0) == 0) {
        // One iteration handles many keys, so its time is divided by the key count: 5,000,000 ns
        // over 100,000 keys is 50 ns per key. For a stopped fill the figure covers the keys added.
        v.push_back(s.real_ns / s.counters.at("keys"));
      } else if (name.rfind("threads/", 0) == 0 || name.rfind("scattered/", 0) == 0 ||
                 name.rfind("lineless/", 0) == 0) {
        // A rate, unlike the times of the other branches: here a ratio above 1 means that the
        // dictionary is faster.
        v.push_back(s.counters.at("items_per_second"));
      } else if (name.rfind("cores/", 0) == 0) {
        // A count of CPUs, neither time nor rate; PrintGoals compares its median with the number
        // of threads.
        v.push_back(s.counters.at("free_cpus"));
      } else {
        // Lookups and hashes fall through to here: CPU time per iteration, with no division by a
        // key count.
        v.push_back(s.cpu_ns);
      }
    }
    return v;
  }

  // Returns the counter as recorded, in run order, whatever the kind of benchmark. All samples
  // under the name must carry it, since at() throws otherwise.
  std::vector<double> CounterValues(const std::string &name, const char *counter) const {
    std::vector<double> v;
    auto it = samples_.find(name);
    if (it == samples_.end()) return v;
    for (const Sample &s : it->second) v.push_back(s.counters.at(counter));
    return v;
  }

  // One run with "complete" at 0 spoils the whole name, while a run without that counter counts as
  // complete. A name with no samples gives false, so callers must tell "not run" from "stopped"
  // themselves: PrintAdds tests for empty values first, and Goal returns on an unmeasured ratio
  // before it looks at force_miss.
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
    // Tells a missing figure from a real ratio of 0; RatioCell, Goal and Figure test it before
    // using the numbers.
    bool measured = false;
  };

  // The value is the ratio of the medians, the range comes from run-by-run ratios. For a = {10,
  // 12, 11} and b = {10, 10, 22} the value is 11 / 10 = 1.10, the pairs are 1.0, 1.2 and 0.5, and
  // the cell reads 1.10 (0.50-1.20).
  static Ratio RatioOf(const std::vector<double> &a, const std::vector<double> &b) {
    Ratio r;
    if (a.empty() || b.empty()) return r;
    std::vector<double> pairs;
    // When one side has more runs, the surplus has no partner and is left out of the range, but it
    // still counts in the medians below.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) pairs.push_back(a[i] / b[i]);
    const Stats p = stats_of(pairs);
    r.value = stats_of(a).median / stats_of(b).median;
    r.low = p.low;
    r.high = p.high;
    r.measured = true;
    return r;
  }

  static std::string Cell(const Stats &s) {
    // A dash keeps the column in place for a container that was not run.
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
    // The text starts with a space so that it can be appended straight to a row. An empty result
    // also serves PrintGoals as the sign that the fill was finished.
    auto it = lookup_fills.find(name);
    if (it != lookup_fills.end() && !it->second.complete)
      return " [stopped after " + std::to_string(it->second.added) + " keys]";
    return "";
  }

  void PrintLookups() const {
    std::printf("\nLookups, ns per lookup (thread CPU time), no retain\n");
    std::printf("%-9s %-13s %8s %-24s %-24s %-24s %-18s %-18s\n", "keys", "lookup", "count",
                "dictionary", "dd_new_dictionary", "GHashTable", "dd/GHT", "dd257/GHT");
    for (Keys keys : {kRandom, kNumbered})
      for (Probe probe : {kAddedOrder, kShuffled, kAbsent})
        for (int count : kLookupCounts) {
          const std::string op = kProbeNames[probe];
          const auto dd = Values(figure_name(op.c_str(), keys, kSized, count));
          const auto d257 = Values(figure_name(op.c_str(), keys, kDefault, count));
          const auto glib = Values(figure_name(op.c_str(), keys, kGlib, count));
          // The row depends on the sized dictionary or GHashTable having runs; figures of
          // dd_new_dictionary alone do not bring it out.
          if (dd.empty() && glib.empty()) continue;
          std::printf("%-9s %-13s %8d %-24s %-24s %-24s %-18s %-18s%s\n", kKeysNames[keys],
                      op.c_str(), count, Cell(stats_of(dd)).c_str(), Cell(stats_of(d257)).c_str(),
                      Cell(stats_of(glib)).c_str(), RatioCell(RatioOf(dd, glib)).c_str(),
                      RatioCell(RatioOf(d257, glib)).c_str(),
                      FillNote(figure_name("lookup", keys, kDefault, count)).c_str());
        }
  }

  void PrintAdds() const {
    std::printf(
        "\nAdds, ns per key (thread CPU time) from creation to the last add, keys copied by every "
        "container;\n"
        "disposal afterwards timed apart\n");
    std::printf("%-9s %8s %-24s %-24s %-24s %-18s %-18s %-22s\n", "keys", "count", "dictionary",
                "dd_new_dictionary", "GHashTable", "dd/GHT", "dd257/GHT", "disposal: dd / GHT");
    for (Keys keys : {kRandom, kNumbered})
      for (int count : kAddCounts) {
        const std::string dd_name = figure_name("add", keys, kSized, count);
        const std::string glib_name = figure_name("add", keys, kGlib, count);
        const auto dd = Values(dd_name);
        const auto d257 = Values(figure_name("add", keys, kDefault, count));
        const auto glib = Values(glib_name);
        if (dd.empty() && glib.empty()) continue;
        // The test for empty values comes first because Complete is false for a name without
        // samples, and a table that was not run must not be marked as stopped.
        const bool stopped = !d257.empty() && !Complete(figure_name("add", keys, kDefault, count));
        char disposal[48] = "-";
        // Both sides are needed for the "dd / GHT" pair; otherwise the dash set above stays.
        if (!dd.empty() && !glib.empty())
          std::snprintf(disposal, sizeof disposal, "%.1f / %.1f",
                        stats_of(CounterValues(dd_name, "dispose_ns")).median,
                        stats_of(CounterValues(glib_name, "dispose_ns")).median);
        std::printf(
            "%-9s %8d %-24s %-24s %-24s %-18s %-18s %-22s%s\n", kKeysNames[keys], count,
            Cell(stats_of(dd)).c_str(), Cell(stats_of(d257)).c_str(), Cell(stats_of(glib)).c_str(),
            RatioCell(RatioOf(dd, glib)).c_str(), RatioCell(RatioOf(d257, glib)).c_str(), disposal,
            stopped ? " [dd257 fills stopped after the time limit: ns over the keys added]" : "");
      }
  }

  // Static because it reads memory_figures and not samples_. Each figure is a single measurement,
  // so these columns show no range.
  static void PrintMemory() {
    std::printf(
        "\nHeap bytes per entry (mallinfo2 in-use bytes across building the container: every "
        "allocation\n"
        "of the library and of GLib, malloc's headers and rounding included; GHashTable with its "
        "key copies)\n");
    std::printf("%-9s %8s %12s %18s %12s %8s %10s\n", "keys", "count", "dictionary",
                "dd_new_dictionary", "GHashTable", "dd/GHT", "dd257/GHT");
    for (Keys keys : {kRandom, kNumbered})
      for (int count : kLookupCounts) {
        auto dd = memory_figures.find(figure_name("memory", keys, kSized, count));
        auto d257 = memory_figures.find(figure_name("memory", keys, kDefault, count));
        auto glib = memory_figures.find(figure_name("memory", keys, kGlib, count));
        // The ratio needs the sized dictionary and GHashTable, so the row is dropped if either is
        // missing. The default table is optional and shows dashes.
        if (dd == memory_figures.end() || glib == memory_figures.end()) continue;
        char d257_text[16] = "-", d257_ratio[16] = "-";
        if (d257 != memory_figures.end()) {
          // The star points to the footnote below: bytes are then per key really added, not per
          // key of the count in the row.
          std::snprintf(d257_text, sizeof d257_text, "%.1f%s", d257->second.bytes_per_entry,
                        d257->second.complete ? "" : "*");
          std::snprintf(d257_ratio, sizeof d257_ratio, "%.2f",
                        d257->second.bytes_per_entry / glib->second.bytes_per_entry);
        }
        std::printf("%-9s %8d %12.1f %18s %12.1f %8.2f %10s\n", kKeysNames[keys], count,
                    dd->second.bytes_per_entry, d257_text, glib->second.bytes_per_entry,
                    dd->second.bytes_per_entry / glib->second.bytes_per_entry, d257_ratio);
      }
    std::printf("(* over the keys added before the fill was stopped)\n");
  }

  void PrintRemovals() const {
    std::printf(
        "\nRemovals of %d keys in random order, ns per removal (thread CPU time); the keys are "
        "added back between runs\n",
        kRemovesPerRun);
    std::printf("%-11s %8s %-24s %-24s %-24s %-18s %-18s\n", "keys", "count", "dictionary",
                "dd_new_dictionary", "GHashTable", "dd/GHT", "dd257/GHT");
    for (Keys keys : {kRandom, kOneBucket})
      for (int count : kRemoveCounts) {
        const auto dd = Values(figure_name("remove", keys, kSized, count));
        const auto d257 = Values(figure_name("remove", keys, kDefault, count));
        const auto glib = Values(figure_name("remove", keys, kGlib, count));
        // The sized dictionary alone decides whether a row appears; the other two columns may hold
        // dashes.
        if (dd.empty()) continue;
        std::printf("%-11s %8d %-24s %-24s %-24s %-18s %-18s\n", kKeysNames[keys], count,
                    Cell(stats_of(dd)).c_str(), Cell(stats_of(d257)).c_str(),
                    Cell(stats_of(glib)).c_str(), RatioCell(RatioOf(dd, glib)).c_str(),
                    RatioCell(RatioOf(d257, glib)).c_str());
      }
  }

  static void PrintShrinks() {
    std::printf(
        "\nMemory given back (mallinfo2 in-use bytes): the part of the fill's heap still held "
        "after removing\n"
        "all but every %dth of %d random keys (shuffled); the most heap held over %zu phases of "
        "%d keys of one\n"
        "length each (added, then removed; one entry stays throughout), MiB\n",
        kShrinkKeepEvery, kShrinkCount, std::size(kPhaseLengths), kPhaseKeys);
    for (Table t : {kSized, kDefault, kGlib}) {
      auto kept = shrink_figures.find(figure_name("shrink", kRandom, t, kShrinkCount));
      auto most = shrink_figures.find(figure_name("phases", kRandom, t, kPhaseKeys));
      auto live = shrink_figures.find(figure_name("phase-live", kRandom, t, kPhaseKeys));
      if (kept == shrink_figures.end() || most == shrink_figures.end()) continue;
      // The kept figure is a fraction, shown as a percentage (0.05 prints as 5.0%), while the two
      // phase figures are bytes, shown in MiB.
      std::printf("  %-18s kept %5.1f%%   most held %7.1f MiB   one phase alone %7.1f MiB\n",
                  kTableTitles[t], 100 * kept->second, most->second / (1024.0 * 1024.0),
                  live->second / (1024.0 * 1024.0));
    }
  }

  void PrintThreads() const {
    std::printf(
        "\nLookups of present keys (shuffled, no retain) from several threads at once in one "
        "container\n"
        "of %d random keys, million lookups per second in all (wall clock)\n",
        kThreadKeyCount);
    std::printf("%-8s %-24s %-24s %-18s\n", "threads", "dictionary", "GHashTable", "dd/GHT");
    // The two groups of thread counts are joined into one list, so that one loop prints them as
    // one table.
    std::vector<int> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
    counts.insert(counts.end(), std::begin(kManyThreadCounts), std::end(kManyThreadCounts));
    for (int threads : counts) {
      const auto dd = Millions(Values(ThreadName(kSized, threads)));
      const auto glib = Millions(Values(ThreadName(kGlib, threads)));
      if (dd.empty()) continue;
      std::printf("%-8d %-24s %-24s %-18s\n", threads, Cell(stats_of(dd)).c_str(),
                  Cell(stats_of(glib)).c_str(), RatioCell(RatioOf(dd, glib)).c_str());
    }
    {
      // The scattered runs exist for kGoalThreads threads, so they form one extra row under the
      // table rather than a series.
      const auto dd = Millions(Values(ScatteredName(kSized)));
      const auto glib = Millions(Values(ScatteredName(kGlib)));
      if (!dd.empty())
        std::printf("%-8s %-24s %-24s %-18s  (8 threads, probe texts scattered in memory)\n",
                    "8 sc.", Cell(stats_of(dd)).c_str(), Cell(stats_of(glib)).c_str(),
                    RatioCell(RatioOf(dd, glib)).c_str());
    }
    // Samples taken before the threaded rounds. They tell the reader whether the rows above had
    // enough idle CPUs for their threads to run at once.
    const Stats free_cpus = stats_of(Values("cores/free"));
    if (free_cpus.runs > 0)
      std::printf(
          "CPUs free for these runs (idle time of the %zu CPUs this program may use, in CPUs, over "
          "%.2f s\n"
          "before a round of threaded runs): %.0f (%.0f-%.0f) over %zu samples\n",
          allowed_cpus().size(), kCoreSampleSeconds, free_cpus.median, free_cpus.low,
          free_cpus.high, free_cpus.runs);
  }

  void PrintHashes() const {
    std::printf("\nHash functions on 32-character random keys, ns per call\n");
    for (const ddbench::NamedHash &h : ddbench::kHashes) {
      const Stats s = stats_of(Values(std::string("hash/") + h.name));
      if (s.runs > 0) std::printf("  %-14s %s\n", h.name, Cell(s).c_str());
    }
  }

  // Works on its own copy. Both sides of a ratio are scaled alike, so dividing by 1e6 changes the
  // cells but not the ratio.
  static std::vector<double> Millions(std::vector<double> v) {
    for (double &x : v) x /= 1e6;
    return v;
  }

  // Google Benchmark appends "/threads:N" to the names of threaded runs and base_name keeps it, so
  // it must be added here for the key to match.
  static std::string ScatteredName(Table table) {
    return figure_name("scattered", kRandom, table, kThreadKeyCount) +
           "/threads:" + std::to_string(kGoalThreads);
  }

  static std::string ThreadName(Table table, int threads) {
    return figure_name("threads", kRandom, table, kThreadKeyCount) +
           "/threads:" + std::to_string(threads);
  }

  // Prints one goal: figure (a ratio) against target, at most or at least.
  void Goal(const std::string &what, const Ratio &r, double target, bool at_most,
            const std::string &note = "", bool force_miss = false) {
    // Returns before the verdict, so a goal without data is neither met nor missed, even when the
    // caller passed force_miss.
    if (!r.measured) {
      std::printf("%-56s not measured in this run (target %s %.2f)\n", what.c_str(),
                  at_most ? "<=" : ">=", target);
      return;
    }
    // Equality meets the target either way. The comparison uses the unrounded value: 1.004 against
    // at most 1.0 is a miss although the line prints 1.00. With force_miss the figure is still
    // printed but cannot pass.
    const bool met = !force_miss && (at_most ? r.value <= target : r.value >= target);
    missed_ += !met;
    std::printf("%-56s %5.2f (%.2f-%.2f)  target %s %.2f  %s%s\n", what.c_str(), r.value, r.low,
                r.high, at_most ? "<=" : ">=", target, met ? "met" : "MISSED", note.c_str());
  }

  // Prints a figure that is reported beside the goals without a target.
  static void Figure(const std::string &what, const Ratio &r) {
    // Static, and so unable to touch missed_: whatever is printed here has no effect on the count
    // of misses.
    if (!r.measured) {
      std::printf("%-56s not measured in this run (no target)\n", what.c_str());
      return;
    }
    std::printf("%-56s %5.2f (%.2f-%.2f)  no target\n", what.c_str(), r.value, r.low, r.high);
  }

  // Rebuilds each ratio from the stored samples and figures instead of taking it from the tables,
  // so a goal can be added or changed without touching them. Not const, because Goal raises
  // missed_.
  void PrintGoals() {
    std::printf("\nGoals (random keys; ratio of the medians, (lowest-highest) of the rounds)\n");
    for (int count : kAddCounts) {
      Goal("adds, dictionary / GHashTable, " + std::to_string(count),
           RatioOf(Values(figure_name("add", kRandom, kSized, count)),
                   Values(figure_name("add", kRandom, kGlib, count))),
           kAddTarget, true);
    }
    for (Probe probe : {kAddedOrder, kShuffled})
      for (int count : kLookupCounts) {
        const char *op = kProbeNames[probe];
        Goal(std::string("lookups ") + op + ", dictionary / GHashTable, " + std::to_string(count),
             RatioOf(Values(figure_name(op, kRandom, kSized, count)),
                     Values(figure_name(op, kRandom, kGlib, count))),
             kLookupTarget, true);
      }
    // Absent keys are shown beside the goals but not held to one: the goals
    // are set for present keys in either order. A miss here does GHashTable's
    // work (the hash and one line) plus announcing the read to disposal.
    for (int count : kLookupCounts) {
      const char *op = kProbeNames[kAbsent];
      Figure(std::string("lookups ") + op + ", dictionary / GHashTable, " + std::to_string(count),
             RatioOf(Values(figure_name(op, kRandom, kSized, count)),
                     Values(figure_name(op, kRandom, kGlib, count))));
    }
    for (int count : kDefaultTableCounts) {
      const std::string add = figure_name("add", kRandom, kDefault, count);
      // A stopped fill spread its time over fewer keys than the count names, so its ratio is only
      // a bound and the goal is forced to a miss however good the figure looks.
      const bool add_complete = Complete(add);
      Goal("adds, dd_new_dictionary / GHashTable, " + std::to_string(count),
           RatioOf(Values(add), Values(figure_name("add", kRandom, kGlib, count))),
           kDefaultTableTarget, true,
           add_complete ? "" : " (a bound: fills stopped after the time limit)", !add_complete);
      // The fill is looked up under "lookup" and not under a probe order, so one stopped fill
      // marks the goals of all three orders at this count as bounds and misses.
      const std::string note = FillNote(figure_name("lookup", kRandom, kDefault, count));
      for (Probe probe : {kAddedOrder, kShuffled, kAbsent}) {
        const char *op = kProbeNames[probe];
        Goal(std::string("lookups ") + op + ", dd_new_dictionary / GHT, " + std::to_string(count),
             RatioOf(Values(figure_name(op, kRandom, kDefault, count)),
                     Values(figure_name(op, kRandom, kGlib, count))),
             kDefaultTableTarget, true, note.empty() ? "" : " (a bound:" + note + ")",
             !note.empty());
      }
    }
    // The default table at these counts is held to the stricter target of the sized dictionary,
    // 1.0 instead of 1.5.
    for (int count : kDefaultAddCounts)
      Goal("adds, dd_new_dictionary / GHashTable (sized goal), " + std::to_string(count),
           RatioOf(Values(figure_name("add", kRandom, kDefault, count)),
                   Values(figure_name("add", kRandom, kGlib, count))),
           kAddTarget, true);
    for (Table t : {kSized, kDefault}) {
      auto dd = memory_figures.find(figure_name("memory", kRandom, t, kMemoryCount));
      auto glib = memory_figures.find(figure_name("memory", kRandom, kGlib, kMemoryCount));
      Ratio r;
      if (dd != memory_figures.end() && glib != memory_figures.end()) {
        // There is one measurement per container, so the range collapses to the value itself.
        r.value = r.low = r.high = dd->second.bytes_per_entry / glib->second.bytes_per_entry;
        r.measured = true;
      }
      // The order of the test matters: dd may be the end iterator, and r.measured being true is
      // what shows that it can be dereferenced.
      const bool complete = r.measured && dd->second.complete;
      Goal(std::string("bytes per entry, ") + (t == kSized ? "dictionary" : "dd_new_dictionary") +
               " / GHashTable, " + std::to_string(kMemoryCount),
           r, kMemoryTarget, true,
           r.measured && !complete ? " (fill stopped after the time limit)" : "",
           r.measured && !complete);
    }
    for (Keys keys : {kRandom, kOneBucket})
      for (int count : kRemoveCounts) {
        // Keys that share one bucket are judged at a single count, while PrintRemovals shows them
        // at any count that has runs.
        if (keys == kOneBucket && count != kOneBucketCount) continue;
        for (Table t : {kSized, kDefault})
          Goal(std::string("removes, ") + kKeysNames[keys] + " keys, " +
                   (t == kSized ? "dictionary" : "dd_new_dictionary") + " / GHashTable, " +
                   std::to_string(count),
               RatioOf(Values(figure_name("remove", keys, t, count)),
                       Values(figure_name("remove", keys, kGlib, count))),
               kRemoveTarget, true);
      }
    for (Table t : {kSized, kDefault}) {
      const std::string name = figure_name("shrink", kRandom, t, kShrinkCount);
      Ratio r;
      if (shrink_figures.count(name)) {
        // Already the fraction of the fill's heap, with no GHashTable in it. It is put into a
        // Ratio so that Goal can judge and print it like the rest.
        r.value = r.low = r.high = shrink_figures.at(name);
        r.measured = true;
      }
      Goal(std::string("heap kept after removing 99%, ") +
               (t == kSized ? "dictionary" : "dd_new_dictionary") + ", " +
               std::to_string(kShrinkCount),
           r, kShrinkKeptTarget, true);
    }
    // Held memory bounded by the live entries: the most held over the phases
    // against the most that one phase's entries take in a fresh container.
    for (Table t : {kSized, kDefault}) {
      const std::string most = figure_name("phases", kRandom, t, kPhaseKeys);
      const std::string live = figure_name("phase-live", kRandom, t, kPhaseKeys);
      Ratio r;
      if (shrink_figures.count(most) && shrink_figures.count(live)) {
        // Divides two byte counts of the same table kind: 22 MiB at the most against 20 MiB for
        // one phase alone gives 1.10, within 1.2. Memory that piled up from phase to phase would
        // push the ratio up.
        r.value = r.low = r.high = shrink_figures.at(most) / shrink_figures.at(live);
        r.measured = true;
      }
      Goal(std::string("most heap over six phases of key lengths / one phase's alone, ") +
               (t == kSized ? "dictionary" : "dd_new_dictionary"),
           r, kPhasesTarget, true);
    }
    // Shared by three goals: divided by GHashTable's rate, used as the base for the run beside a
    // reader without a line, and divided by the one-thread rate for scaling.
    const auto dd8 = Values(ThreadName(kSized, kGoalThreads));
    const Stats free_cpus = stats_of(Values("cores/free"));
    // With fewer free CPUs than threads the threads take turns, and a shared
    // write costs less than when they really run at once.
    Goal("lookups from 8 threads, dictionary / GHashTable",
         RatioOf(dd8, Values(ThreadName(kGlib, kGoalThreads))), kThreadsVsGlibTarget, false,
         free_cpus.runs > 0 && free_cpus.median < kGoalThreads
             ? " (only " + std::to_string(static_cast<int>(free_cpus.median)) +
                   " CPUs free: the threads took turns, which hides contention)"
             : "");
    // The name carries the total number of threads, hence kGoalThreads + 1: the readers with lines
    // and the one without.
    Goal("lookups from 8 threads beside one without a reader line / from 8 threads",
         RatioOf(Values(figure_name("lineless", kRandom, kSized, kThreadKeyCount) +
                        "/threads:" + std::to_string(kGoalThreads + 1)),
                 dd8),
         kLinelessNeighbourTarget, false);
    Goal("lookups from 8 threads, probe texts scattered, dictionary / GHashTable",
         RatioOf(Values(ScatteredName(kSized)), Values(ScatteredName(kGlib))),
         kScatteredVsGlibTarget, false);
    const Ratio scaling = RatioOf(dd8, Values(ThreadName(kSized, 1)));
    // Threads cannot scale past the CPUs they get, so with too few free the figure is printed but
    // left out of missed_. Without samples the median is 0, which also leads here. An unmeasured
    // ratio goes to the other branch, where Goal reports it as such.
    if (scaling.measured && free_cpus.median < kGoalThreads) {
      std::printf(
          "%-56s %5.2f (%.2f-%.2f)  target >= %.2f  not judged: %.0f CPUs free, %d needed\n",
          "lookups from 8 threads / from 1 thread", scaling.value, scaling.low, scaling.high,
          kThreadScalingTarget, free_cpus.median, kGoalThreads);
    } else {
      Goal("lookups from 8 threads / from 1 thread", scaling, kThreadScalingTarget, false,
           scaling.measured
               ? " (" + std::to_string(static_cast<int>(free_cpus.median)) + " CPUs free)"
               : "");
    }
    if (missed_ > 0) std::printf("\n%d goal%s MISSED\n", missed_, missed_ == 1 ? "" : "s");
  }

  // Filled by ReportRuns and keyed by base_name; the order inside each vector is the order in
  // which the runs finished.
  std::map<std::string, std::vector<Sample>> samples_;
  // Raised in Goal alone, once for each goal that was measured and not met.
  int missed_ = 0;
};

}  // namespace ddbench

#endif  // DD_BENCH_GOALS_H
