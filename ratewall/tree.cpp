// The process tree's segment in libratewall: mapped at load from the path in
// KARVEL_TREE (the ratewall command makes it), so that a process finds it
// even when it was started by a parent that closed every descriptor. It
// carries the statistics of each process with tracked sockets and the
// budgets of KARVEL_SCOPE=tree. Never read in a secure-execution process.
// Only a sealed memfd with the tree's header is taken. Each process keeps
// its descriptor (out of the program's way) so that it can hand the segment
// on to the programs it starts, whoever else of the job has ended. Also
// here: where the library's own descriptors go.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

extern "C" char *program_invocation_short_name;  // glibc: the program's own name

namespace {

// The lowest number the library's own descriptors take, and the fewest
// numbers below one that a program must keep when its limit is lower.
constexpr int kOwnDescriptorFloor = 900;
constexpr int kProgramDescriptorsKept = 64;
constexpr int kTreeOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// A segment this process maps: its descriptor (-1: none kept) and the file
// it is, to tell it from whatever the program put at that number since.
struct held_segment {
  tree_segment *map = nullptr;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

tree_segment *Tree = nullptr;
held_segment Own;  // the job's
// The segments of the jobs this job runs in, innermost first, and their rates.
held_segment Outer[kTreeOuterLevels];
uint64_t OuterRates[2][kTreeOuterLevels];
int OuterCount = 0;
int OuterMissing = 0;  // named there, but not to be had
// This job's own rates, for a job started inside it (0: no limit).
uint64_t OwnRates[2] = {0, 0};

// This process's slot, claimed at its first tracked socket or byte; reset in
// the child of a fork, which is a process of its own.
tree_process *Slot = nullptr;
bool SlotRefused = false;  // every slot was taken

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void forget_slot_in_child() {
  Slot = nullptr;
  SlotRefused = false;
  tree_forget_turns();
}

tree_process *claim_slot() {
  if (SlotRefused) return nullptr;
  const uint32_t index = __atomic_fetch_add(&Tree->claimed, 1, __ATOMIC_RELAXED);
  if (index >= kTreeProcesses) {
    SlotRefused = true;
    return nullptr;
  }
  tree_process *slot = &Tree->process[index];
  tree_process *none = nullptr;
  // Two threads may claim at once: the first one's slot is the process's,
  // the other stays free (pid 0) and is never shown.
  if (!__atomic_compare_exchange_n(&Slot, &none, slot, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return none;
  const char *name = program_invocation_short_name ? program_invocation_short_name : "";
  strncpy(slot->name, name, sizeof slot->name - 1);
  const int64_t now = monotonic_ns();
  __atomic_store_n(&slot->first_ns, now, __ATOMIC_RELAXED);
  __atomic_store_n(&slot->last_ns, now, __ATOMIC_RELAXED);
  __atomic_store_n(&slot->pid, static_cast<int32_t>(getpid()), __ATOMIC_RELEASE);
  return slot;
}

tree_process *own_slot() {
  tree_process *slot = __atomic_load_n(&Slot, __ATOMIC_ACQUIRE);
  return slot ? slot : claim_slot();
}

bool counts(int fd) {
  return Tree && fd >= 0 && fd < RATEWALL_TABLE_SIZE && Socket[fd].domain != 0;
}

void count(int fd, ssize_t n, bool in) {
  if (n <= 0 || !counts(fd)) return;
  tree_process *slot = own_slot();
  if (!slot) return;
  __atomic_fetch_add(in ? &slot->bytes_in : &slot->bytes_out, static_cast<uint64_t>(n),
                     __ATOMIC_RELAXED);
  __atomic_store_n(&slot->last_ns, monotonic_ns(), __ATOMIC_RELAXED);
}

bool is_segment(const held_segment &h, int fd) {
  struct stat st;
  return fd >= 0 && sys_fstat(fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

// The descriptor number a path of the form /proc/<pid>/fd/<n> ends with, or
// -1; *pid gets the process.
int proc_fd_number(const char *path, int *pid) {
  int fd = -1, end = 0;
  *pid = 0;
  if (sscanf(path, "/proc/%d/fd/%d%n", pid, &fd, &end) != 2 || path[end] != '\0') return -1;
  return fd;
}

// The descriptor of this process's own that the path names, when it is one
// the exec that started this program left open for it; else -1.
int handed_descriptor(const char *path) {
  int pid = 0;
  const int fd = proc_fd_number(path, &pid);
  const int floor = own_descriptor_floor();
  if (pid != static_cast<int>(getpid()) || floor < 0 || fd < floor) return -1;
  return sys_fcntl2(fd, kFcntlGetFd) >= 0 ? fd : -1;
}

// Why the open descriptor fd cannot be the tree's segment, or null; maps it
// into *h when it can.
const char *check_segment(int fd, held_segment *h) {
  struct stat st;
  if (sys_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return "is not a sealed segment of the ratewall command";
  const int seals = sys_fcntl2(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kTreeSeals) != kTreeSeals)
    return "is not a sealed segment of the ratewall command";
  if (st.st_size != static_cast<off_t>(sizeof(tree_segment)))
    return "is not a segment of this version of the ratewall command";
  void *map = mmap(nullptr, sizeof(tree_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return "cannot be mapped";
  tree_segment *mapped = static_cast<tree_segment *>(map);
  if (mapped->magic != kTreeMagic || mapped->version != kTreeVersion ||
      mapped->size != sizeof(tree_segment)) {
    munmap(map, sizeof(tree_segment));
    return "is not a segment of this version of the ratewall command";
  }
  h->dev = st.st_dev;
  h->ino = st.st_ino;
  h->map = mapped;
  return nullptr;
}

// Keeps a descriptor of the segment: the one a program starting this one
// left to it (the number the path names), or fd placed out of the way.
void keep_descriptor(held_segment *h, const char *path, int fd) {
  int pid = 0;
  const int inherited = proc_fd_number(path, &pid);
  const int floor = own_descriptor_floor();
  if (floor >= 0 && inherited >= floor && inherited != fd && is_segment(*h, inherited)) {
    sys_fcntl3(inherited, F_SETFD, FD_CLOEXEC);
    sys_close(fd);
    h->fd = inherited;
    return;
  }
  h->fd = own_descriptor(fd);
}

// Maps the segment at path into *h, non-blocking and without taking a
// controlling terminal, whatever the path names; null, or why it cannot.
const char *open_segment(const char *path, held_segment *h) {
  // Opened only when not handed on: a process may not open /proc/<pid>/fd
  // of its own once it runs as another user.
  const int handed = handed_descriptor(path);
  const int fd = handed >= 0 ? handed : sys_open(path, kTreeOpenFlags, 0);
  if (fd < 0) return "cannot be opened (has the ratewall command above it ended?)";
  const char *problem = check_segment(fd, h);
  if (problem) {
    if (handed < 0) sys_close(fd);
    return problem;
  }
  if (handed >= 0) {
    sys_fcntl3(handed, F_SETFD, FD_CLOEXEC);
    h->fd = handed;
  } else {
    keep_descriptor(h, path, fd);
  }
  return nullptr;
}

// A rate as the library reads KARVEL_DOWN_BPS: digits, bytes per second.
uint64_t rate_of(const char *text, size_t len) {
  uint64_t rate = 0;
  for (size_t i = 0; i < len && text[i] >= '0' && text[i] <= '9'; ++i)
    rate = rate * 10 + static_cast<uint64_t>(text[i] - '0');
  return rate;
}

// The n-th entry of a ':' list into out; false past the end.
bool list_entry(const char *list, int n, char *out, size_t size) {
  if (!list) return false;
  for (int i = 0; i < n; ++i) {
    list = strchr(list, ':');
    if (!list) return false;
    ++list;
  }
  const size_t len = strcspn(list, ":");
  if (len == 0 || len >= size) return false;
  memcpy(out, list, len);
  out[len] = '\0';
  return true;
}

// Maps the segments of the enclosing jobs: KARVEL_OUTER_TREE lists their
// paths, innermost first, KARVEL_OUTER_DOWN_BPS and KARVEL_OUTER_UP_BPS
// their rates. A level that cannot be had is left out (and said so once).
void map_outer_segments() {
  const char *paths = getenv(kTreeOuterVariable);
  const char *downs = getenv(kTreeOuterDownVariable);
  const char *ups = getenv(kTreeOuterUpVariable);
  char path[PATH_MAX], down[32], up[32];
  for (int i = 0; i < kTreeOuterLevels && list_entry(paths, i, path, sizeof path); ++i) {
    if (!list_entry(downs, i, down, sizeof down)) down[0] = '\0';
    if (!list_entry(ups, i, up, sizeof up)) up[0] = '\0';
    held_segment h;
    if (open_segment(path, &h)) {
      ++OuterMissing;
      continue;
    }
    Outer[OuterCount] = h;
    OuterRates[kPaceRead][OuterCount] = rate_of(down, strlen(down));
    OuterRates[kPaceWrite][OuterCount] = rate_of(up, strlen(up));
    ++OuterCount;
  }
  // The budgets with a rate are the ceilings every grant is taken from too.
  for (int d = kPaceRead; d <= kPaceWrite; ++d) {
    for (int i = 0; i < OuterCount; ++i) {
      if (OuterRates[d][i] == 0) continue;
      const int n = OuterBudgetCount[d]++;
      OuterBudgets[d][n] = d == kPaceWrite ? &Outer[i].map->write : &Outer[i].map->read;
      OuterBudgetRates[d][n] = OuterRates[d][i];
    }
  }
}

// This job's rates as a ceiling for the jobs inside it: the stream pace's
// two, or the window pace's one budget for both.
void read_own_rates() {
  const char *pace = getenv(kPaceVariable);
  if (pace && strcmp(pace, "stream") == 0) {
    const char *down = getenv(kDownVariable), *up = getenv(kUpVariable);
    if (down) OwnRates[kPaceRead] = rate_of(down, strlen(down));
    if (up) OwnRates[kPaceWrite] = rate_of(up, strlen(up));
    return;
  }
  const char *both = getenv(kBudgetVariable);
  if (both) OwnRates[kPaceRead] = OwnRates[kPaceWrite] = rate_of(both, strlen(both));
}

// Maps the segment named by KARVEL_TREE, leaving Tree null and saying why
// in TreeBudgetsProblem when it cannot, and those of the jobs around this
// one, whatever this job's scope.
__attribute__((constructor)) void tree_at_load() {
  if (secure_execution()) return;
  map_outer_segments();
  const char *path = getenv(kTreeVariable);
  if (!path) return;
  const char *problem = open_segment(path, &Own);
  if (problem) {
    TreeBudgetsProblem = problem;
    return;
  }
  Tree = Own.map;
  TreeBudgets = Own.map;
  read_own_rates();
  pthread_atfork(nullptr, nullptr, forget_slot_in_child);
}

// Writes into out the path by which a program this process starts finds
// the segment h: this process's own descriptor, made inheritable (its number
// in *inherited), or the parent's when the program closed its own.
bool hand_on(const held_segment &h, char *out, size_t size, int *inherited) {
  *inherited = -1;
  if (!h.map || h.fd < 0) return false;
  if (is_segment(h, h.fd) && sys_fcntl3(h.fd, F_SETFD, 0) == 0) {
    *inherited = h.fd;
    snprintf(out, size, "/proc/%d/fd/%d", static_cast<int>(getpid()), h.fd);
    return true;
  }
  // The program closed it: the parent, which forked this process, holds it
  // at the same number while it lives.
  snprintf(out, size, "/proc/%d/fd/%d", static_cast<int>(getppid()), h.fd);
  struct stat st;
  return stat(out, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

}  // namespace

void tree_count_in(int fd, ssize_t n) { count(fd, n, true); }

void tree_count_out(int fd, ssize_t n) { count(fd, n, false); }

void tree_socket_ended() {
  tree_process *slot = Tree ? __atomic_load_n(&Slot, __ATOMIC_ACQUIRE) : nullptr;
  if (slot) __atomic_store_n(&slot->last_ns, monotonic_ns(), __ATOMIC_RELAXED);
}

void tree_socket_started() {
  // Said at the first socket, once the trace is set up.
  static bool told = false;
  if (OuterMissing > 0 && !__atomic_exchange_n(&told, true, __ATOMIC_RELAXED))
    karvel_log(
        "%s: %d of the segments above this job cannot be had: their ceilings are not "
        "kept\n",
        kTreeOuterVariable, OuterMissing);
  if (!Tree) return;
  tree_process *slot = own_slot();
  if (slot) __atomic_fetch_add(&slot->sockets, 1, __ATOMIC_RELAXED);
}

/* --- Handing the segment on ------------------------------------------------ */

bool tree_hand_on(char *entry, size_t size, int *inherited) {
  const int n = snprintf(entry, size, "%s=", kTreeVariable);
  return n > 0 && static_cast<size_t>(n) < size &&
         hand_on(Own, entry + n, size - static_cast<size_t>(n), inherited);
}

void tree_hand_on_done(int inherited) {
  if (inherited >= 0) sys_fcntl3(inherited, F_SETFD, FD_CLOEXEC);
}

bool tree_hand_on_outer(tree_outer_entries *out, bool with_own) {
  for (int &fd : out->inherited) fd = -1;
  with_own = with_own && Tree;
  if (!with_own && OuterCount == 0) return false;
  // This job first (for a job inside it), then the ones it runs in; at
  // most kTreeOuterLevels.
  const held_segment *levels[kTreeOuterLevels];
  uint64_t rates[2][kTreeOuterLevels];
  int count = 0;
  if (with_own) {
    levels[count] = &Own;
    rates[kPaceRead][count] = OwnRates[kPaceRead];
    rates[kPaceWrite][count] = OwnRates[kPaceWrite];
    ++count;
  }
  for (int i = 0; i < OuterCount && count < kTreeOuterLevels; ++i, ++count) {
    levels[count] = &Outer[i];
    rates[kPaceRead][count] = OuterRates[kPaceRead][i];
    rates[kPaceWrite][count] = OuterRates[kPaceWrite][i];
  }
  int p = snprintf(out->paths, sizeof out->paths, "%s=", kTreeOuterVariable);
  int d = snprintf(out->downs, sizeof out->downs, "%s=", kTreeOuterDownVariable);
  int u = snprintf(out->ups, sizeof out->ups, "%s=", kTreeOuterUpVariable);
  int handed = 0;
  for (int i = 0; i < count; ++i) {
    char path[64];
    if (!hand_on(*levels[i], path, sizeof path, &out->inherited[i])) continue;
    const char *sep = handed++ ? ":" : "";
    p += snprintf(out->paths + p, sizeof out->paths - static_cast<size_t>(p), "%s%s", sep, path);
    d += snprintf(out->downs + d, sizeof out->downs - static_cast<size_t>(d), "%s%lu", sep,
                  static_cast<unsigned long>(rates[kPaceRead][i]));
    u += snprintf(out->ups + u, sizeof out->ups - static_cast<size_t>(u), "%s%lu", sep,
                  static_cast<unsigned long>(rates[kPaceWrite][i]));
  }
  return handed > 0;
}

uint64_t tree_tightest_rate(PaceDirection direction) {
  uint64_t tightest = Tree ? OwnRates[direction] : 0;
  for (int i = 0; i < OuterCount; ++i) {
    const uint64_t rate = OuterRates[direction][i];
    if (rate != 0 && (tightest == 0 || rate < tightest)) tightest = rate;
  }
  return tightest;
}

void tree_hand_on_outer_done(const tree_outer_entries *out) {
  for (int fd : out->inherited) tree_hand_on_done(fd);
}

void tree_note_unlimited(const char *path, const char *why) {
  if (!Tree) return;
  const uint32_t index = __atomic_fetch_add(&Tree->unlimited_claimed, 1, __ATOMIC_RELAXED);
  if (index >= kTreeUnlimited) return;
  tree_unlimited *entry = &Tree->unlimited[index];
  entry->pid = static_cast<int32_t>(getpid());
  snprintf(entry->path, sizeof entry->path, "%s", path);
  snprintf(entry->why, sizeof entry->why, "%s", why);
  __atomic_store_n(&entry->ready, 1u, __ATOMIC_RELEASE);
}

/* --- The library's own descriptors ------------------------------------------ */

int own_descriptor_floor() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(kOwnDescriptorFloor))
    return kOwnDescriptorFloor;
  const int highest = static_cast<int>(limit.rlim_cur) - 1;
  return highest >= kProgramDescriptorsKept ? highest : -1;
}

int own_descriptor(int fd) {
  if (fd < 0) return -1;
  const int floor = own_descriptor_floor();
  const int high = floor < 0 ? -1 : sys_fcntl3(fd, F_DUPFD_CLOEXEC, floor);
  sys_close(fd);
  return high;
}
