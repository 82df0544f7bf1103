// ratewall: runs a program with libratewall preloaded and one budget for the
// program and everything it starts.
//   ratewall [-d RATE] [-u RATE] [-r RATE] [--scope tree|process|socket]
//            [--pace exact|window] [--trace[=FILE]] [--stats] [--] COMMAND [ARG...]
// It finds the library next to itself (the same relative path as in the
// install tree), sets the library's variables, makes the process tree's
// shared segment when the tree scope or the statistics need it, starts the
// program, passes SIGINT, SIGTERM, SIGHUP and SIGQUIT on to every process of
// the job, and ends with the program's status.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf_check.h"
#include "rate.h"
#include "ratewall_version.h"
#include "tree_segment.h"

namespace {

// Exit statuses of the command's own making (the program's own otherwise).
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 125;  // the command itself could not do its part
constexpr int kExitNotExecutable = 126;
constexpr int kExitNotFound = 127;
constexpr int kExitSignalBase = 128;

constexpr const char *kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kTraceFileMode = 0644;  // as the library makes it
constexpr int kJobWalks = 4;          // walks of the job's processes per forwarded signal

const char *const kUsage =
    "usage: ratewall [-d RATE] [-u RATE] [-r RATE] [--scope tree|process|socket]\n"
    "                [--pace exact|window] [--trace[=FILE]] [--stats] [--] COMMAND [ARG...]\n"
    "Runs COMMAND with its sockets rate limited: -d (--down) for what it receives,\n"
    "-u (--up) for what it sends, -r (--rate) for both. RATE is bytes per second,\n"
    "with k, m or g for 1024, 1024^2, 1024^3 (64k, 1.5m); 0 or no option: no limit.\n"
    "  --scope tree     one budget for COMMAND and every process it starts (default)\n"
    "  --scope process  one budget per process; socket: one per socket\n"
    "  --pace exact     the rate over any interval (default); window: the library's\n"
    "                   budget per buffer and one-second window (-d and -u equal)\n"
    "  --trace[=FILE]   the library's trace on standard error, or appended to FILE\n"
    "  --stats          bytes and rates of every process with sockets, at the end\n"
    "Exit status: COMMAND's own; 128+N when a signal N ended it; 126 not executable;\n"
    "127 not found; 2 a usage error; 125 the command itself failed.\n";

struct Options {
  uint64_t down = 0;
  uint64_t up = 0;
  bool down_given = false;
  bool up_given = false;
  const char *scope = nullptr;
  bool window = false;
  bool trace = false;
  const char *trace_file = nullptr;
  bool stats = false;
  char **command = nullptr;
};

[[noreturn]] void usage_error(const std::string &message) {
  fprintf(stderr, "ratewall: %s (ratewall --help)\n", message.c_str());
  exit(kExitUsage);
}

[[noreturn]] void failed(const std::string &message) {
  fprintf(stderr, "ratewall: %s\n", message.c_str());
  exit(kExitFailed);
}

uint64_t rate_argument(const char *option, const char *text) {
  uint64_t rate = 0;
  if (!parse_rate(text, &rate))
    usage_error(std::string("bad rate for ") + option + ": '" + text +
                "' (bytes per second: 64k, 1.5m, 0 for no limit)");
  return rate;
}

Options parse_options(int argc, char **argv) {
  enum { kScope = 256, kPace, kTrace, kStats, kHelp, kVersion };
  static const option kLong[] = {
      {"down", required_argument, nullptr, 'd'},   {"up", required_argument, nullptr, 'u'},
      {"rate", required_argument, nullptr, 'r'},   {"scope", required_argument, nullptr, kScope},
      {"pace", required_argument, nullptr, kPace}, {"trace", optional_argument, nullptr, kTrace},
      {"stats", no_argument, nullptr, kStats},     {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0}};
  Options o;
  opterr = 0;
  int c;
  // "+": options end at the first word that is not one, which is COMMAND.
  while ((c = getopt_long(argc, argv, "+:d:u:r:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'd':
        o.down = rate_argument("-d", optarg);
        o.down_given = true;
        break;
      case 'u':
        o.up = rate_argument("-u", optarg);
        o.up_given = true;
        break;
      case 'r':
        o.down = o.up = rate_argument("-r", optarg);
        o.down_given = o.up_given = true;
        break;
      case kScope:
        if (strcmp(optarg, "tree") != 0 && strcmp(optarg, "process") != 0 &&
            strcmp(optarg, "socket") != 0)
          usage_error(std::string("bad scope '") + optarg + "' (tree, process or socket)");
        o.scope = optarg;
        break;
      case kPace:
        if (strcmp(optarg, "exact") == 0)
          o.window = false;
        else if (strcmp(optarg, "window") == 0)
          o.window = true;
        else
          usage_error(std::string("bad pace '") + optarg + "' (exact or window)");
        break;
      case kTrace:
        o.trace = true;
        o.trace_file = optarg;
        if (optarg && !*optarg) usage_error("--trace= needs a file name");
        break;
      case kStats:
        o.stats = true;
        break;
      case 'h':
      case kHelp:
        fputs(kUsage, stdout);
        exit(0);
      case kVersion:
        printf("ratewall %s\n", RATEWALL_VERSION_STRING);
        exit(0);
      case ':':
        usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        usage_error(std::string("unknown option ") +
                    (optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]));
    }
  }
  if (optind >= argc) usage_error("no command given");
  if (o.window && o.down != o.up)
    usage_error("--pace window has one budget for both directions: use -r");
  if (o.window && o.scope)
    usage_error("--scope is for --pace exact; window budgets are per buffer");
  o.command = argv + optind;
  return o;
}

// Finds the program as execvp would. Returns its path, or exits with 127
// (found nowhere) or 126 (found, not executable) and one line.
std::string resolve(const char *name) {
  std::string found_unusable;
  int unusable_errno = 0;
  auto consider = [&](const std::string &candidate) -> bool {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (found_unusable.empty()) found_unusable = candidate, unusable_errno = EISDIR;
      return false;
    }
    if (access(candidate.c_str(), X_OK) != 0) {
      if (found_unusable.empty()) found_unusable = candidate, unusable_errno = errno;
      return false;
    }
    return true;
  };
  if (strchr(name, '/')) {
    if (consider(name)) return name;
  } else {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : kDefaultPath;
    size_t begin = 0;
    for (;;) {
      const size_t end = dirs.find(':', begin);
      std::string dir = dirs.substr(begin, end == std::string::npos ? end : end - begin);
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + name;
      if (consider(candidate)) return candidate;
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  if (!found_unusable.empty()) {
    fprintf(stderr, "ratewall: %s: %s\n", found_unusable.c_str(), strerror(unusable_errno));
    exit(kExitNotExecutable);
  }
  fprintf(stderr, "ratewall: %s: command not found\n", name);
  exit(kExitNotFound);
}

// The library, at the path from the command's own directory that the
// install layout gives (the same in the build tree): the real path of its
// directory and the SONAME link, never the file the link names today, so a
// program started after an upgrade of the library still finds it.
std::string library_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) failed("cannot find its own location in /proc/self/exe");
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.find_last_of('/'));
  const std::string libdir = dir + "/" RATEWALL_LIBDIR_FROM_BINDIR;
  const std::string expected = libdir + "/" RATEWALL_LIBRARY_NAME;
  char real[PATH_MAX];
  if (!realpath(libdir.c_str(), real) || access(expected.c_str(), R_OK) != 0)
    failed("the rate limiter library is not at " + expected +
           " (was the command moved without it?)");
  return std::string(real) + "/" RATEWALL_LIBRARY_NAME;
}

// Makes the tree's segment: memory of this process, found by the processes
// under it through /proc/<pid>/fd/<n> for as long as the command runs, so a
// child that closed every descriptor still finds it, and nothing is left
// behind when the command ends, however it ends. Sealed at its size: a
// process of the job that truncates it fails, where a shrunk segment would
// kill every process that maps it with SIGBUS.
tree_segment *make_segment(std::string *path) {
  const int fd = memfd_create("ratewall-tree", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, sizeof(tree_segment)) != 0 || fcntl(fd, F_ADD_SEALS, kTreeSeals) != 0)
    failed(std::string("cannot make the shared segment: ") + strerror(errno));
  void *map = mmap(nullptr, sizeof(tree_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) failed(std::string("cannot map the shared segment: ") + strerror(errno));
  tree_segment *segment = static_cast<tree_segment *>(map);
  segment->magic = kTreeMagic;
  segment->version = kTreeVersion;
  segment->size = sizeof(tree_segment);
  // The budgets start at the tree's first tracked socket (next_free 0).
  *path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  return segment;
}

void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

// The library joins LD_PRELOAD unless the program is for another
// architecture (preload false), whose loader would only refuse it.
void set_environment(const Options &o, const std::string &library, const std::string &segment,
                     bool preload_library) {
  if (o.window) {
    set("KARVEL_PACE", "buffer");
    set("KARVEL_BPS", std::to_string(o.down));
    unsetenv("KARVEL_DOWN_BPS");
    unsetenv("KARVEL_UP_BPS");
    unsetenv("KARVEL_SCOPE");
  } else {
    set("KARVEL_PACE", "stream");
    set("KARVEL_SCOPE", o.scope ? o.scope : "tree");
    set("KARVEL_DOWN_BPS", std::to_string(o.down));
    set("KARVEL_UP_BPS", std::to_string(o.up));
    unsetenv("KARVEL_BPS");
  }
  if (!o.trace) {
    set("KARVEL_LOG", "off");
  } else if (o.trace_file) {
    // Absolute, so that a program that changes directory keeps the file.
    std::string file = o.trace_file;
    char cwd[PATH_MAX];
    if (file[0] != '/' && getcwd(cwd, sizeof cwd)) file = std::string(cwd) + "/" + file;
    // Opened as the library opens it: a file it could not open would turn
    // the trace off in every process without a word.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTraceFileMode);
    if (fd < 0)
      fprintf(stderr, "ratewall: warning: cannot open the trace file %s: %s (no trace)\n",
              file.c_str(), strerror(errno));
    else
      close(fd);
    set("KARVEL_LOG", file);
  } else {
    unsetenv("KARVEL_LOG");
  }
  if (segment.empty())
    unsetenv(kTreeVariable);
  else
    set(kTreeVariable, segment);
  // The user's own preloads stay, first (a sanitizer runtime must be).
  const char *preload = getenv("LD_PRELOAD");
  std::string list = preload ? preload : "";
  if (preload_library && list.find(library) == std::string::npos)
    list += (list.empty() ? "" : ":") + library;
  if (list.empty())
    unsetenv("LD_PRELOAD");
  else
    set("LD_PRELOAD", list);
}

// --- The job's signals ---------------------------------------------------
// The command stays in the process group it was started in, so a terminal's
// job control (Ctrl-C, Ctrl-Z, fg) reaches it and its job as before. It is
// a subreaper: a process of the job whose parent ends is handed to the
// command, so the command's descendants are the job, however it forks.

// The pids of the processes below pid, read from /proc (the children of
// every thread).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(task.c_str());
  if (!dir) return out;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE *f = fopen((task + "/" + entry->d_name + "/children").c_str(), "re");
    if (!f) continue;
    long child;
    while (fscanf(f, "%ld", &child) == 1) out.push_back(static_cast<pid_t>(child));
    fclose(f);
  }
  closedir(dir);
  return out;
}

// Sends signal to every process of the job. A signal the terminal sent
// (si_code SI_KERNEL) went to the whole foreground process group already:
// the job's processes in the command's own group are not sent it twice.
// Walked again while it finds processes it has not seen: a parent that
// ends hands its children to the command, where the next walk finds them.
void signal_job(int signal, bool from_terminal) {
  const pid_t own_group = getpgrp();
  std::vector<pid_t> seen;
  for (int round = 0; round < kJobWalks; ++round) {
    bool found = false;
    std::vector<pid_t> pending = children_of(getpid());
    while (!pending.empty()) {
      const pid_t p = pending.back();
      pending.pop_back();
      if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
      seen.push_back(p);
      found = true;
      if (!from_terminal || getpgid(p) != own_group) kill(p, signal);
      const std::vector<pid_t> below = children_of(p);
      pending.insert(pending.end(), below.begin(), below.end());
    }
    if (!found) break;
  }
}

// Waits for the program, passing every forwarded signal on to the whole job
// and reaping the job's orphans handed to the command meanwhile. Returns the
// program's wait status. The signals in wanted are blocked by the caller.
int wait_for_job(pid_t program, const sigset_t &wanted) {
  for (;;) {
    siginfo_t info;
    const int s = sigwaitinfo(&wanted, &info);
    if (s < 0) {
      if (errno == EINTR) continue;
      failed(std::string("sigwaitinfo: ") + strerror(errno));
    }
    if (s != SIGCHLD) {
      signal_job(s, info.si_code == SI_KERNEL);
      continue;
    }
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended == program) return status;
      if (ended == 0) break;
      if (ended < 0) {
        if (errno == EINTR) continue;
        failed(std::string("waitpid: ") + strerror(errno));
      }
    }
  }
}

std::string plural(uint64_t n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// What the job's processes did, added up: the bytes and sockets of each
// and the span from the first one's start to the last byte of any.
struct JobTotal {
  uint64_t in = 0, out = 0, sockets = 0, processes = 0;
  int64_t first_ns = INT64_MAX, last_ns = 0;
};

// Prints one statistics line: "NAME: in ... B/s" after "ratewall: ".
void print_figures(const std::string &who, uint64_t in, uint64_t out, const std::string &counts,
                   int64_t first_ns, int64_t last_ns) {
  const double seconds = last_ns > first_ns ? static_cast<double>(last_ns - first_ns) / 1e9 : 0;
  const double in_rate = seconds > 0 ? static_cast<double>(in) / seconds : 0;
  const double out_rate = seconds > 0 ? static_cast<double>(out) / seconds : 0;
  fprintf(stderr,
          "ratewall: %s: in %llu bytes, out %llu bytes, %s, %.3f s, in %.0f B/s, out %.0f B/s\n",
          who.c_str(), static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
          counts.c_str(), seconds, in_rate, out_rate);
}

// One line per process that had tracked sockets, one per program of the job
// that ran unlimited (as the library noted it), and a last one for the
// whole job, or the warning that no process had tracked sockets.
// unlimitable is why the program itself cannot be limited ("" if not).
void print_stats(const tree_segment *segment, const std::string &program,
                 const std::string &unlimitable) {
  uint32_t claimed = __atomic_load_n(&segment->claimed, __ATOMIC_ACQUIRE);
  const uint32_t shown = claimed < kTreeProcesses ? claimed : kTreeProcesses;
  JobTotal job;
  for (uint32_t i = 0; i < shown; ++i) {
    const tree_process &p = segment->process[i];
    const int32_t pid = __atomic_load_n(&p.pid, __ATOMIC_ACQUIRE);
    if (pid == 0) continue;
    const uint64_t in = __atomic_load_n(&p.bytes_in, __ATOMIC_RELAXED);
    const uint64_t out = __atomic_load_n(&p.bytes_out, __ATOMIC_RELAXED);
    const uint32_t sockets = __atomic_load_n(&p.sockets, __ATOMIC_RELAXED);
    const int64_t first_ns = __atomic_load_n(&p.first_ns, __ATOMIC_RELAXED);
    const int64_t last_ns = __atomic_load_n(&p.last_ns, __ATOMIC_RELAXED);
    char name[kTreeNameBytes + 1] = {};
    memcpy(name, p.name, kTreeNameBytes);
    print_figures(std::string(name) + "[" + std::to_string(pid) + "]", in, out,
                  plural(sockets, "socket"), first_ns, last_ns);
    job.in += in;
    job.out += out;
    job.sockets += sockets;
    ++job.processes;
    job.first_ns = std::min(job.first_ns, first_ns);
    job.last_ns = std::max(job.last_ns, last_ns);
  }
  if (claimed > kTreeProcesses)
    fprintf(stderr, "ratewall: %s with sockets not shown (only %u are counted)\n",
            plural(claimed - kTreeProcesses, "more process").c_str(), kTreeProcesses);
  const uint32_t noted = __atomic_load_n(&segment->unlimited_claimed, __ATOMIC_ACQUIRE);
  uint32_t named = 0;
  for (uint32_t i = 0; i < noted && i < kTreeUnlimited; ++i) {
    const tree_unlimited &u = segment->unlimited[i];
    if (!__atomic_load_n(&u.ready, __ATOMIC_ACQUIRE)) continue;
    fprintf(stderr, "ratewall: not limited: %.*s %.*s (started by %d)\n", kTreeUnlimitedPathBytes,
            u.path, kTreeUnlimitedWhyBytes, u.why, u.pid);
    ++named;
  }
  if (noted > kTreeUnlimited)
    fprintf(stderr, "ratewall: %s run unlimited, not named (only %u are noted)\n",
            plural(noted - kTreeUnlimited, "more program").c_str(), kTreeUnlimited);
  if (job.processes > 0) {
    print_figures("whole job", job.in, job.out,
                  plural(job.sockets, "socket") + ", " + std::to_string(job.processes) +
                      (job.processes == 1 ? " process" : " processes"),
                  job.first_ns, job.last_ns);
    return;
  }
  if (!unlimitable.empty())
    fprintf(stderr, "ratewall: nothing was limited: %s %s\n", program.c_str(), unlimitable.c_str());
  else if (named > 0)
    fprintf(stderr,
            "ratewall: nothing was limited: no process made an internet socket through the C "
            "library, and the programs named above ran unlimited\n");
  else
    fprintf(stderr,
            "ratewall: nothing was limited: no process made an internet socket through the C "
            "library (a static or Go program started by %s, or only local sockets?)\n",
            program.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse_options(argc, argv);
  const std::string program = resolve(o.command[0]);
  const std::string library = library_path();
  bool foreign = false;
  const std::string unlimitable = why_not_limited(program, &foreign);
  if (!unlimitable.empty())
    fprintf(stderr, "ratewall: warning: %s %s: it runs, but its sockets are not limited%s\n",
            program.c_str(), unlimitable.c_str(),
            foreign ? ", nor those of the programs it starts" : "");

  // Every job has a segment: the tree scope's budgets, the statistics, and
  // the ceiling that a job started inside this one keeps, whatever its pace
  // and scope.
  std::string segment_path;
  tree_segment *segment = make_segment(&segment_path);
  set_environment(o, library, segment_path, !foreign);

  // The forwarded signals and SIGCHLD are held from here and taken one at a
  // time by wait_for_job. A signal ignored at start (nohup, a background job
  // of a script) stays ignored, in the command and in its job.
  sigset_t wanted, previous;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  for (int s : kForwarded) {
    struct sigaction now;
    sigaction(s, nullptr, &now);
    if (now.sa_handler != SIG_IGN) sigaddset(&wanted, s);
  }
  sigprocmask(SIG_BLOCK, &wanted, &previous);
  // Ignored SIGCHLD would reap the program unseen; the program gets it back.
  struct sigaction child_default = {}, child_at_start;
  child_default.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &child_default, &child_at_start);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    failed(std::string("cannot become the job's subreaper: ") + strerror(errno));

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) failed(std::string("pipe: ") + strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) failed(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    sigaction(SIGCHLD, &child_at_start, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(report[0]);
    execv(program.c_str(), o.command);
    if (errno == ENOEXEC) {
      // No #! line: a shell script, as execvp runs it.
      std::vector<char *> args = {const_cast<char *>("sh"), const_cast<char *>(program.c_str())};
      for (char **a = o.command + 1; *a; ++a) args.push_back(*a);
      args.push_back(nullptr);
      execv("/bin/sh", args.data());
    }
    const int error = errno;
    if (write(report[1], &error, sizeof error) < 0) {
      // The parent then sees the exit status alone.
    }
    _exit(error == ENOENT ? kExitNotFound : kExitNotExecutable);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  const int status = wait_for_job(pid, wanted);
  if (got == static_cast<ssize_t>(sizeof error)) {
    fprintf(stderr, "ratewall: %s: %s\n", program.c_str(), strerror(error));
    return error == ENOENT ? kExitNotFound : kExitNotExecutable;
  }
  if (o.stats) print_stats(segment, o.command[0], unlimitable);
  if (WIFSIGNALED(status)) return kExitSignalBase + WTERMSIG(status);
  return WEXITSTATUS(status);
}
