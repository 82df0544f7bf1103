// The shared memory segment of a process tree: made by the ratewall command
// at the top of the tree, mapped by libratewall in every process under it
// (found through KARVEL_TREE, a path the library opens at load), and read by
// the command when the tree is done. It holds the tree's two budgets and one
// statistics slot per process that had tracked sockets. Everything in it is
// changed with atomic operations only: no lock, so a process killed at any
// instruction leaves nothing held.
// Plain C layout, shared by the library (C++ without its runtime, libc only) and the command.
#pragma once

#include <fcntl.h>
#include <stdint.h>

constexpr const char *kTreeVariable = "KARVEL_TREE";
constexpr uint32_t kTreeMagic = 0x52574c54;  // "TLWR" in memory
constexpr uint32_t kTreeVersion = 2;
constexpr uint32_t kTreeProcesses = 1024;
constexpr int kTreeNameBytes = 16;
constexpr uint32_t kTreeUnlimited = 64;
constexpr int kTreeUnlimitedPathBytes = 256;
constexpr int kTreeUnlimitedWhyBytes = 192;
// How many jobs around a job (ratewall commands inside ratewall commands)
// keep their ceilings over it.
constexpr int kTreeOuterLevels = 4;
// The seals the command puts on the segment's memfd, which the library
// requires: its size can never change, nor its seals.
constexpr int kTreeSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;

// One direction's budget, as a reservation clock: next_free is the moment
// (CLOCK_MONOTONIC nanoseconds) up to which the budget is spent. A grant of
// n bytes at rate R moves it forward by n/R seconds with one compare-and-
// swap and then waits, with nothing held, until that moment. It is 0 until
// the tree's first tracked socket sets it to that moment: the budget starts
// empty there. Alone on its cache line, so the two directions do not
// contend.
struct alignas(64) tree_budget {
  int64_t next_free;
};

// What one process did on its tracked sockets. pid is 0 while the slot is
// free; a process claims the next free slot once, at its first tracked
// socket or byte.
struct tree_process {
  int32_t pid;
  uint32_t sockets;
  uint64_t bytes_in;   // taken from the kernel on tracked sockets
  uint64_t bytes_out;  // taken by the kernel from tracked sockets
  int64_t first_ns;    // CLOCK_MONOTONIC: the slot was claimed
  int64_t last_ns;     // the last byte either way, or the end of a tracked socket
  char name[kTreeNameBytes];
};

// A program of the tree that runs unlimited (a static, Go or 32-bit program,
// or a script run by one), noted by the library in the process that started
// it, with the phrase of its warning. ready turns 1 once the strings are
// written.
struct tree_unlimited {
  int32_t pid;  // the process that started it
  uint32_t ready;
  char path[kTreeUnlimitedPathBytes];
  char why[kTreeUnlimitedWhyBytes];
};

struct tree_segment {
  uint32_t magic;
  uint32_t version;
  uint32_t size;     // sizeof(tree_segment), checked by the library
  uint32_t claimed;  // slots handed out; beyond kTreeProcesses, processes not counted
  tree_budget read;
  tree_budget write;
  tree_process process[kTreeProcesses];
  uint32_t unlimited_claimed;  // entries handed out; beyond kTreeUnlimited, not noted
  tree_unlimited unlimited[kTreeUnlimited];
};
