// The budget interface of the stream pace: what every scope's budget does,
// as one table of operations chosen once, when the settings are read
// (pace_configure). Two implementations: the bucket of the socket and
// process scopes (pacing.cpp), filled at the rate under a short lock, and
// the tree scope's reservation clock in the tree's segment, without a lock
// (tree_budget.cpp). Each owns its clock, its sleeps and refusals and where
// a socket's budget is kept; the pace's callers see only this table.
#pragma once

#include "internal.h"

struct budget_ops {
  // A grant of up to allowed bytes at rate, as pace_take (a peek takes
  // nothing and reports what is there when a useful grant is).
  uint64_t (*take)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                   uint64_t allowed, bool peek, bool dont_wait, bool *refused, pace_wait *wait);
  // The same without waiting nor pausing (pace_try_take).
  uint64_t (*take_now)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                       uint64_t allowed);
  // Whether a useful grant for wanted bytes is there now (pace_allows).
  bool (*allows)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                 uint64_t wanted);
  // Microseconds until the held read queue of record may grant need bytes
  // (the tree reserves the socket's turn meanwhile).
  long (*micros_to_held)(const trackedsocket *record, uint64_t rate, uint64_t need);
  // Datagrams, never split: whether len bytes (at most a budget) are there;
  // sleeping until they are; counting len bytes taken (no further than empty).
  bool (*datagram_fits)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                        size_t len);
  void (*datagram_wait)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                        size_t len);
  void (*datagram_count)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                         size_t len);
  // Bytes granted that the kernel did not take (never beyond one budget).
  void (*give_back)(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                    size_t bytes);
  // A new tracked socket on fd: its budgets (or the shared ones, the first
  // time) start empty.
  void (*started)(int fd);
};

extern const budget_ops kBucketBudget;  // pacing.cpp
extern const budget_ops kTreeBudget;    // tree_budget.cpp
