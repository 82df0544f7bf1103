// Disposal against operations in other threads: lookups running in several
// threads while another thread disposes (the in-progress counters and the
// disposing flag are shared without locks; run under ThreadSanitizer), and a
// disposal that must wait for an add that is still inside its handler.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dd_reader_table.h"
#include "dd_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using ddtest::calls;
using ddtest::ev;

constexpr auto kPatience = std::chrono::seconds(20);

// Spins until the condition holds or the patience runs out; returns whether
// it holds.
template <typename Condition>
bool wait_until(Condition condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- Lookups in several threads while another disposes ----------------------

constexpr int kWorkers = 4;
constexpr int kKeys = 50;
constexpr long kMaxLookupsPerWorker = 50000000;

std::atomic<int> workers_refused{0};
std::atomic<bool> handler_timed_out{false};

// Runs once no operation is in progress and before any entry is freed. It
// holds the disposal until every worker has been refused, so no worker can
// call into the dictionary after its record is freed.
void hold_disposal_until_workers_stop(void *) {
  if (!wait_until([] { return workers_refused.load(std::memory_order_acquire) == kWorkers; }))
    handler_timed_out.store(true);
}

TEST(ConcurrentDisposal, LookupsInSeveralThreadsWhileAnotherDisposes) {
  workers_refused = 0;
  handler_timed_out = false;
  dd_dictionary *d = dd_new_dictionary_with_capacity(kKeys);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_DISPOSE_DICTIONARY,
                                                       hold_disposal_until_workers_stop),
            DD_STATUS_OK);
  std::vector<std::string> keys;
  int objects[kKeys] = {};
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back("key-" + std::to_string(i));
    ASSERT_EQ(dd_add_object_for_key(d, keys.back().c_str(), &objects[i]), DD_STATUS_OK);
  }

  std::atomic<long> lookups_done{0};
  std::atomic<int> wrong_objects{0};
  std::atomic<int> not_refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const auto deadline = Clock::now() + kPatience;
      for (long i = 0; i < kMaxLookupsPerWorker; ++i) {
        const int k = static_cast<int>((i + w) % kKeys);
        void *object = dd_object_for_key(d, keys[k].c_str(), false);
        if (object == nullptr) {
          workers_refused.fetch_add(1, std::memory_order_release);
          return;
        }
        if (object != &objects[k]) wrong_objects.fetch_add(1);
        lookups_done.fetch_add(1, std::memory_order_relaxed);
        if ((i & 1023) == 0 && Clock::now() > deadline) break;
      }
      not_refused.fetch_add(1);
      workers_refused.fetch_add(1, std::memory_order_release);  // let the disposal go on
    });
  }

  int dispose_status = -1;
  std::thread disposer([&] {
    wait_until([&] { return lookups_done.load(std::memory_order_relaxed) >= 1000 * kWorkers; });
    dispose_status = dd_dispose_dictionary(d);
  });
  disposer.join();
  for (auto &t : workers) t.join();

  EXPECT_EQ(dispose_status, DD_STATUS_OK);
  EXPECT_EQ(wrong_objects.load(), 0);
  EXPECT_EQ(not_refused.load(), 0) << "a worker was never refused";
  EXPECT_FALSE(handler_timed_out.load());
  EXPECT_GE(lookups_done.load(), 1000L * kWorkers);
}

// ---- A disposal waits for an add in progress -----------------------------------

std::atomic<bool> add_in_handler{false};
std::atomic<bool> let_add_finish{false};

void record_and_block(void *object) {
  calls().push_back(ev("before_add", object));
  add_in_handler.store(true);
  wait_until([] { return let_add_finish.load(); });
}

TEST(ConcurrentDisposal, WaitsForAnAddInProgressAndRefusesEverythingElse) {
  add_in_handler = false;
  let_add_finish = false;
  calls().clear();
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  ddtest::install_recorders(d);
  ASSERT_EQ(
      dd_set_object_event_handler_for_dictionary(d, DD_EVENT_BEFORE_ADD_OBJECT, record_and_block),
      DD_STATUS_OK);
  const void *identity = d;
  int slow = 0, other = 0;

  int add_status = -1;
  std::thread adder([&] { add_status = dd_add_object_for_key(d, "slow", &slow); });
  ASSERT_TRUE(wait_until([] { return add_in_handler.load(); }));

  std::atomic<bool> disposed{false};
  int dispose_status = -1;
  std::thread disposer([&] {
    dispose_status = dd_dispose_dictionary(d);
    disposed.store(true);
  });
  ASSERT_TRUE(wait_until([d] { return __atomic_load_n(&d->disposing, __ATOMIC_SEQ_CST) != 0; }));

  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_DICTIONARY_DISPOSING);
  EXPECT_EQ(dd_add_object_for_key(d, "other", &other), DD_STATUS_DICTIONARY_DISPOSING);
  EXPECT_EQ(dd_object_for_key(d, "slow", false), nullptr);
  EXPECT_EQ(dd_new_enumerator_for_dictionary(d, false), nullptr);
  // Several polling periods: the disposal must still be waiting for the add.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(disposed.load());

  let_add_finish.store(true);
  adder.join();
  disposer.join();
  EXPECT_EQ(add_status, DD_STATUS_OK);
  EXPECT_EQ(dispose_status, DD_STATUS_OK);
  EXPECT_EQ(calls(),
            (std::vector<ddtest::Call>{ev("before_add", &slow), ev("after_add", &slow),
                                       ev("before_dispose", identity), ev("before_remove", &slow),
                                       ev("after_remove", &slow), ev("after_dispose", identity)}));
  calls().clear();
}

// ---- A disposal waits for an operation still inside the hash function ------

std::atomic<bool> hash_blocks{false};
std::atomic<bool> inside_hash{false};
std::atomic<bool> let_hash_return{false};

// The default hash, which, once armed, holds the caller inside it until the
// test lets it return.
int32_t gated_hash(const char *key) {
  if (hash_blocks.load()) {
    inside_hash.store(true);
    wait_until([] { return let_hash_return.load(); });
  }
  return dd_SDBM_hash_string(key);
}

struct HashWaitCase {
  const char *label;
  // Runs the operation on the key "k" and returns its result as an int.
  long (*operation)(dd_dictionary *);
  long refused;  // its result once it sees the disposal
};

void PrintTo(const HashWaitCase &c, std::ostream *os) { *os << c.label; }

long look_up(dd_dictionary *d) { return reinterpret_cast<long>(dd_object_for_key(d, "k", false)); }
long add_new(dd_dictionary *d) {
  static int object;
  return dd_add_object_for_key(d, "new", &object);
}
long count_retains(dd_dictionary *d) { return dd_retain_count_for_key(d, "k"); }

class DisposalDuringHash : public ::testing::TestWithParam<HashWaitCase> {};

TEST_P(DisposalDuringHash, WaitsForTheOperationAndTheOperationIsRefused) {
  hash_blocks = false;
  inside_hash = false;
  let_hash_return = false;
  calls().clear();
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dd_set_hash_function_for_dictionary(d, gated_hash), DD_STATUS_OK);
  ASSERT_EQ(dd_set_object_event_handler_for_dictionary(
                d, DD_EVENT_AFTER_DISPOSE_DICTIONARY,
                ddtest::record_event<DD_EVENT_AFTER_DISPOSE_DICTIONARY>),
            DD_STATUS_OK);
  int object = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "k", &object), DD_STATUS_OK);
  hash_blocks = true;

  long result = 12345;
  std::thread caller([&] { result = GetParam().operation(d); });
  ASSERT_TRUE(wait_until([] { return inside_hash.load(); }));

  std::atomic<bool> disposed{false};
  int dispose_status = -1;
  std::thread disposer([&] {
    dispose_status = dd_dispose_dictionary(d);
    disposed.store(true);
  });
  // Several polling periods: the disposal must wait for the operation that
  // is still hashing its key.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(disposed.load()) << "the dictionary was freed under its hash function";

  let_hash_return = true;
  caller.join();
  disposer.join();
  hash_blocks = false;
  EXPECT_EQ(result, GetParam().refused);
  EXPECT_EQ(dispose_status, DD_STATUS_OK);
  EXPECT_EQ(calls().size(), 1u);
  calls().clear();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DisposalDuringHash,
    ::testing::Values(HashWaitCase{"lookup", look_up, 0},
                      HashWaitCase{"add", add_new, DD_STATUS_DICTIONARY_DISPOSING},
                      HashWaitCase{"retain_count", count_retains, -1}),
    [](const ::testing::TestParamInfo<HashWaitCase> &p) { return std::string(p.param.label); });

// ---- Where reads are announced ------------------------------------------------

// A thread's reads are announced in a line of its own, seven deep; reads
// nested deeper (here a hash function that looks up again) count in the
// dictionary's counter, and every one of them is over when the outermost
// returns.
dd_dictionary *nesting_dictionary = nullptr;
int nesting_depth = 0;
std::vector<int> counted_at_depth;

int32_t nesting_hash(const char *key) {
  counted_at_depth.push_back(ddtest::counted_reads(nesting_dictionary));
  if (nesting_depth < 9) {
    ++nesting_depth;
    dd_object_for_key(nesting_dictionary, "k", false);
  }
  return dd_SDBM_hash_string(key);
}

TEST(ReadAnnouncements, OwnLineFirstThenActiveReads) {
  dd_dictionary *d = dd_new_dictionary();
  ASSERT_NE(d, nullptr);
  int object = 0;
  ASSERT_EQ(dd_add_object_for_key(d, "k", &object), DD_STATUS_OK);  // the default hash
  d->hash_function = nesting_hash;  // by hand: the setter refuses while entries are held
  nesting_dictionary = d;
  nesting_depth = 1;
  counted_at_depth.clear();
  std::thread reader([&] { EXPECT_EQ(dd_object_for_key(d, "k", false), &object); });
  reader.join();
  EXPECT_EQ(counted_at_depth, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(ddtest::counted_reads(d), 0);
  d->hash_function = dd_SDBM_hash_string;
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

}  // namespace

namespace {

// ---- Threads beyond the reader lines -------------------------------------------

// Holders take every reader line (each reads once, then waits); a thread
// that reads then has no line and its read counts in the dictionary's
// counter. Once the holders have ended and given their lines back, that
// thread's next read takes a free line and counts nowhere.
constexpr size_t kHolderStack = 256 * 1024;

std::atomic<int> holders_ready{0};
std::atomic<bool> holders_go{false};
dd_dictionary *held_dictionary = nullptr;

void *hold_a_line(void *) {
  dd_object_for_key(held_dictionary, "held", false);
  holders_ready.fetch_add(1);
  while (!holders_go.load()) std::this_thread::yield();
  return nullptr;
}

dd_dictionary *recorded_dictionary = nullptr;
std::vector<int> counted_during_read;
int32_t recording_hash(const char *key) {
  counted_during_read.push_back(ddtest::counted_reads(recorded_dictionary));
  return dd_SDBM_hash_string(key);
}

TEST(ReaderLines, ThreadWithoutALineTakesOneOnceALineIsFree) {
  held_dictionary = dd_new_dictionary();
  recorded_dictionary = dd_new_dictionary();
  ASSERT_NE(held_dictionary, nullptr);
  ASSERT_NE(recorded_dictionary, nullptr);
  int object = 0;
  ASSERT_EQ(dd_add_object_for_key(held_dictionary, "held", &object), DD_STATUS_OK);
  ASSERT_EQ(dd_set_hash_function_for_dictionary(recorded_dictionary, recording_hash), DD_STATUS_OK);
  ASSERT_EQ(dd_add_object_for_key(recorded_dictionary, "k", &object), DD_STATUS_OK);
  holders_ready = 0;
  holders_go = false;
  counted_during_read.clear();

  // More holders than lines, so that every line is taken whatever other
  // threads of this program hold.
  const int holders = static_cast<int>(dd_readers::kReaderLines) + 8;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kHolderStack), 0);
  std::vector<pthread_t> threads(static_cast<size_t>(holders));
  int started = 0;
  for (pthread_t &t : threads) {
    if (pthread_create(&t, &attributes, hold_a_line, nullptr) != 0) break;
    ++started;
  }
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, holders);
  ASSERT_TRUE(wait_until([&] { return holders_ready.load() == holders; }));

  std::atomic<int> step{0};
  std::thread reader([&] {
    EXPECT_EQ(dd_object_for_key(recorded_dictionary, "k", false), &object);  // no line free
    step = 1;
    wait_until([&] { return step.load() == 2; });
    EXPECT_EQ(dd_object_for_key(recorded_dictionary, "k", false), &object);  // lines free
  });
  ASSERT_TRUE(wait_until([&] { return step.load() == 1; }));
  holders_go = true;
  for (pthread_t &t : threads) pthread_join(t, nullptr);
  step = 2;
  reader.join();
  EXPECT_EQ(counted_during_read, (std::vector<int>{1, 0}))
      << "the second read should have taken a line given back by an ended holder";
  EXPECT_EQ(ddtest::counted_reads(recorded_dictionary), 0);
  EXPECT_EQ(dd_dispose_dictionary(recorded_dictionary), DD_STATUS_OK);
  EXPECT_EQ(dd_dispose_dictionary(held_dictionary), DD_STATUS_OK);
}

}  // namespace
