// The index's helpers on their own, over a small index built in the test
// between guard bytes: the tag and home of a hash, the group search of the
// summaries, and insert, find and erase, so that a wrong mask or a write
// outside a group fails here, next to its cause, rather than as a wrong
// lookup somewhere in the dictionary's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dd_table.h"

namespace {

using dd_table::Group;
using dd_table::Index;
using dd_table::kBytesPerGroup;
using dd_table::kCacheLine;
using dd_table::kCells;
using dd_table::Summary;

constexpr unsigned char kGuardByte = 0xA5;

// An index of group_count groups with a guard line before the groups and
// after the summaries, every guard byte kGuardByte.
class GuardedIndex {
 public:
  explicit GuardedIndex(uint32_t group_count)
      : bytes_(kCacheLine + group_count * kBytesPerGroup + kCacheLine),
        block_(static_cast<unsigned char *>(
            aligned_alloc(kCacheLine, dd_table::round_up(bytes_, kCacheLine)))) {
    memset(block_, kGuardByte, bytes_);
    memset(&x, 0, sizeof x);
    dd_table::fill(x, reinterpret_cast<Group *>(block_ + kCacheLine), group_count, nullptr,
                   nullptr);
  }
  ~GuardedIndex() { free(block_); }
  GuardedIndex(const GuardedIndex &) = delete;
  GuardedIndex &operator=(const GuardedIndex &) = delete;

  bool guards_intact() const {
    for (size_t i = 0; i < kCacheLine; ++i)
      if (block_[i] != kGuardByte || block_[bytes_ - 1 - i] != kGuardByte) return false;
    return true;
  }
  std::vector<unsigned char> snapshot() const { return {block_, block_ + bytes_}; }

  Index x;

 private:
  size_t bytes_;
  unsigned char *block_;
};

// Entries with given hashes, enough of each for the index (only the fields the
// index reads are set).
struct Entries {
  explicit Entries(const std::vector<uint32_t> &hashes) : storage(hashes.size()) {
    for (size_t i = 0; i < hashes.size(); ++i) {
      storage[i].hash = hashes[i];
      storage[i].object = &storage[i];
      storage[i].list_next = i + 1 < hashes.size() ? &storage[i + 1] : nullptr;
    }
  }
  std::vector<dd_entry> storage;
};

// Hashes whose home is the given group of an index of group_count groups.
std::vector<uint32_t> hashes_homed_at(uint32_t group, uint32_t group_count, size_t n) {
  std::vector<uint32_t> out;
  for (uint32_t h = 1; out.size() < n; ++h)
    if (dd_table::home_of(h, group_count) == group) out.push_back(h);
  return out;
}

TEST(IndexHelpers, TagIsNeverTheFreeCellsAndHomeIsInRange) {
  for (uint32_t group_count : {1u, 2u, 7u, 1000u}) {
    for (uint32_t h = 1; h < 200000; h += 7) {
      ASSERT_NE(dd_table::tag_of(h), 0u) << h;
      ASSERT_LE(dd_table::tag_of(h), 0xFFu) << h;
      ASSERT_LT(dd_table::home_of(h, group_count), group_count) << h;
    }
  }
  // The hash whose tag bits are 0 still gets a tag a free cell never has.
  for (uint32_t h = 1; h != 0; h += 0x01000193u)
    if ((dd_table::tag_mix_of(h) >> 24) == 0) {
      EXPECT_EQ(dd_table::tag_of(h), 1u);
      break;
    }
}

// The group search: a summary's tag bytes matched against one tag, cells
// beyond kCells and the passed mask never reported.
struct TaggedCase {
  const char *name;
  uint8_t tags[8];  // bytes 0 to kCells - 1 are cells; the rest is the passed mask
  uint32_t tag;
  unsigned expected;  // for the first kCells cells
};

class CellsTagged : public ::testing::TestWithParam<TaggedCase> {};

TEST_P(CellsTagged, MatchesOnlyTheCellsWithTheTag) {
  const TaggedCase &c = GetParam();
  Summary s;
  memcpy(&s, c.tags, sizeof s);
  const unsigned cells = (1u << kCells) - 1;
  EXPECT_EQ(dd_table::cells_tagged(&s, c.tag), c.expected & cells);
  EXPECT_EQ(dd_table::cells_tagged_portable(&s, c.tag), c.expected & cells);
}

// The two forms of the group search agree on every tag for summaries whose
// bytes are drawn from a few values, so that matches are frequent.
TEST(IndexHelpers, GroupSearchFormsAgree) {
#ifdef DD_GROUP_SEARCH_SSE2
  uint64_t state = 88172645463325252u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    Summary s = 0;
    for (int b = 0; b < 8; ++b) s |= static_cast<Summary>((state >> (3 * b)) % 4 * 85) << (8 * b);
    for (uint32_t tag : {0u, 85u, 170u, 255u, 1u})
      ASSERT_EQ(dd_table::cells_tagged_sse2(&s, tag), dd_table::cells_tagged_portable(&s, tag))
          << std::hex << s << " tag " << tag;
  }
#else
  GTEST_SKIP() << "built without SSE2: only the portable form exists";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Summaries, CellsTagged,
    ::testing::Values(TaggedCase{"NoneMatch", {1, 2, 3, 4, 5, 6, 7, 8}, 9, 0},
                      TaggedCase{"FirstCell", {9, 2, 3, 4, 5, 6, 7, 8}, 9, 1},
                      TaggedCase{"SecondAndThird", {1, 9, 9, 4, 5, 6, 7, 8}, 9, 6},
                      TaggedCase{"EveryCell", {9, 9, 9, 9, 9, 9, 9, 9}, 9, 0x1F},
                      TaggedCase{"FreeCells", {0, 3, 0, 4, 0, 0xFF, 0xFF, 0xFF}, 0, 0x15},
                      TaggedCase{"OnlyThePassedMaskHasIt", {1, 2, 3, 4, 5, 9, 9, 9}, 9, 0},
                      TaggedCase{"HighTag", {0xFF, 0, 0xFF, 0, 0, 0, 0, 0}, 0xFF, 5}),
    [](const auto &c) { return std::string(c.param.name); });

TEST(IndexHelpers, InsertFindAndEraseKeepTheInvariantAndTheGuards) {
  constexpr uint32_t kGroups = 4;
  GuardedIndex g(kGroups);
  // More entries homed at the last group than it holds: the rest wrap to the
  // first groups and set passed bits on the way.
  Entries entries(hashes_homed_at(kGroups - 1, kGroups, 3 * kCells));
  for (dd_entry &e : entries.storage) dd_table::insert(g.x, &e);
  EXPECT_EQ(g.x.live, entries.storage.size());
  for (dd_entry &e : entries.storage) {
    EXPECT_EQ(dd_table::find(g.x, e.hash), &e);
    EXPECT_EQ(dd_table::find_object(g.x, e.hash), e.object);
  }
  for (size_t i = 0; i < entries.storage.size(); i += 2) dd_table::erase(g.x, &entries.storage[i]);
  // Both searches (find takes the passed bit first, find_object when it
  // goes on past the home group) walk the passed bits left by the erasures.
  for (size_t i = 0; i < entries.storage.size(); ++i) {
    EXPECT_EQ(dd_table::find(g.x, entries.storage[i].hash),
              i % 2 == 0 ? nullptr : &entries.storage[i]);
    EXPECT_EQ(dd_table::find_object(g.x, entries.storage[i].hash),
              i % 2 == 0 ? nullptr : entries.storage[i].object);
  }
  EXPECT_EQ(g.x.live, entries.storage.size() / 2);
  EXPECT_TRUE(g.guards_intact());
}

// An erase of an entry the index does not hold (the cell search finds
// nothing) must change nothing: no cell, no summary, no byte around them.
TEST(IndexHelpers, EraseOfAnAbsentEntryWritesNothing) {
  constexpr uint32_t kGroups = 2;
  for (uint32_t home = 0; home < kGroups; ++home) {
    GuardedIndex g(kGroups);
    const std::vector<uint32_t> hashes = hashes_homed_at(home, kGroups, kCells + 1);
    // Every cell of the first group in use, so that a write before or beside
    // a cell would hit a live one.
    Entries present(hashes_homed_at(0, kGroups, kCells));
    for (dd_entry &e : present.storage) dd_table::insert(g.x, &e);
    Entries absent({hashes.back() + 0x10000u * 7919u});
    ASSERT_EQ(dd_table::find(g.x, absent.storage[0].hash), nullptr);
    ASSERT_EQ(dd_table::find_object(g.x, absent.storage[0].hash), nullptr);
    const std::vector<unsigned char> before = g.snapshot();
    const uint32_t live = g.x.live, erased = g.x.erased;
    dd_table::erase(g.x, &absent.storage[0]);
    EXPECT_TRUE(g.snapshot() == before) << "home " << home;
    EXPECT_TRUE(g.guards_intact());
    EXPECT_EQ(g.x.live, live);
    EXPECT_EQ(g.x.erased, erased);
    for (dd_entry &e : present.storage) EXPECT_EQ(dd_table::find(g.x, e.hash), &e);
  }
}

}  // namespace

namespace {

// Cell numbers for the chain predecessors fit three bytes beside the
// distance links: the last one that fits is numbered, past it the number
// says "unknown" (the removal then walks the chain), and the two markers are
// never a cell's number.
TEST(IndexHelpers, CellNumbersFitThreeBytesOrSayUnknown) {
  using dd_table::cell_number;
  EXPECT_EQ(cell_number(0, 0), 0u);
  EXPECT_EQ(cell_number(3, 2), 3 * kCells + 2);
  const uint32_t last_group = dd_table::kLargestCellNumber / kCells;
  const unsigned last_cell = dd_table::kLargestCellNumber % kCells;
  EXPECT_EQ(cell_number(last_group, last_cell), dd_table::kLargestCellNumber);
  EXPECT_EQ(cell_number(last_group + 1, 0), dd_table::kPredecessorUnknown);
  EXPECT_EQ(cell_number(0xFFFFFFFFu, kCells - 1), dd_table::kPredecessorUnknown);
  EXPECT_LT(dd_table::kLargestCellNumber, dd_table::kPredecessorUnknown);
  EXPECT_LT(dd_table::kPredecessorUnknown, dd_table::kNoPredecessor);
  // The number is kept in the three bytes after marked_for_removal and
  // leaves the mark and the hash as they are.
  dd_entry e{};
  e.marked_for_removal = 1;
  e.hash = 0x12345678u;
  dd_table::set_predecessor_link(&e, 0xABCDEFu);
  EXPECT_EQ(dd_table::predecessor_link(&e), 0xABCDEFu);
  EXPECT_EQ(e.marked_for_removal, 1);
  EXPECT_EQ(e.hash, 0x12345678u);
}

}  // namespace

namespace {

// A predecessor within reach is linked by its distance, which leads back to
// it; one out of reach, or at a distance whose encoding would be a marker,
// is not, and no distance link reads as a cell number or a marker.
struct OffsetCase {
  const char *name;
  intptr_t units;  // predecessor - entry, in alignment units
  bool linked;
};

TEST(IndexHelpers, PredecessorsWithinReachAreLinkedByDistance) {
  using dd_table::kOffsetReach;
  const OffsetCase cases[] = {
      {"just after", 1, true},
      {"just before, past the markers", -3, true},
      {"a block away", 100, true},
      {"far before", -123457, true},
      {"last in reach after", kOffsetReach - 1, true},
      {"last in reach before", -kOffsetReach, true},
      {"one past reach after", kOffsetReach, false},
      {"one past reach before", -kOffsetReach - 1, false},
      {"encoded as no predecessor", -1, false},
      {"encoded as unknown", -2, false},
  };
  // Addresses only, never dereferenced: the arithmetic alone is under test.
  const uintptr_t entry_at = uintptr_t{1} << 28;
  const dd_entry *e = reinterpret_cast<const dd_entry *>(entry_at);
  for (const OffsetCase &c : cases) {
    SCOPED_TRACE(c.name);
    const dd_entry *p = reinterpret_cast<const dd_entry *>(
        entry_at + static_cast<uintptr_t>(c.units * static_cast<intptr_t>(dd_table::kOffsetUnit)));
    const uint32_t link = dd_table::offset_link(e, p);
    if (!c.linked) {
      EXPECT_EQ(link, dd_table::kPredecessorUnknown);
      continue;
    }
    EXPECT_TRUE(dd_table::is_offset_link(link));
    EXPECT_FALSE(dd_table::is_cell_link(link));
    EXPECT_LT(link, dd_table::kPredecessorUnknown);
    EXPECT_LE(link, 0xFFFFFFu);
    EXPECT_EQ(dd_table::entry_at_offset(e, link), p);
  }
  EXPECT_FALSE(dd_table::is_offset_link(dd_table::kNoPredecessor));
  EXPECT_FALSE(dd_table::is_offset_link(dd_table::kPredecessorUnknown));
  EXPECT_FALSE(dd_table::is_offset_link(dd_table::kLargestCellNumber));
  EXPECT_TRUE(dd_table::is_cell_link(dd_table::kLargestCellNumber));
}

}  // namespace
