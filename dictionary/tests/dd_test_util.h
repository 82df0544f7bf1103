// Helpers shared by the dictionary tests: a recorder of event-handler and
// copy-function calls (the handlers take no context, so it is one global),
// a dictionary fixture that installs the recording handlers, a few constant
// hash functions, and a runner for the tests of shipped programs.
#ifndef DD_TEST_SUPPORT_H
#define DD_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dd_table.h"
#include "halvinedd.h"

namespace ddtest {

struct Call {
  std::string what;  // "before_add", ..., "copy"
  const void *first;
  const void *second;
  bool operator==(const Call &o) const {
    return what == o.what && first == o.first && second == o.second;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Call &c) {
  return os << c.what << "(" << c.first << (c.second ? ", " : "") << (c.second ? c.second : "")
            << ")";
}

inline std::vector<Call> &calls() {
  static std::vector<Call> recorded;
  return recorded;
}

inline const char *event_name(int event) {
  static const char *const names[DD_EVENT_TYPE_COUNT] = {"before_add",     "after_add",
                                                         "before_remove",  "after_remove",
                                                         "before_dispose", "after_dispose"};
  return names[event];
}

template <int Event>
void record_event(void *argument) {
  calls().push_back({event_name(Event), argument, nullptr});
}

inline void record_copy(void *added, void *stored) { calls().push_back({"copy", added, stored}); }

inline Call ev(const char *what, const void *argument) { return {what, argument, nullptr}; }

// Installs a recording handler in all six slots.
inline void install_recorders(dd_dictionary *d) {
  const dd_object_event_handler handlers[DD_EVENT_TYPE_COUNT] = {record_event<0>, record_event<1>,
                                                                 record_event<2>, record_event<3>,
                                                                 record_event<4>, record_event<5>};
  for (uint32_t e = 0; e < DD_EVENT_TYPE_COUNT; ++e)
    ASSERT_EQ(dd_set_object_event_handler_for_dictionary(d, e, handlers[e]), DD_STATUS_OK);
}

// A dictionary with recording handlers, disposed at the end of the test
// unless the test disposed it itself (then it sets d to null).
// The keys in insertion order, checking the list's links in both directions.
inline std::vector<std::string> insertion_order(const dd_dictionary *d) {
  std::vector<std::string> keys;
  const dd_entry *previous = nullptr;
  for (const dd_entry *e = d->first_entry; e != nullptr; e = e->list_next) {
    EXPECT_EQ(e->list_prev, previous) << e->key;
    keys.emplace_back(e->key);
    previous = e;
  }
  EXPECT_EQ(d->last_entry, previous);
  return keys;
}

class RecordedDictionary : public ::testing::Test {
 protected:
  void SetUp() override { Make(0); }
  void Make(uint32_t capacity) {
    if (d != nullptr) dd_dispose_dictionary(d);
    d = dd_new_dictionary_with_capacity(capacity);
    ASSERT_NE(d, nullptr);
    install_recorders(d);
    calls().clear();
  }
  void TearDown() override {
    if (d != nullptr) {
      EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
    }
    calls().clear();
  }
  dd_dictionary *d = nullptr;
  int objects[16] = {};
};

// Runs a shell command and returns its standard output; status, if given,
// receives the exit status (-1 when the command did not exit normally).
inline std::string run_command(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Reads in progress that count in a dictionary's counters rather than in a
// reader line: the public active_reads, which the library leaves at 0, and
// its own counter of the reads of threads without a line.
inline int counted_reads(const dd_dictionary *d) {
  return __atomic_load_n(&d->active_reads, __ATOMIC_SEQ_CST) +
         __atomic_load_n(&dd_table::info_of(d)->unlined_reads.count, __ATOMIC_SEQ_CST);
}

inline int32_t hash_always_zero(const char *) { return 0; }
inline int32_t hash_always_seven(const char *) { return 7; }
// Uses the top bit: the library must read the result as unsigned.
inline int32_t hash_with_top_bit(const char *text) {
  return static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(dd_SDBM_hash_string(text)));
}

}  // namespace ddtest

#endif  // DD_TEST_SUPPORT_H
