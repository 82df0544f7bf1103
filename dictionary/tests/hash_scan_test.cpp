// The default hash found while a key is measured: keys of every length
// through 40, starting at every place of a 16-byte block, ending just before
// a page that may not be read and in the middle of a page, with other bytes
// (zeros among them) before the key in its block and after its terminator.
// The block form (dd_hash::sdbm_scan_blocks, where it is built) must give
// the length and the value of dd_hash::sdbm, and read nothing of the
// following page; the dictionary must identify every such key by the value
// of dd_SDBM_hash_string.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "dd_hash_core.h"
#include "halvinedd.h"

namespace {

constexpr size_t kLongestKey = 40;
constexpr size_t kBlock = 16;

// Two pages, the second of which may not be read: a read past the end of
// the first ends the test with SIGSEGV.
class GuardedPage {
 public:
  GuardedPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      base_ = static_cast<char *>(m);
      if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
        munmap(base_, 2 * page_);
        base_ = nullptr;
      }
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedPage(const GuardedPage &) = delete;
  GuardedPage &operator=(const GuardedPage &) = delete;

  bool usable() const { return base_ != nullptr; }
  char *begin() const { return base_; }
  char *end() const { return base_ + page_; }

 private:
  size_t page_;
  char *base_ = nullptr;
};

// Where a key is put in the page.
enum class Place { kAtPageEnd, kMidPage };

struct PlaceCase {
  const char *name;
  Place place;
};

void PrintTo(const PlaceCase &c, std::ostream *out) { *out << c.name; }

// Deterministic bytes: characters 1 to 255 (every high byte among them) for
// keys, and any byte, zeros included, for what lies around them.
class Bytes {
 public:
  explicit Bytes(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  unsigned char next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<unsigned char>(state_ >> 8);
  }
  char key_char() {
    const unsigned char c = next();
    return static_cast<char>(c == 0 ? 'z' : c);
  }

 private:
  uint32_t state_;
};

// Writes a key of length characters starting at an address whose place in
// its 16-byte block is offset: as close to the page's end as the offset
// allows, or in the middle of the page. The page is first filled with other
// bytes, so that the key's block holds them before it (zeros among them)
// and after its terminator. Returns the key.
char *place_key(const GuardedPage &page, Place place, size_t offset, size_t length, Bytes &bytes) {
  for (char *p = page.begin(); p != page.end(); ++p) *p = static_cast<char>(bytes.next() | 1);
  for (char *p = page.begin(); p < page.end(); p += 3) *p = '\0';
  uintptr_t start = 0;
  if (place == Place::kMidPage) {
    start = reinterpret_cast<uintptr_t>(page.begin()) + (page.end() - page.begin()) / 2 + offset;
  } else {
    start = reinterpret_cast<uintptr_t>(page.end()) - (length + 1);  // terminator last
    start -= (start % kBlock + kBlock - offset) % kBlock;
  }
  char *key = reinterpret_cast<char *>(start);
  for (size_t i = 0; i < length; ++i) key[i] = bytes.key_char();
  key[length] = '\0';
  return key;
}

class DefaultHashScan : public ::testing::TestWithParam<PlaceCase> {};

// The block form gives the length and dd_hash::sdbm's value for keys of up
// to 32 characters and 0 for longer ones, at every offset and length, and
// reads no byte of the guarded page.
TEST_P(DefaultHashScan, BlockFormGivesTheLengthAndTheValueOfSdbm) {
#ifdef DD_HASH_SCAN_BLOCKS
  GuardedPage page;
  ASSERT_TRUE(page.usable());
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    Bytes bytes(seed);
    for (size_t offset = 0; offset < kBlock; ++offset) {
      for (size_t length = 1; length <= kLongestKey; ++length) {
        const char *key = place_key(page, GetParam().place, offset, length, bytes);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(key) % kBlock, offset);
        uint32_t hash = 0xC0FFEEu;
        const size_t found = dd_hash::sdbm_scan_blocks(key, &hash);
        if (length > dd_hash::kSignificantChars) {
          EXPECT_EQ(found, 0u) << "offset " << offset << " length " << length;
          EXPECT_EQ(hash, 0xC0FFEEu) << "offset " << offset << " length " << length;
          continue;
        }
        EXPECT_EQ(found, length) << "offset " << offset << " seed " << seed;
        EXPECT_EQ(hash, dd_hash::sdbm<dd_hash::NoFold>(key, length))
            << "offset " << offset << " length " << length << " seed " << seed;
      }
    }
  }
#else
  GTEST_SKIP() << "built without the block form (a sanitizer, or no SSE2)";
#endif
}

// Through the dictionary, whichever form is built: a key at each offset and
// length is found by its text and by the value dd_SDBM_hash_string gives
// its copy, and the copy is what the dictionary stored.
TEST_P(DefaultHashScan, DictionaryIdentifiesEveryKeyByItsSdbmValue) {
  GuardedPage page;
  ASSERT_TRUE(page.usable());
  Bytes bytes(7);
  dd_dictionary *d = dd_new_dictionary_with_capacity(1000);
  ASSERT_NE(d, nullptr);
  int object = 0;
  for (size_t offset = 0; offset < kBlock; ++offset) {
    for (size_t length = 1; length <= kLongestKey; ++length) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      char *key = place_key(page, GetParam().place, offset, length, bytes);
      // Blanks around a key are not part of it: keep the ends plain.
      if (key[0] == ' ' || key[0] == '\b') key[0] = 'a';
      if (key[length - 1] == ' ' || key[length - 1] == '\b') key[length - 1] = 'b';
      const std::string copy(key);
      const uint32_t value = static_cast<uint32_t>(dd_SDBM_hash_string(copy.c_str()));
      ASSERT_NE(value, 0u);
      ASSERT_EQ(dd_add_object_for_key(d, key, &object), DD_STATUS_OK);
      EXPECT_EQ(dd_object_for_key(d, key, false), &object);
      const char *stored = dd_key_for_hash(d, value, false);
      ASSERT_NE(stored, nullptr);
      ASSERT_NE(stored, _EMPTY_CSTRING);
      EXPECT_EQ(std::string(stored), copy.substr(0, DD_MAXIMUM_KEY_LENGTH));
      EXPECT_EQ(dd_remove_object_for_key(d, key), DD_STATUS_OK);
    }
  }
  EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Places, DefaultHashScan,
                         ::testing::Values(PlaceCase{"AtPageEnd", Place::kAtPageEnd},
                                           PlaceCase{"MidPage", Place::kMidPage}),
                         [](const ::testing::TestParamInfo<PlaceCase> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
