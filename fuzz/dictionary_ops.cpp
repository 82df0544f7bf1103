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
#include "dd_table.h"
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
constexpr int kActionResult = kCopyCall + 1;

struct Call {
  int what;  // an event number, kCopyCall, or kActionResult
  const void *first;
  const void *second;
  std::string text;  // an action's delivered key
  bool operator==(const Call &o) const {
    return what == o.what && first == o.first && second == o.second && text == o.text;
  }
};

std::vector<Call> g_calls;

// What a handler does besides recording its call: one operation on its own
// dictionary, chosen by the input, only in handlers not called from inside
// another handler's operation and never during disposal.
enum ActionKind {
  kNoAction,
  kActRemove,
  kActAdd,
  kActLookup,
  kActRetainCount,
  kActWalk,
  kActKeyForHash,
  kActionKinds
};
constexpr int kActingEvents = DD_EVENT_BEFORE_DISPOSE_DICTIONARY;  // events 0 to 3

void real_action(int event);
bool g_real_acting = false;
bool g_actions_on = true;

template <int Event>
void record_event(void *argument) {
  g_calls.push_back({Event, argument, nullptr, std::string()});
  if (Event < kActingEvents) real_action(Event);
}

void record_copy(void *added, void *stored) {
  g_calls.push_back({kCopyCall, added, stored, std::string()});
}

const dd_object_event_handler kRecorders[DD_EVENT_TYPE_COUNT] = {record_event<0>, record_event<1>,
                                                                 record_event<2>, record_event<3>,
                                                                 record_event<4>, record_event<5>};

/* --- Hash functions ------------------------------------------------------- */

const dd_hash_function kLibraryHashes[ref::kHashFunctionCount] = {
    dd_SDBM_hash_string,         dd_SDBM_hash_string_toupper, dd_DJB_hash_string,
    dd_DJB_hash_string_toupper,  dd_ELF_hash_string,          dd_ELF_hash_string_toupper,
    dd_FNVM_hash_string,         dd_FNVM_hash_string_toupper, dd_HSIEH_hash_string,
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
  if (choice < ref::kHashFunctionCount)
    return static_cast<uint32_t>(ref::hash(choice, text.c_str()));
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

struct Model;
Call model_action(Model &m, int event);

struct Model {
  dd_dictionary *d = nullptr;
  bool acting = false;        // inside a handler's action
  bool fail_pending = false;  // the next allocation of the current operation fails
  uint32_t table_size = 257;
  int hash_choice = 0;
  bool copy_set = false;
  bool handler_set[DD_EVENT_TYPE_COUNT] = {};
  std::list<Entry> entries;  // insertion order
  Enumerator en[kEnumerators];
  std::vector<Call> expected;

  void event(int e, const void *argument);

  Entry *find(uint32_t hash) {
    for (Entry &e : entries)
      if (e.hash == hash) return &e;
    return nullptr;
  }

  std::list<Entry>::iterator position(const Entry *e) {
    return std::find_if(entries.begin(), entries.end(), [e](const Entry &x) { return &x == e; });
  }

  void remove_entry(Entry *e) {
    e->retain = 0;  // while the removal runs
    void *object = e->object;
    event(DD_EVENT_BEFORE_REMOVE_OBJECT, object);
    entries.erase(position(e));
    event(DD_EVENT_AFTER_REMOVE_OBJECT, object);
  }

  // The release an enumerator makes of the entry it leaves.
  void release(Entry *e) {
    if (e->retain > 1) --e->retain;
    if (e->retain == 1 && e->marked) remove_entry(e);
  }

  // A caller's release by key: it never gives back the dictionary's own
  // reference nor one an enumerator holds.
  void caller_release(Entry *e) {
    uint32_t floor = 1;
    for (const Enumerator &n : en) floor += n.real != nullptr && n.current == e;
    if (e->retain > floor) {
      --e->retain;
      if (e->caller_refs > 0) --e->caller_refs;
    }
    if (e->retain == 1 && e->marked) remove_entry(e);
  }

  // An entry whose removal has begun is passed over.
  void arrive(Enumerator &n, Entry *e) {
    while (e != nullptr && e->retain == 0) e = neighbour(n, e);
    if (e != nullptr) ++e->retain;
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

/* --- Handler actions ----------------------------------------------------------- */

struct Action {
  int kind = kNoAction;
  CallerKey key;
  void *object = nullptr;
  bool reverse = false;
};

Action g_actions[kActingEvents];
dd_dictionary *g_dict = nullptr;
int g_hash_choice = 0;

uint32_t action_hash(const Action &a) {
  const ref::Key k = ref::normalise(a.key.get());
  return k.valid ? model_hash(g_hash_choice, k.text) : 0;
}

std::string shown_key(const char *key) {
  if (key == nullptr) return "null";
  if (key == _EMPTY_CSTRING) return "empty";
  return std::string("key:") + key;
}

void real_action(int event) {
  const Action &a = g_actions[event];
  if (a.kind == kNoAction || g_real_acting || !g_actions_on || g_fail_armed) return;
  g_real_acting = true;
  Call r{kActionResult, nullptr, nullptr, std::string()};
  switch (a.kind) {
    case kActRemove:
      r.first = reinterpret_cast<void *>(
          static_cast<intptr_t>(dd_remove_object_for_key(g_dict, a.key.get())));
      break;
    case kActAdd:
      r.first = reinterpret_cast<void *>(
          static_cast<intptr_t>(dd_add_object_for_key(g_dict, a.key.get(), a.object)));
      break;
    case kActLookup:
      r.first = dd_object_for_key(g_dict, a.key.get(), false);
      break;
    case kActRetainCount:
      r.first = reinterpret_cast<void *>(
          static_cast<intptr_t>(dd_retain_count_for_key(g_dict, a.key.get())));
      break;
    case kActWalk: {
      // A walk of one step: create, step without keep, dispose.
      dd_enumerator *en = dd_new_enumerator_for_dictionary(g_dict, a.reverse);
      if (en == nullptr) {
        r.text = "no enumerator";
        break;
      }
      const char *key = nullptr;
      void *object = nullptr;
      const int status = dd_next_key_and_object_in_enumeration(en, &key, &object, false);
      r.first = reinterpret_cast<void *>(static_cast<intptr_t>(status));
      r.second = object;
      r.text = shown_key(key);
      if (dd_dispose_enumerator(en) != DD_STATUS_OK) r.text += ", disposal failed";
      break;
    }
    default: {
      const uint32_t hash = action_hash(a);
      if (hash != 0) r.text = shown_key(dd_key_for_hash(g_dict, hash, false));
      break;
    }
  }
  g_calls.push_back(r);
  g_real_acting = false;
}

/* --- The model's side of each operation ---------------------------------- */

int model_add(Model &m, const char *raw, void *object) {
  const KeyView v = view(m, raw);
  if (object == nullptr) return DD_STATUS_INVALID_OBJECT;
  if (!v.valid) return DD_STATUS_INVALID_KEY;
  if (v.hash == 0) return DD_STATUS_INVALID_HASH;
  Entry *stored = m.find(v.hash);
  if (stored == nullptr) {
    m.event(DD_EVENT_BEFORE_ADD_OBJECT, object);
    // The handler may have added this very key.
    stored = m.find(v.hash);
  }
  if (stored != nullptr) {
    if (!m.copy_set) return DD_STATUS_KEY_EXISTS;
    m.expected.push_back({kCopyCall, object, stored->object, std::string()});
    return DD_STATUS_OK;
  }
  if (m.fail_pending) {
    // An add that finds the index at its limit grows it first, and that is
    // the allocation that fails: the add still succeeds while the index has
    // a free cell. Otherwise the entry's room is the next allocation, when
    // no block of its size has room left (neither unused bytes nor a removed
    // entry's); an add that allocates nothing leaves the failure armed.
    const dd_table::TableInfo *info = dd_table::info_of(m.d);
    const dd_table::Index &index = info->index;
    const size_t bytes = dd_pool::bytes_for_key(v.text.size());
    if (index.live >= index.limit) {
      m.fail_pending = false;
      if (index.live == index.group_count * dd_table::kCells) return DD_STATUS_ALLOCATION_FAILED;
    } else if (dd_pool::take_allocates(info->pool, bytes)) {
      m.fail_pending = false;
      return DD_STATUS_ALLOCATION_FAILED;
    }
  }
  m.entries.push_back(Entry{v.hash, v.text, object, 1, false, 0});
  m.event(DD_EVENT_AFTER_ADD_OBJECT, object);
  return DD_STATUS_OK;
}

void *model_lookup(Model &m, const char *raw, bool retain) {
  const KeyView v = view(m, raw);
  Entry *e = v.hash != 0 ? m.find(v.hash) : nullptr;
  if (e == nullptr) return nullptr;
  if (retain) {
    ++e->retain;
    ++e->caller_refs;
  }
  return e->object;
}

int model_retain_count(Model &m, const char *raw) {
  const KeyView v = view(m, raw);
  if (v.hash == 0) return -1;
  Entry *e = m.find(v.hash);
  return e ? static_cast<int>(e->retain) : 0;
}

int model_remove(Model &m, const char *raw) {
  const KeyView v = view(m, raw);
  if (!v.valid) return DD_STATUS_INVALID_KEY;
  if (v.hash == 0) return DD_STATUS_INVALID_HASH;
  Entry *e = m.find(v.hash);
  if (e == nullptr) return DD_STATUS_KEY_NOT_FOUND;
  e->marked = true;
  if (e->retain == 1) m.remove_entry(e);
  return DD_STATUS_OK;
}

Call model_walk(Model &m, bool reverse) {
  Call r{kActionResult, nullptr, nullptr, std::string()};
  Enumerator n;
  n.reverse = reverse;
  m.arrive(n, m.walk_start(n));
  Entry *delivered = n.current;
  r.first = reinterpret_cast<void *>(static_cast<intptr_t>(DD_STATUS_OK));
  if (delivered == nullptr) {
    r.text = shown_key(nullptr);
    return r;
  }
  r.text = "key:" + delivered->key;
  r.second = delivered->object;
  m.arrive(n, m.neighbour(n, delivered));
  m.release(delivered);
  if (n.current != nullptr) m.release(n.current);
  return r;
}

Call model_action(Model &m, int event) {
  const Action &a = g_actions[event];
  Call r{kActionResult, nullptr, nullptr, std::string()};
  switch (a.kind) {
    case kActRemove:
      r.first = reinterpret_cast<void *>(static_cast<intptr_t>(model_remove(m, a.key.get())));
      break;
    case kActAdd:
      r.first =
          reinterpret_cast<void *>(static_cast<intptr_t>(model_add(m, a.key.get(), a.object)));
      break;
    case kActLookup:
      r.first = model_lookup(m, a.key.get(), false);
      break;
    case kActRetainCount:
      r.first = reinterpret_cast<void *>(static_cast<intptr_t>(model_retain_count(m, a.key.get())));
      break;
    case kActWalk:
      return model_walk(m, a.reverse);
    default: {
      const uint32_t hash = action_hash(a);
      if (hash != 0) {
        Entry *e = m.find(hash);
        r.text = e ? "key:" + e->key : shown_key(_EMPTY_CSTRING);
      }
      break;
    }
  }
  return r;
}

void Model::event(int e, const void *argument) {
  if (!handler_set[e]) return;
  expected.push_back({e, argument, nullptr, std::string()});
  if (e >= kActingEvents || g_actions[e].kind == kNoAction || acting || !g_actions_on ||
      fail_pending)
    return;
  acting = true;
  expected.push_back(model_action(*this, e));
  acting = false;
}

/* --- Checks ----------------------------------------------------------------- */

void check_calls(Model &m) {
  if (g_calls == m.expected) {
    g_calls.clear();
    m.expected.clear();
    return;
  }
  fprintf(stderr, "\nhandler calls expected:");
  for (const Call &c : m.expected)
    fprintf(stderr, " %d(%p,%p%s%s)", c.what, c.first, c.second, c.text.empty() ? "" : ",",
            c.text.c_str());
  fprintf(stderr, "\nhandler calls made:    ");
  for (const Call &c : g_calls)
    fprintf(stderr, " %d(%p,%p%s%s)", c.what, c.first, c.second, c.text.empty() ? "" : ",",
            c.text.c_str());
  fprintf(stderr,
          "\n(0 before-add, 1 after-add, 2 before-remove, 3 after-remove, "
          "4 before-dispose, 5 after-dispose, 6 copy, 7 a handler's own operation)\n");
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
  m.fail_pending = g_fail_armed;
  const int expected = model_add(m, key.get(), object);
  m.fail_pending = false;
  FUZZ_EXPECT_EQ(dd_add_object_for_key(m.d, key.get(), object), expected, "add status");
}

void do_lookup(Model &m, const CallerKey &key, bool retain) {
  void *expected = model_lookup(m, key.get(), retain);
  FUZZ_EXPECT(dd_object_for_key(m.d, key.get(), retain) == expected, "lookup gave another object");
}

void do_retain_count(Model &m, const CallerKey &key) {
  const int expected = model_retain_count(m, key.get());
  FUZZ_EXPECT_EQ(dd_retain_count_for_key(m.d, key.get()), expected, "retain count");
}

void do_release_or_remove(Model &m, const CallerKey &key, bool remove) {
  int expected;
  if (remove) {
    expected = model_remove(m, key.get());
  } else {
    const KeyView v = view(m, key.get());
    Entry *e = v.hash != 0 ? m.find(v.hash) : nullptr;
    if (!v.valid)
      expected = DD_STATUS_INVALID_KEY;
    else if (v.hash == 0)
      expected = DD_STATUS_INVALID_HASH;
    else if (e == nullptr)
      expected = DD_STATUS_KEY_NOT_FOUND;
    else {
      expected = DD_STATUS_OK;
      m.caller_release(e);
    }
  }
  const int status =
      remove ? dd_remove_object_for_key(m.d, key.get()) : dd_release_object_for_key(m.d, key.get());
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
  g_fail_armed = false;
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

void enumerator_step(Model &m, int slot, bool keep, bool null_out) {
  Enumerator &n = m.en[slot];
  if (n.real == nullptr) return;
  const char *key = reinterpret_cast<const char *>(1);
  void *object = reinterpret_cast<void *>(1);
  if (null_out) {
    // Refused, and the enumerator stays where it stood.
    FUZZ_EXPECT_EQ(
        dd_next_key_and_object_in_enumeration(n.real, keep ? &key : nullptr, nullptr, keep),
        DD_STATUS_INVALID_ENUMERATOR, "step with a null out-pointer");
    return;
  }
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
    m.hash_choice = g_hash_choice = choice;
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
  FUZZ_EXPECT_EQ(
      dd_set_object_copy_function_for_dictionary(m.d, null_function ? nullptr : record_copy),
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
  FUZZ_EXPECT_EQ(dd_dispose_enumerator(nullptr), DD_STATUS_INVALID_ENUMERATOR,
                 "enumerator disposal");
  FUZZ_EXPECT(dd_dictionary_for_enumerator(nullptr) == nullptr, "dictionary of a null enumerator");
  // A null object is refused before the key is looked at.
  FUZZ_EXPECT_EQ(dd_add_object_for_key(m.d, nullptr, nullptr), DD_STATUS_INVALID_OBJECT, "add");
}

// Disposes the enumerators, then the dictionary, with the handler calls the
// model expects. With outlive set the enumerators are left to the disposal,
// which detaches them: afterwards they refuse steps and resets with 12 and
// their own disposal frees only them.
void dispose_all(Model &m, bool outlive = false) {
  if (!outlive)
    for (int s = 0; s < kEnumerators; ++s) enumerator_dispose(m, s);
  check_calls(m);
  // Handlers must not touch a dictionary that is being disposed.
  g_actions_on = false;
  m.event(DD_EVENT_BEFORE_DISPOSE_DICTIONARY, m.d);
  for (const Entry &e : m.entries) {
    m.event(DD_EVENT_BEFORE_REMOVE_OBJECT, e.object);
    m.event(DD_EVENT_AFTER_REMOVE_OBJECT, e.object);
  }
  m.event(DD_EVENT_AFTER_DISPOSE_DICTIONARY, m.d);
  FUZZ_EXPECT_EQ(dd_dispose_dictionary(m.d), DD_STATUS_OK, "disposal");
  check_calls(m);
  g_actions_on = true;
  m.entries.clear();
  for (Enumerator &n : m.en) {
    if (n.real == nullptr) continue;
    const char *key = nullptr;
    void *object = nullptr;
    FUZZ_EXPECT_EQ(dd_next_key_and_object_in_enumeration(n.real, &key, &object, false),
                   DD_STATUS_INVALID_ENUMERATOR, "step after the dictionary's disposal");
    FUZZ_EXPECT(key == nullptr && object == nullptr, "a detached enumerator delivered something");
    FUZZ_EXPECT_EQ(dd_reset_enumerator(n.real), DD_STATUS_INVALID_ENUMERATOR,
                   "reset after disposal");
    FUZZ_EXPECT(dd_dictionary_for_enumerator(n.real) == nullptr,
                "a detached enumerator names a dictionary");
    FUZZ_EXPECT_EQ(dd_dispose_enumerator(n.real), DD_STATUS_OK,
                   "disposal of a detached enumerator");
    n = Enumerator();
  }
}

void create(Model &m, uint32_t capacity, bool fail) {
  g_fail_armed = fail;
  dd_dictionary *d =
      capacity == 0 ? dd_new_dictionary() : dd_new_dictionary_with_capacity(capacity);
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
  g_dict = d;
  g_hash_choice = 0;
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
  for (Action &a : g_actions) a = Action();
  g_actions_on = true;
  create(m, read_capacity(in), false);
  for (int step = 0; step < 4000 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    fuzz::set_context("step %d, operation %u, %zu entries", step, op % 21, m.entries.size());
    FUZZ_TRACE("%s\n", fuzz::context());
    switch (op % 21) {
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
        const uint32_t hash =
            (b & 1) && !pool.empty()
                ? model_hash(m.hash_choice,
                             ref::normalise(pool[(b >> 1) % pool.size()].c_str()).text)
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
        enumerator_step(m, b % kEnumerators, (b & 0x10) != 0, (b & 0x60) == 0x60);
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
        const uint8_t how = in.u8();
        dispose_all(m, (how & 2) != 0);
        const bool fail = (how & 1) != 0;
        create(m, read_capacity(in), fail);
        break;
      }
      case 19:
        check_state(m);
        break;
      default: {
        // What a handler does from now on besides recording its call.
        const uint8_t b = in.u8();
        Action &a = g_actions[b % kActingEvents];
        a.kind = (b >> 2) % kActionKinds;
        a.key = read_key(in, pool);
        a.object = read_object(in);
        a.reverse = (b & 0x80) != 0;
        break;
      }
    }
    check_calls(m);
    FUZZ_EXPECT_EQ(dd_object_count(m.d), m.entries.size(), "object count");
  }
  check_state(m);
  dispose_all(m);
  return 0;
}
