// Randomized differential test: seeded random sequences of adds, lookups,
// retains, releases, removals, reverse lookups and enumerator steps run on a
// dictionary and on a small reference model side by side; every result and
// every handler call is compared. DD_DIFF_SEED=<n> replays one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dd_table.h"
#include "dd_test_util.h"

namespace {

using ddtest::Call;
using ddtest::calls;
using ddtest::ev;

// Small on purpose for 1500 operations: the same keys keep being added, retained, removed and
// added again. The last two places go to the special keys of make_pool.
constexpr int kPoolSize = 24;
constexpr int kOperationsPerSeed = 1500;
constexpr int kSeeds = 40;
// With two enumerators alive, one can stand on an entry while the other passes it or the entry is
// marked for removal.
constexpr int kEnumerators = 2;

// ---- The reference model ----------------------------------------------------

struct ModelEntry {
  std::string key;
  int *object;
  // Starts at 1 and never falls below it. An entry is erased only at 1, so a higher count keeps it
  // in the list even when marked.
  unsigned retain = 1;
  bool marked = false;
};

struct ModelEnumerator {
  bool live = false;
  bool reverse = false;
  // The entry to be delivered next, null past the end. It holds a reference on that entry, which
  // keeps this raw pointer valid. A live enumerator with null here is at its end, which is
  // different from one not created.
  ModelEntry *current = nullptr;
};

// Keeps entries in insertion order and finds them by comparing normalised keys, with no hashing at
// all. Alongside, it writes down the handler calls that the dictionary should make. The unique_ptr
// elements keep entry addresses stable while the list changes.
class Model {
 public:
  ModelEntry *find(const std::string &key) {
    for (auto &e : order_)
      if (e->key == key) return e.get();
    return nullptr;
  }
  int add(const std::string &key, int *object) {
    if (find(key) != nullptr) return DD_STATUS_KEY_EXISTS;
    expected_.push_back(ev("before_add", object));
    order_.push_back(std::make_unique<ModelEntry>(ModelEntry{key, object}));
    expected_.push_back(ev("after_add", object));
    return DD_STATUS_OK;
  }
  int release(const std::string &key) {
    ModelEntry *e = find(key);
    if (e == nullptr) return DD_STATUS_KEY_NOT_FOUND;
    // Releasing an unmarked entry at 1 succeeds and changes nothing. A marked entry at 2 drops to
    // 1 and is erased in the same call.
    if (e->retain > 1) --e->retain;
    if (e->retain == 1 && e->marked) erase(e);
    return DD_STATUS_OK;
  }
  int remove(const std::string &key) {
    ModelEntry *e = find(key);
    if (e == nullptr) return DD_STATUS_KEY_NOT_FOUND;
    e->marked = true;
    // With a count of 3 the entry only gets its mark and goes with the second release after this.
    if (e->retain == 1) erase(e);
    return DD_STATUS_OK;
  }
  // The entry must still be in the list, because its position is looked up here. Callers therefore
  // step on before they release it.
  ModelEntry *neighbour(ModelEntry *e, bool reverse) {
    auto it = std::find_if(order_.begin(), order_.end(), [e](auto &p) { return p.get() == e; });
    if (reverse) return it == order_.begin() ? nullptr : std::prev(it)->get();
    ++it;
    return it == order_.end() ? nullptr : it->get();
  }
  ModelEntry *start(bool reverse) {
    if (order_.empty()) return nullptr;
    return reverse ? order_.back().get() : order_.front().get();
  }
  // Retains the new entry but leaves the old one to the caller, who must release it afterwards. In
  // the other order, a reset that returns to the same marked entry could erase it first.
  void arrive(ModelEnumerator &en, ModelEntry *e) {
    if (e != nullptr && e->retain != 0) ++e->retain;
    en.current = e;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (auto &e : order_) k.push_back(e->key);
    return k;
  }
  size_t size() const { return order_.size(); }
  std::vector<Call> &expected() { return expected_; }

 private:
  void erase(ModelEntry *e) {
    // Saved first, because erasing the list element frees the entry and the second event still
    // needs the object.
    int *object = e->object;
    expected_.push_back(ev("before_remove", object));
    order_.erase(std::find_if(order_.begin(), order_.end(), [e](auto &p) { return p.get() == e; }));
    expected_.push_back(ev("after_remove", object));
  }
  std::list<std::unique_ptr<ModelEntry>> order_;
  std::vector<Call> expected_;
};

// ---- Keys -------------------------------------------------------------------

std::vector<std::string> make_pool() {
  std::vector<std::string> pool;
  for (int i = 0; i < kPoolSize - 2; ++i) pool.push_back("k" + std::to_string(i * 7919));
  pool.push_back(std::string(130, 'L'));  // stored cut to 128
  pool.push_back("in ner\bblank");
  return pool;
}

// Drops no leading blanks, because no pool key begins with one. The 130-letter key comes out with
// 128.
std::string normalised(const std::string &key) {
  const std::string cut = key.substr(0, 128);
  const size_t end = cut.find_last_not_of(" \b");
  return cut.substr(0, end + 1);
}

// Adds up to three blanks before and two after: every form names the same key.
std::string decorate(const std::string &key, std::mt19937 &rng) {
  static const char blanks[] = {' ', '\b'};
  std::string s;
  for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += blanks[rng() % 2];
  s += key;
  // Blanks after a longer key would fall behind the cut and test nothing. The three leading ones
  // at most stay well below the limit of 32.
  if (key.size() <= 128)
    for (int n = static_cast<int>(rng() % 3); n > 0; --n) s += blanks[rng() % 2];
  return s;
}

// ---- Dictionary layouts ---------------------------------------------------------

// Folds the keys of the pool into buckets 0 and 1 of the largest table, with
// distinct hashes: long chains in a table made for 100,000 keys.
int32_t two_buckets_hash(const char *key) {
  // The product is a multiple of 32771, so the remainder is h % 2: h = 7 gives 32771 * 8 + 1 =
  // 262169, bucket 1. The factor runs from 1 to 65521, which keeps the result above 0 and below
  // 2^31.
  const uint32_t h = static_cast<uint32_t>(dd_SDBM_hash_string(key));
  return static_cast<int32_t>(32771u * (1 + h % 65521) + h % 2);
}

// All keys in bucket 5 of the largest table.
int32_t one_bucket_hash(const char *key) {
  const uint32_t h = static_cast<uint32_t>(dd_SDBM_hash_string(key));
  return static_cast<int32_t>(32771u * (1 + h % 65521) + 5);
}

struct Layout {
  const char *label;
  uint32_t capacity;
  dd_hash_function hash;
  int seeds;
};

// Seven buckets make long shared chains, and an index made for one entry
// grows; 257 makes mostly single entries; in tables made for 100,000 and
// 1,000,000 keys every key lies in one or two chains.
const Layout kLayouts[] = {
    {"7 buckets", 1, dd_SDBM_hash_string, kSeeds},
    {"257 buckets", 0, dd_SDBM_hash_string, kSeeds},
    {"two chains", 100000, two_buckets_hash, kSeeds / 4},
    {"one chain", 1000000, one_bucket_hash, kSeeds / 4},
};

// ---- The driver ---------------------------------------------------------------

class Differential {
 public:
  Differential(unsigned seed, const Layout &layout)
      : rng_(seed), pool_(make_pool()), hash_(layout.hash) {
    d_ = dd_new_dictionary_with_capacity(layout.capacity);
    // The SDBM function is the default already. Another one has to be set now, while the
    // dictionary is empty.
    if (hash_ != dd_SDBM_hash_string) {
      EXPECT_EQ(dd_set_hash_function_for_dictionary(d_, hash_), DD_STATUS_OK);
    }
    ddtest::install_recorders(d_);
    calls().clear();
  }

  void run(int operations) {
    // A failed ASSERT in a helper only returns from that helper, so the loop has to ask for fatal
    // failures itself.
    for (int step = 0; step < operations && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      one_operation();
      EXPECT_EQ(calls(), model_.expected());
      calls().clear();
      model_.expected().clear();
      EXPECT_EQ(dd_object_count(d_), static_cast<int>(model_.size()));
      check_buckets();
      if (const char *wrong = dd_table::check_index(d_)) ADD_FAILURE() << wrong;
      // After the first difference the dictionary and the model no longer match, and further steps
      // would only report its consequences.
      if (::testing::Test::HasFailure()) return;
    }
    finish();
  }

 private:
  // Every entry sits in the bucket of its hash, and the setters are accepted
  // exactly when the dictionary is empty. In the largest tables the keys lie
  // in the first buckets only, so those are the ones walked.
  void check_buckets() {
    int occupied = 0;
    size_t chained = 0;
    // The two folding hashes use buckets 0, 1 and 5, so six are enough. The comparison of chained
    // with the model's size would expose an entry lying outside them.
    const uint32_t walked = d_->table_size > 257 ? 6 : d_->table_size;
    for (uint32_t b = 0; b < walked; ++b) {
      occupied += d_->buckets[b] != nullptr;
      for (const dd_entry *e = d_->buckets[b]; e != nullptr; e = e->chain_next, ++chained)
        ASSERT_EQ(e->hash % d_->table_size, b) << e->key;
    }
    EXPECT_EQ(d_->occupied_buckets, occupied);
    EXPECT_EQ(chained, model_.size());
    // Sets the function already in use, so acceptance changes nothing and the check can run after
    // every step.
    EXPECT_EQ(dd_set_hash_function_for_dictionary(d_, hash_),
              model_.size() == 0 ? DD_STATUS_OK : DD_STATUS_DICTIONARY_NOT_EMPTY);
  }

  void one_operation() {
    const int pick = static_cast<int>(rng_() % kPoolSize);
    const std::string key = normalised(pool_[pick]);
    // Drawn before the switch even where it goes unused.
    const std::string spelled = decorate(pool_[pick], rng_);
    switch (rng_() % 11) {
      case 0:
      case 1: {
        EXPECT_EQ(dd_add_object_for_key(d_, spelled.c_str(), &objects_[pick]),
                  model_.add(key, &objects_[pick]));
        break;
      }
      case 2: {
        const bool retain = rng_() % 2 == 0;
        ModelEntry *e = model_.find(key);
        EXPECT_EQ(dd_object_for_key(d_, spelled.c_str(), retain), e ? e->object : nullptr);
        if (e && retain) {
          ++e->retain;
          // Remembers the reference, so that release_something can give it back later. The same
          // key may be listed several times, once for each reference.
          owed_.push_back(key);
        }
        break;
      }
      case 3: {
        ModelEntry *e = model_.find(key);
        EXPECT_EQ(dd_retain_count_for_key(d_, spelled.c_str()),
                  e ? static_cast<int>(e->retain) : 0);
        break;
      }
      case 4:
        release_something(spelled, key);
        break;
      case 5:
        EXPECT_EQ(dd_remove_object_for_key(d_, spelled.c_str()), model_.remove(key));
        break;
      case 6: {
        const bool retain = rng_() % 4 == 0;
        const uint32_t hash = static_cast<uint32_t>(hash_(key.c_str()));
        ModelEntry *e = model_.find(key);
        const char *got = dd_key_for_hash(d_, hash, retain);
        if (e == nullptr) {
          EXPECT_EQ(got, _EMPTY_CSTRING);
        } else {
          EXPECT_EQ(std::string(got), key);
          if (retain) {
            ++e->retain;
            owed_.push_back(key);
          }
        }
        break;
      }
      default:
        enumerator_operation();
        break;
    }
  }

  // Releases a reference the test owns, or a key that nobody holds (which
  // must leave its count at 1 or report it missing), never an enumerator's.
  void release_something(const std::string &spelled, const std::string &key) {
    if (!owed_.empty() && rng_() % 4 != 0) {
      const size_t i = rng_() % owed_.size();
      const std::string owed = owed_[i];
      owed_.erase(owed_.begin() + static_cast<long>(i));
      EXPECT_EQ(dd_release_object_for_key(d_, owed.c_str()), model_.release(owed));
      return;
    }
    ModelEntry *e = model_.find(key);
    // A count above 1 means that an enumerator or owed_ holds the entry, and releasing here would
    // take that reference away.
    if (e != nullptr && e->retain != 1) return;
    EXPECT_EQ(dd_release_object_for_key(d_, spelled.c_str()), model_.release(key));
  }

  void enumerator_operation() {
    const int n = static_cast<int>(rng_() % kEnumerators);
    ModelEnumerator &m = model_enumerators_[n];
    dd_enumerator *&en = enumerators_[n];
    if (!m.live) {
      m.reverse = rng_() % 2 == 0;
      en = dd_new_enumerator_for_dictionary(d_, m.reverse);
      ASSERT_NE(en, nullptr);
      m.live = true;
      // A new enumerator retains its first entry at once, before anything is delivered.
      model_.arrive(m, model_.start(m.reverse));
      return;
    }
    switch (rng_() % 6) {
      case 0:
        EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
        if (m.current) model_.release(m.current->key);
        m = ModelEnumerator{};
        en = nullptr;
        return;
      case 1: {
        EXPECT_EQ(dd_reset_enumerator(en), DD_STATUS_OK);
        // arrive overwrites current, so the old entry is kept for the release that follows.
        ModelEntry *left = m.current;
        model_.arrive(m, model_.start(m.reverse));
        if (left) model_.release(left->key);
        return;
      }
      default: {
        const bool keep = rng_() % 3 == 0;
        const char *key = nullptr;
        void *object = nullptr;
        EXPECT_EQ(dd_next_key_and_object_in_enumeration(en, &key, &object, keep), DD_STATUS_OK);
        // At the end the call still succeeds but delivers null for both, and it goes on doing so
        // until a reset.
        if (m.current == nullptr) {
          EXPECT_EQ(key, nullptr);
          EXPECT_EQ(object, nullptr);
          return;
        }
        ModelEntry *delivered = m.current;
        // Copied because the release below may erase the entry, if it was marked and this was its
        // last extra reference.
        const std::string expected_key = delivered->key;
        int *expected_object = delivered->object;
        model_.arrive(m, model_.neighbour(delivered, m.reverse));
        // With keep, the enumerator's reference passes to the caller, so the model's count stays
        // as it is and the key joins owed_.
        if (keep)
          owed_.push_back(expected_key);
        else
          model_.release(expected_key);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(std::string(key), expected_key);  // readable even if just removed
        EXPECT_EQ(object, expected_object);
        return;
      }
    }
  }

  void finish() {
    std::vector<std::string> actual;
    for (const dd_entry *e = d_->first_entry; e != nullptr; e = e->list_next)
      actual.emplace_back(e->key);
    EXPECT_EQ(actual, model_.keys());
    // Live enumerators go before the dictionary they refer to. Their releases may still remove
    // marked entries, and those handler calls are discarded below without comparison.
    for (dd_enumerator *en : enumerators_)
      if (en != nullptr) {
        EXPECT_EQ(dd_dispose_enumerator(en), DD_STATUS_OK);
      }
    EXPECT_EQ(dd_dispose_dictionary(d_), DD_STATUS_OK);
    calls().clear();
  }

  std::mt19937 rng_;
  std::vector<std::string> pool_;
  dd_hash_function hash_;
  // Only the addresses matter: each pool key has its own object, so a mix-up between entries shows
  // in results and events.
  int objects_[kPoolSize] = {};
  dd_dictionary *d_ = nullptr;
  Model model_;
  std::vector<std::string> owed_;
  dd_enumerator *enumerators_[kEnumerators] = {};
  ModelEnumerator model_enumerators_[kEnumerators];
};

// The dictionary identifies keys by hash and the model by text. Two pool keys with equal hashes
// would make them disagree without any error in the dictionary.
TEST(Differential, PoolKeysHaveDistinctHashes) {
  for (const Layout &layout : kLayouts) {
    std::map<uint32_t, std::string> seen;
    for (const std::string &key : make_pool()) {
      const uint32_t h = static_cast<uint32_t>(layout.hash(normalised(key).c_str()));
      EXPECT_TRUE(seen.emplace(h, key).second)
          << layout.label << ": " << key << " merges with " << seen[h];
    }
  }
}

TEST(Differential, RandomOperationsMatchTheModel) {
  std::vector<unsigned> seeds;
  if (const char *fixed = std::getenv("DD_DIFF_SEED")) {
    seeds.push_back(static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)));
  } else {
    for (unsigned s = 1; s <= kSeeds; ++s) seeds.push_back(s);
  }
  for (const Layout &layout : kLayouts) {
    for (unsigned seed : seeds) {
      // Seeds ascend, so the first one past the layout's share ends it: the two large tables run
      // 10 of the 40. A single replayed seed is exempt and runs on every layout.
      if (seeds.size() > 1 && static_cast<int>(seed) > layout.seeds) break;
      SCOPED_TRACE("DD_DIFF_SEED=" + std::to_string(seed) + " " + layout.label);
      Differential(seed, layout).run(kOperationsPerSeed);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
