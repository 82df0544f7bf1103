// Fuzz target: the input is a program of dictionary operations, run on one
// dictionary at a time and, step by step, on a small model of it written
// from the library's rules. After every operation the status or result, the
// sequence of handler and copy-function calls, the entry count and every
// entry's retain count and stored key agree with the model, or the target
// stops with both sides printed.
//
// Operations: add; lookup with and without retain; retain count; release;
// remove; reverse lookup by hash with and without retain; up to four
// enumerators created, stepped (keep or not), reset and disposed in either
// direction while entries come and go; the three setters (each of the ten
// hash functions, three of a caller's own, null arguments, event types out of
// range); size queries; calls with null handles; a failed allocation on
// demand; disposal and a new dictionary of a chosen capacity.
//
// Input: a pool of up to eight keys (a count byte, then a length byte and
// that many bytes for each), then operations of one code byte and operands.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "dictionary_own_hashes.h"
#include "dictionary_reference.h"
#include "fuzz_support.h"
#include "halvinedd.h"

/* --- Allocation failure on demand ------------------------------------------ */
// The link wraps malloc and calloc. The wrapper fails one allocation only
// while armed, and the target arms it around a single library call.

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);

namespace {
bool g_fail_armed = false;
bool g_fail_consumed = false;
}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
  if (g_fail_armed) {
    g_fail_armed = false;
    g_fail_consumed = true;
    return nullptr;
  }
  return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size) {
  if (g_fail_armed) {
    g_fail_armed = false;
    g_fail_consumed = true;
    return nullptr;
  }
  return __real_calloc(count, size);
}

namespace {

/* --- Reference table sizes -------------------------------------------------- */

bool is_prime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t f = 2; f * f <= n; ++f)
    if (n % f == 0) return false;
  return true;
}

uint32_t next_prime_not_below(uint32_t n) {
  while (!is_prime(n)) ++n;
  return n;
}

// The bucket count for a requested capacity, from the sizing rules.
uint32_t reference_table_size(uint32_t n) {
  static const uint32_t small_sizes[] = {7, 11, 17, 37, 67, 131, 193, 257};
  for (uint32_t size : small_sizes)
    if (n <= size) return size;
  if (n > 32768) return 32771;
  const uint32_t entry = (n + 255) / 256;
  // Three entries of the table are not the smallest prime, by the rules.
  if (entry == 3) return 787;
  if (entry == 46) return 11779;
  if (entry == 119) return 30469;
  return next_prime_not_below(256 * entry);
}

/* --- Recorded calls ------------------------------------------------------- */

constexpr int kCopyCall = DD_EVENT_TYPE_COUNT;

struct Call {
  int what;  // an event number, or kCopyCall
  const void *first;
  const void *second;
  bool operator==(const Call &o) const {
    return what == o.what && first == o.first && second == o.second;
  }
};

std::vector<Call> g_calls;

template <int Event>
void record_event(void *argument) {
  g_calls.push_back({Event, argument, nullptr});
}

void record_copy(void *added, void *stored) { g_calls.push_back({kCopyCall, added, stored}); }

const dd_object_event_handler kRecorders[DD_EVENT_TYPE_COUNT] = {
    record_event<0>, record_event<1>, record_event<2>,
    record_event<3>, record_event<4>, record_event<5>};

/* --- Hash functions ------------------------------------------------------- */

const dd_hash_function kLibraryHashes[ref::kHashFunctionCount] = {
    dd_SDBM_hash_string, dd_SDBM_hash_string_toupper, dd_DJB_hash_string,
    dd_DJB_hash_string_toupper, dd_ELF_hash_string, dd_ELF_hash_string_toupper,
    dd_FNVM_hash_string, dd_FNVM_hash_string_toupper, dd_HSIEH_hash_string,
    dd_HSIEH_hash_string_toupper};

constexpr int kSpreadHash = ref::kHashFunctionCount;
constexpr int kCoarseHash = kSpreadHash + 1;
constexpr int kCrowdingHash = kCoarseHash + 1;
constexpr int kNullHash = kCrowdingHash + 1;

dd_hash_function hash_function(int choice) {
  if (choice < ref::kHashFunctionCount) return kLibraryHashes[choice];
  if (choice == kSpreadHash) return own::spread_hash;
  if (choice == kCoarseHash) return own::coarse_hash;
  if (choice == kCrowdingHash) return own::crowding_hash;
  return nullptr;
}

uint32_t model_hash(int choice, const std::string &text) {
  if (choice < ref::kHashFunctionCount) return static_cast<uint32_t>(ref::hash(choice, text.c_str()));
  if (choice == kSpreadHash) return own::spread(text.c_str());
  return choice == kCoarseHash ? own::coarse(text.c_str()) : own::crowding(text.c_str());
}

/* --- The model -------------------------------------------------------------- */

struct Entry {
  uint32_t hash;
  std::string key;
  void *object;
  uint32_t retain;
  bool marked;
  uint32_t caller_refs;  // references the caller took and still owes back
};

constexpr int kEnumerators = 4;

struct Enumerator {
  dd_enumerator *real = nullptr;
  bool reverse = false;
  Entry *current = nullptr;  // null: past the end
};

struct Model {
  dd_dictionary *d = nullptr;
  uint32_t table_size = 257;
  int hash_choice = 0;
  bool copy_set = false;
  bool handler_set[DD_EVENT_TYPE_COUNT] = {};
  std::list<Entry> entries;  // insertion order
  Enumerator en[kEnumerators];
  std::vector<Call> expected;

  void event(int e, const void *argument) {
    if (handler_set[e]) expected.push_back({e, argument, nullptr});
  }

  Entry *find(uint32_t hash) {
    for (Entry &e : entries)
      if (e.hash == hash) return &e;
    return nullptr;
  }

  std::list<Entry>::iterator position(const Entry *e) {
    return std::find_if(entries.begin(), entries.end(), [e](const Entry &x) { return &x == e; });
  }

  void remove_entry(Entry *e) {
    void *object = e->object;
    event(DD_EVENT_BEFORE_REMOVE_OBJECT, object);
    entries.erase(position(e));
    event(DD_EVENT_AFTER_REMOVE_OBJECT, object);
  }

  // The release by key that enumerators and callers make.
  void release(Entry *e) {
    if (e->retain > 1) --e->retain;
    if (e->retain == 1 && e->marked) remove_entry(e);
  }

  void arrive(Enumerator &n, Entry *e) {
    if (e != nullptr && e->retain != 0) ++e->retain;
    n.current = e;
  }

  Entry *walk_start(const Enumerator &n) {
    if (entries.empty()) return nullptr;
    return n.reverse ? &entries.back() : &entries.front();
  }

  Entry *neighbour(const Enumerator &n, Entry *e) {
    auto it = position(e);
    if (n.reverse) return it == entries.begin() ? nullptr : &*std::prev(it);
    ++it;
    return it == entries.end() ? nullptr : &*it;
  }
};

// What the model makes of a caller's key text.
struct KeyView {
  bool valid;
  uint32_t hash;  // 0 when invalid or refused
  std::string text;
};

KeyView view(const Model &m, const char *raw) {
  const ref::Key k = ref::normalise(raw);
  KeyView v{k.valid, 0, k.text};
  if (k.valid) v.hash = model_hash(m.hash_choice, k.text);
  return v;
}

/* --- Keys from the input ---------------------------------------------------- */

// A key as the caller passes it, in a block of exactly its size.
class CallerKey {
 public:
  CallerKey() = default;
  explicit CallerKey(const std::string &text) : bytes_(text.size() + 1) {
    memcpy(bytes_.data(), text.c_str(), text.size() + 1);
  }
  const char *get() const { return is_null_ ? nullptr : bytes_.data(); }
  static CallerKey null_key() {
    CallerKey k;
    k.is_null_ = true;
    return k;
  }

 private:
  std::vector<char> bytes_;
  bool is_null_ = false;
};

std::string read_text(fuzz::Reader &in) {
  size_t got = 0;
  const uint8_t *bytes = in.bytes(in.u8(), &got);
  std::string text(reinterpret_cast<const char *>(bytes), got);
  return text.substr(0, text.find('\0'));
}

// An operand naming a key: a pool key as it is, with blanks in front or
// behind, a null key, or a text given inline.
CallerKey read_key(fuzz::Reader &in, const std::vector<std::string> &pool) {
  const uint8_t k = in.u8();
  if (k >= 0xE0 || pool.empty()) return CallerKey(read_text(in));
  const std::string &base = pool[k % pool.size()];
  switch ((k >> 3) & 3) {
    case 0:
      return CallerKey(base);
    case 1: {
      const uint8_t n = in.u8();
      std::string blanks;
      for (int i = 0; i < n % 40; ++i) blanks += (n & (1 << (i % 8))) ? '\b' : ' ';
      return CallerKey(blanks + base);
    }
    case 2:
      return CallerKey(base + std::string(1 + in.u8() % 4, (k & 0x40) ? '\b' : ' '));
    default:
      return CallerKey::null_key();
  }
}

char g_objects[255];

void *read_object(fuzz::Reader &in) {
  const uint8_t b = in.u8();
  return b == 0xFF ? nullptr : &g_objects[b];
}

/* --- Checks ----------------------------------------------------------------- */

void check_calls(Model &m) {
  if (g_calls == m.expected) {
    g_calls.clear();
    m.expected.clear();
    return;
  }
  fprintf(stderr, "\nhandler calls expected:");
  for (const Call &c : m.expected) fprintf(stderr, " %d(%p,%p)", c.what, c.first, c.second);
  fprintf(stderr, "\nhandler calls made:    ");
  for (const Call &c : g_calls) fprintf(stderr, " %d(%p,%p)", c.what, c.first, c.second);
  fprintf(stderr, "\n(0 before-add, 1 after-add, 2 before-remove, 3 after-remove, "
                  "4 before-dispose, 5 after-dispose, 6 copy)\n");
  FUZZ_EXPECT(false, "handler call sequences differ");
}

// Every entry of the model is in the dictionary with its key and count.
void check_state(Model &m) {
  FUZZ_EXPECT_EQ(dd_object_count(m.d), m.entries.size(), "object count");
  for (const Entry &e : m.entries) {
    const char *key = dd_key_for_hash(m.d, e.hash, false);
    FUZZ_EXPECT(key != nullptr && key != _EMPTY_CSTRING, "entry with hash %u is missing", e.hash);
    FUZZ_EXPECT(e.key == key, "entry with hash %u holds another key", e.hash);
    FUZZ_EXPECT_EQ(dd_retain_count_for_key(m.d, e.key.c_str()), e.retain, "retain count");
  }
}

/* --- Operations ----------------------------------------------------------- */

void do_add(Model &m, const CallerKey &key, void *object) {
  const KeyView v = view(m, key.get());
  const bool fail = g_fail_armed;
  int expected;
  if (object == nullptr) {
    expected = DD_STATUS_INVALID_OBJECT;
  } else if (!v.valid) {
    expected = DD_STATUS_INVALID_KEY;
  } else if (v.hash == 0) {
    expected = DD_STATUS_INVALID_HASH;
  } else if (Entry *stored = m.find(v.hash)) {
    if (m.copy_set) {
      m.expected.push_back({kCopyCall, object, stored->object});
      expected = DD_STATUS_OK;
    } else {
      expected = DD_STATUS_KEY_EXISTS;
    }
  } else {
    m.event(DD_EVENT_BEFORE_ADD_OBJECT, object);
    if (fail) {
      expected = DD_STATUS_ALLOCATION_FAILED;
    } else {
      m.entries.push_back(Entry{v.hash, v.text, object, 1, false, 0});
      m.event(DD_EVENT_AFTER_ADD_OBJECT, object);
      expected = DD_STATUS_OK;
    }
  }
  FUZZ_EXPECT_EQ(dd_add_object_for_key(m.d, key.get(), object), expected, "add status");
}

void do_lookup(Model &m, const CallerKey &key, bool retain) {
  const KeyView v = view(m, key.get());
  Entry *e = v.hash != 0 ? m.find(v.hash) : nullptr;
  void *expected = e ? e->object : nullptr;
  if (e && retain) {
    ++e->retain;
    ++e->caller_refs;
  }
  FUZZ_EXPECT(dd_object_for_key(m.d, key.get(), retain) == expected, "lookup gave another object");
}

void do_retain_count(Model &m, const CallerKey &key) {
  const KeyView v = view(m, key.get());
  int expected = -1;
  if (v.hash != 0) {
    Entry *e = m.find(v.hash);
    expected = e ? static_cast<int>(e->retain) : 0;
  }
  FUZZ_EXPECT_EQ(dd_retain_count_for_key(m.d, key.get()), expected, "retain count");
}

void do_release_or_remove(Model &m, const CallerKey &key, bool remove) {
  const KeyView v = view(m, key.get());
  int expected;
  if (!v.valid) {
    expected = DD_STATUS_INVALID_KEY;
  } else if (v.hash == 0) {
    expected = DD_STATUS_INVALID_HASH;
  } else if (Entry *e = m.find(v.hash)) {
    // A caller gives back only references it holds: a release beyond them
    // would take an enumerator's. At count 1 a release changes nothing.
    if (!remove && e->retain > 1 && e->caller_refs == 0) return;
    expected = DD_STATUS_OK;
    if (remove) {
      e->marked = true;
      if (e->retain == 1) m.remove_entry(e);
    } else {
      if (e->caller_refs > 0) --e->caller_refs;
      m.release(e);
    }
  } else {
    expected = DD_STATUS_KEY_NOT_FOUND;
  }
  const int status = remove ? dd_remove_object_for_key(m.d, key.get())
                            : dd_release_object_for_key(m.d, key.get());
  FUZZ_EXPECT_EQ(status, expected, remove ? "remove status" : "release status");
}

void do_key_for_hash(Model &m, uint32_t hash, bool retain) {
  const char *key = dd_key_for_hash(m.d, hash, retain);
  if (hash == 0) {
    FUZZ_EXPECT(key == nullptr, "reverse lookup of hash 0 gave a key");
    return;
  }
  Entry *e = m.find(hash);
  if (e == nullptr) {
    FUZZ_EXPECT(key == _EMPTY_CSTRING, "reverse lookup of an absent hash %u", hash);
    return;
  }
  if (retain) {
    ++e->retain;
    ++e->caller_refs;
  }
  FUZZ_EXPECT(key != nullptr && key != _EMPTY_CSTRING && e->key == key,
              "reverse lookup of hash %u gave another key", hash);
}

void enumerator_dispose(Model &m, int slot) {
  Enumerator &n = m.en[slot];
  if (n.real == nullptr) return;
  if (n.current != nullptr) m.release(n.current);
  FUZZ_EXPECT_EQ(dd_dispose_enumerator(n.real), DD_STATUS_OK, "enumerator disposal");
  n = Enumerator();
}

void enumerator_new(Model &m, int slot, bool reverse) {
  enumerator_dispose(m, slot);
  check_calls(m);
  Enumerator &n = m.en[slot];
  const bool fail = g_fail_armed;
  dd_enumerator *real = dd_new_enumerator_for_dictionary(m.d, reverse);
  if (fail) {
    FUZZ_EXPECT(real == nullptr, "enumerator made although its allocation failed");
    return;
  }
  FUZZ_EXPECT(real != nullptr, "no enumerator");
  FUZZ_EXPECT(dd_dictionary_for_enumerator(real) == m.d, "enumerator names another dictionary");
  n.real = real;
  n.reverse = reverse;
  m.arrive(n, m.walk_start(n));
}

void enumerator_step(Model &m, int slot, bool keep) {
  Enumerator &n = m.en[slot];
  if (n.real == nullptr) return;
  const char *key = reinterpret_cast<const char *>(1);
  void *object = reinterpret_cast<void *>(1);
  Entry *delivered = n.current;
  std::string expected_key;
  void *expected_object = nullptr;
  if (delivered != nullptr) {
    expected_key = delivered->key;
    expected_object = delivered->object;
    m.arrive(n, m.neighbour(n, delivered));
    if (keep)
      ++delivered->caller_refs;
    else
      m.release(delivered);
  }
  FUZZ_EXPECT_EQ(dd_next_key_and_object_in_enumeration(n.real, &key, &object, keep), DD_STATUS_OK,
                 "step status");
  if (delivered == nullptr) {
    FUZZ_EXPECT(key == nullptr && object == nullptr, "step past the end delivered an entry");
  } else {
    FUZZ_EXPECT(key != nullptr && expected_key == key, "step delivered another key");
    FUZZ_EXPECT(object == expected_object, "step delivered another object");
  }
}

void enumerator_reset(Model &m, int slot) {
  Enumerator &n = m.en[slot];
  if (n.real == nullptr) return;
  Entry *left = n.current;
  m.arrive(n, m.walk_start(n));
  if (left != nullptr) m.release(left);
  FUZZ_EXPECT_EQ(dd_reset_enumerator(n.real), DD_STATUS_OK, "reset status");
}

void set_hash(Model &m, int choice) {
  int expected = DD_STATUS_OK;
  if (!m.entries.empty())
    expected = DD_STATUS_DICTIONARY_NOT_EMPTY;
  else if (choice == kNullHash)
    expected = DD_STATUS_INVALID_HASH_FUNCTION;
  else
    m.hash_choice = choice;
  FUZZ_EXPECT_EQ(dd_set_hash_function_for_dictionary(m.d, hash_function(choice)), expected,
                 "hash setter status");
}

void set_copy(Model &m, bool null_function) {
  int expected = DD_STATUS_OK;
  if (!m.entries.empty())
    expected = DD_STATUS_DICTIONARY_NOT_EMPTY;
  else if (null_function)
    expected = DD_STATUS_INVALID_OBJECT_COPY_FUNCTION;
  else
    m.copy_set = true;
  FUZZ_EXPECT_EQ(dd_set_object_copy_function_for_dictionary(m.d, null_function ? nullptr : record_copy),
                 expected, "copy setter status");
}

void set_handler(Model &m, uint32_t type, bool null_handler) {
  int expected = DD_STATUS_OK;
  if (!m.entries.empty())
    expected = DD_STATUS_DICTIONARY_NOT_EMPTY;
  else if (null_handler)
    expected = DD_STATUS_INVALID_EVENT_HANDLER;
  else if (type >= DD_EVENT_TYPE_COUNT)
    expected = DD_STATUS_INVALID_EVENT_TYPE;
  else
    m.handler_set[type] = true;
  const dd_object_event_handler handler =
      null_handler ? nullptr : kRecorders[type % DD_EVENT_TYPE_COUNT];
  FUZZ_EXPECT_EQ(dd_set_object_event_handler_for_dictionary(m.d, type, handler), expected,
                 "handler setter status");
}

void check_sizes(Model &m) {
  FUZZ_EXPECT_EQ(dd_object_count(m.d), m.entries.size(), "object count");
  FUZZ_EXPECT_EQ(dd_hashtable_size(m.d), m.table_size, "table size");
  FUZZ_EXPECT_EQ(dd_hashtable_load(m.d), m.entries.size() * 100 / m.table_size, "load");
}

void check_null_handles(Model &m) {
  const char *key = "key";
  void *object = &g_objects[0];
  FUZZ_EXPECT_EQ(dd_add_object_for_key(nullptr, key, object), DD_STATUS_INVALID_DICTIONARY, "add");
  FUZZ_EXPECT(dd_object_for_key(nullptr, key, true) == nullptr, "lookup in a null dictionary");
  FUZZ_EXPECT_EQ(dd_retain_count_for_key(nullptr, key), -1, "retain count");
  FUZZ_EXPECT_EQ(dd_release_object_for_key(nullptr, key), DD_STATUS_INVALID_DICTIONARY, "release");
  FUZZ_EXPECT_EQ(dd_remove_object_for_key(nullptr, key), DD_STATUS_INVALID_DICTIONARY, "remove");
  FUZZ_EXPECT(dd_key_for_hash(nullptr, 5, true) == nullptr, "reverse lookup in a null dictionary");
  FUZZ_EXPECT_EQ(dd_object_count(nullptr), -1, "object count");
  FUZZ_EXPECT_EQ(dd_hashtable_size(nullptr), -1, "table size");
  FUZZ_EXPECT_EQ(dd_hashtable_load(nullptr), -1, "load");
  FUZZ_EXPECT_EQ(dd_set_hash_function_for_dictionary(nullptr, dd_DJB_hash_string),
                 DD_STATUS_INVALID_DICTIONARY, "hash setter");
  FUZZ_EXPECT_EQ(dd_set_object_copy_function_for_dictionary(nullptr, record_copy),
                 DD_STATUS_INVALID_DICTIONARY, "copy setter");
  FUZZ_EXPECT_EQ(dd_set_object_event_handler_for_dictionary(nullptr, 9, nullptr),
                 DD_STATUS_INVALID_DICTIONARY, "handler setter");
  FUZZ_EXPECT_EQ(dd_dispose_dictionary(nullptr), DD_STATUS_INVALID_DICTIONARY, "disposal");
  FUZZ_EXPECT(dd_new_enumerator_for_dictionary(nullptr, false) == nullptr, "enumerator of null");
  const char *k = nullptr;
  void *o = nullptr;
  FUZZ_EXPECT_EQ(dd_next_key_and_object_in_enumeration(nullptr, &k, &o, false),
                 DD_STATUS_INVALID_ENUMERATOR, "step");
  FUZZ_EXPECT_EQ(dd_reset_enumerator(nullptr), DD_STATUS_INVALID_ENUMERATOR, "reset");
  FUZZ_EXPECT_EQ(dd_dispose_enumerator(nullptr), DD_STATUS_INVALID_ENUMERATOR, "enumerator disposal");
  FUZZ_EXPECT(dd_dictionary_for_enumerator(nullptr) == nullptr, "dictionary of a null enumerator");
  // A null object is refused before the key is looked at.
  FUZZ_EXPECT_EQ(dd_add_object_for_key(m.d, nullptr, nullptr), DD_STATUS_INVALID_OBJECT, "add");
}

// Disposes the enumerators, then the dictionary, with the handler calls the
// model expects.
void dispose_all(Model &m) {
  for (int s = 0; s < kEnumerators; ++s) enumerator_dispose(m, s);
  check_calls(m);
  m.event(DD_EVENT_BEFORE_DISPOSE_DICTIONARY, m.d);
  for (const Entry &e : m.entries) {
    m.event(DD_EVENT_BEFORE_REMOVE_OBJECT, e.object);
    m.event(DD_EVENT_AFTER_REMOVE_OBJECT, e.object);
  }
  m.event(DD_EVENT_AFTER_DISPOSE_DICTIONARY, m.d);
  FUZZ_EXPECT_EQ(dd_dispose_dictionary(m.d), DD_STATUS_OK, "disposal");
  check_calls(m);
  m.entries.clear();
}

void create(Model &m, uint32_t capacity, bool fail) {
  g_fail_armed = fail;
  dd_dictionary *d = capacity == 0 ? dd_new_dictionary() : dd_new_dictionary_with_capacity(capacity);
  g_fail_armed = false;
  if (fail) {
    FUZZ_EXPECT(d == nullptr, "dictionary made although its allocation failed");
    d = dd_new_dictionary_with_capacity(capacity);
  }
  FUZZ_EXPECT(d != nullptr, "no dictionary for capacity %u", capacity);
  Model fresh;
  fresh.d = d;
  fresh.table_size = capacity == 0 ? 257 : reference_table_size(capacity);
  m = fresh;
  check_sizes(m);
}

uint32_t read_capacity(fuzz::Reader &in) {
  const uint8_t b = in.u8();
  if (b < 0x80) return b % 24;  // small tables: many keys per bucket
  if (b < 0xE0) return in.u16();
  // Far above the largest table: the layout for long chains.
  if (b < 0xF0) return 81928u + in.u16() * 16u;
  return in.u32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  std::vector<std::string> pool;
  const int pool_size = in.u8() % 9;
  for (int i = 0; i < pool_size; ++i) pool.push_back(read_text(in));

  Model m;
  g_calls.clear();
  create(m, read_capacity(in), false);
  for (int step = 0; step < 4000 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    fuzz::set_context("step %d, operation %u, %zu entries", step, op % 20, m.entries.size());
    FUZZ_TRACE("%s\n", fuzz::context());
    switch (op % 20) {
      case 0:
      case 1: {
        const CallerKey key = read_key(in, pool);
        do_add(m, key, read_object(in));
        break;
      }
      case 2: {
        const CallerKey key = read_key(in, pool);
        do_lookup(m, key, in.flag());
        break;
      }
      case 3:
        do_retain_count(m, read_key(in, pool));
        break;
      case 4:
        do_release_or_remove(m, read_key(in, pool), false);
        break;
      case 5:
        do_release_or_remove(m, read_key(in, pool), true);
        break;
      case 6: {
        // A hash the dictionary may hold (a pool key's) or any number.
        const uint8_t b = in.u8();
        const uint32_t hash = (b & 1) && !pool.empty()
                                  ? model_hash(m.hash_choice, ref::normalise(pool[(b >> 1) % pool.size()].c_str()).text)
                                  : in.u32();
        do_key_for_hash(m, hash, (b & 0x80) != 0);
        break;
      }
      case 7: {
        const uint8_t b = in.u8();
        enumerator_new(m, b % kEnumerators, (b & 0x10) != 0);
        break;
      }
      case 8:
      case 9: {
        const uint8_t b = in.u8();
        enumerator_step(m, b % kEnumerators, (b & 0x10) != 0);
        break;
      }
      case 10:
        enumerator_reset(m, in.u8() % kEnumerators);
        break;
      case 11:
        enumerator_dispose(m, in.u8() % kEnumerators);
        break;
      case 12:
        set_hash(m, in.u8() % (kNullHash + 1));
        break;
      case 13:
        set_copy(m, in.u8() == 0xFF);
        break;
      case 14: {
        const uint8_t b = in.u8();
        set_handler(m, b % 8, (b & 0x80) != 0);
        break;
      }
      case 15:
        check_sizes(m);
        break;
      case 16:
        check_null_handles(m);
        break;
      case 17: {
        // The next library call that allocates fails: an add of a new key
        // or an enumerator's creation.
        const uint8_t b = in.u8();
        if (b & 1) {
          enumerator_dispose(m, (b >> 1) % kEnumerators);
          check_calls(m);
          g_fail_armed = true;
          enumerator_new(m, (b >> 1) % kEnumerators, (b & 0x80) != 0);
        } else {
          const CallerKey key = read_key(in, pool);
          void *object = read_object(in);
          g_fail_armed = true;
          do_add(m, key, object);
        }
        g_fail_armed = false;
        break;
      }
      case 18: {
        dispose_all(m);
        const bool fail = in.flag();
        create(m, read_capacity(in), fail);
        break;
      }
      default:
        check_state(m);
        break;
    }
    check_calls(m);
    FUZZ_EXPECT_EQ(dd_object_count(m.d), m.entries.size(), "object count");
  }
  check_state(m);
  dispose_all(m);
  return 0;
}
