// The process tree's segment in libratewall: mapped at load from the path in
// KARVEL_TREE (the ratewall command makes it), so that a process finds it
// even when it was started by a parent that closed every descriptor. It
// carries the statistics of each process with tracked sockets and the
// budgets of KARVEL_SCOPE=tree. Never read in a secure-execution process.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

extern "C" char *program_invocation_short_name;  // glibc: the program's own name

namespace {

tree_segment *Tree = nullptr;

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

// Maps the segment named by KARVEL_TREE; leaves Tree null and says why in
// TreeProblem when it cannot.
__attribute__((constructor)) void tree_at_load() {
  const char *path = getenv(kTreeVariable);
  if (!path || secure_execution()) return;
  const int fd = sys_open(path, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    TreeBudgetsProblem = "cannot be opened (has the ratewall command above it ended?)";
    return;
  }
  struct stat st;
  void *map = MAP_FAILED;
  if (sys_fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(tree_segment)))
    map = mmap(nullptr, sizeof(tree_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  sys_close(fd);
  tree_segment *segment = static_cast<tree_segment *>(map);
  if (map == MAP_FAILED || segment->magic != kTreeMagic || segment->version != kTreeVersion ||
      segment->size != sizeof(tree_segment)) {
    if (map != MAP_FAILED) munmap(map, sizeof(tree_segment));
    TreeBudgetsProblem = "is not a segment of this version of the ratewall command";
    return;
  }
  Tree = segment;
  TreeBudgets = segment;
  pthread_atfork(nullptr, nullptr, forget_slot_in_child);
}

}  // namespace

void tree_count_in(int fd, ssize_t n) { count(fd, n, true); }

void tree_count_out(int fd, ssize_t n) { count(fd, n, false); }

void tree_socket_ended() {
  tree_process *slot = Tree ? __atomic_load_n(&Slot, __ATOMIC_ACQUIRE) : nullptr;
  if (slot) __atomic_store_n(&slot->last_ns, monotonic_ns(), __ATOMIC_RELAXED);
}

void tree_socket_started() {
  if (!Tree) return;
  tree_process *slot = own_slot();
  if (slot) __atomic_fetch_add(&slot->sockets, 1, __ATOMIC_RELAXED);
}
