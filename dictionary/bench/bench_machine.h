// What the dictionary benchmarks read off the machine: the CPUs they may use
// and how many of them other work leaves free, the processor and the load,
// and the calling thread's CPU time.
#ifndef DD_BENCH_MACHINE_H
#define DD_BENCH_MACHINE_H

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ddbench {

inline double thread_cpu_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPUs this process may run on.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Idle and total jiffies of every CPU, from /proc/stat.
inline std::map<int, std::pair<double, double>> cpu_times() {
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

// Samples for seconds how much CPU time other work leaves to this program
// while it waits: the idle shares of the CPUs it may use, summed, rounded to
// whole CPUs. The scheduler moves threads between CPUs, so this is what a
// number of threads can count on, whichever CPUs the idle time is on.
inline int free_cpus(double seconds) {
  const auto before = cpu_times();
  struct timespec pause = {0, static_cast<long>(seconds * 1e9)};
  nanosleep(&pause, nullptr);
  const auto after = cpu_times();
  double idle = 0;
  for (int cpu : allowed_cpus()) {
    auto a = after.find(cpu), b = before.find(cpu);
    if (a == after.end() || b == before.end()) continue;
    const double total = a->second.second - b->second.second;
    if (total > 0) idle += (a->second.first - b->second.first) / total;
  }
  return static_cast<int>(idle + 0.5);
}

// Prints the processor, the CPUs this program may use and the load average,
// so that every figure can be told where it was taken.
inline void print_machine() {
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
  std::printf(
      "Machine: %s, %ld CPUs online, %zu of them for this program, load average %.1f at the "
      "start\n",
      model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), allowed_cpus().size(), load);
}

}  // namespace ddbench

#endif  // DD_BENCH_MACHINE_H
