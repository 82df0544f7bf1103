// The ten key hash functions: the reference values for "abc", "ABC" and
// "abcde", the 32-character limit, signed versus unsigned characters, case
// folding, the 31-bit mask and the remainder paths of the HSIEH hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvinedd.h"

namespace {

struct HashCase {
  const char *name;
  dd_hash_function function;
  int32_t abc, ABC, abcde;
  bool folds;
};

const HashCase kHashes[] = {
    {"SDBM", dd_SDBM_hash_string, 807794786, 541327426, 1028653155, false},
    {"SDBM_toupper", dd_SDBM_hash_string_toupper, 541327426, 541327426, 1594363971, true},
    {"DJB", dd_DJB_hash_string, 193485963, 193450027, 252819604, false},
    {"DJB_toupper", dd_DJB_hash_string_toupper, 193450027, 193450027, 213684212, true},
    {"ELF", dd_ELF_hash_string, 26499, 17763, 6785445, false},
    {"ELF_toupper", dd_ELF_hash_string_toupper, 26499, 26499, 6785445, true},
    {"FNVM", dd_FNVM_hash_string, 33957123, 763029069, 14516182, false},
    {"FNVM_toupper", dd_FNVM_hash_string_toupper, 33957123, 33957123, 14516182, true},
    {"HSIEH", dd_HSIEH_hash_string, 1176188522, 612282080, 1172573554, false},
    {"HSIEH_toupper", dd_HSIEH_hash_string_toupper, 1176188522, 1176188522, 1172573554, true},
};

void PrintTo(const HashCase &c, std::ostream *os) { *os << c.name; }

class HashFunction : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashFunction, ReproducesReferenceValues) {
  const HashCase &c = GetParam();
  EXPECT_EQ(c.function("abc"), c.abc);
  EXPECT_EQ(c.function("ABC"), c.ABC);
  EXPECT_EQ(c.function("abcde"), c.abcde);
}

TEST_P(HashFunction, NullAndEmptyTextHashToZero) {
  EXPECT_EQ(GetParam().function(nullptr), 0);
  EXPECT_EQ(GetParam().function(""), 0);
}

TEST_P(HashFunction, OnlyTheFirst32CharactersCount) {
  const dd_hash_function f = GetParam().function;
  const std::string base = "0123456789abcdefghijklmnopqrstuv";  // 32 characters
  ASSERT_EQ(base.size(), 32u);
  EXPECT_EQ(f((base + "wxyz01234").c_str()), f(base.c_str()));  // 41 characters
  // All 32 take part: changing the last one changes the hash.
  std::string last_changed = base;
  last_changed[31] = '#';
  EXPECT_NE(f(last_changed.c_str()), f(base.c_str()));
  EXPECT_NE(f(base.substr(0, 31).c_str()), f(base.c_str()));
}

TEST_P(HashFunction, FoldingFormIgnoresAsciiCaseAndNothingElse) {
  const HashCase &c = GetParam();
  const char *mixed = "MiXeD-Case_Key.42";
  const char *lower = "mixed-case_key.42";
  if (c.folds)
    EXPECT_EQ(c.function(mixed), c.function(lower));
  else
    EXPECT_NE(c.function(mixed), c.function(lower));
  // Accented letters are hashed unchanged by every form.
  EXPECT_NE(c.function("\xC9t\xC9"), c.function("\xE9t\xE9"));
}

TEST_P(HashFunction, ResultNeverHasTheTopBitSet) {
  const dd_hash_function f = GetParam().function;
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text.assign(1 + i % 40, static_cast<char>(0x80 + i % 128));
    text[i % text.size()] = static_cast<char>('a' + i % 26);
    ASSERT_GE(f(text.c_str()), 0) << "length " << text.size();
  }
}

// A dictionary using the function identifies each key by exactly the value
// the exported function gives for the normalised key text: the reverse
// lookup by that value finds the key, and a second add of it is refused.
TEST_P(HashFunction, DictionaryHashesKeysAsTheExportedFunctionDoes) {
  const dd_hash_function f = GetParam().function;
  struct KeyForm {
    std::string given, normalised;
  };
  const std::string long_key = "0123456789abcdefghijklmnopqrstuvWXYZ";
  std::vector<KeyForm> forms = {
      {"k", "k"},
      {"abc", "abc"},
      {"  Mixed Case  ", "Mixed Case"},
      {"\b\btrailing blanks \b", "trailing blanks"},
      {"key-0000541", "key-0000541"},
      {"fifteen chars..", "fifteen chars.."},
      {"sixteen chars...", "sixteen chars..."},
      {long_key, long_key},  // 36 characters: 32 of them hashed
      {std::string(140, 'x') + "tail", std::string(128, 'x')},
      {"\xE9t\xE9 \xFF", "\xE9t\xE9 \xFF"},
      {"\tinner\bblank ", "\tinner\bblank"},
      {std::string(31, 'p') + " q", std::string(31, 'p') + " q"},  // a blank among the 32
      {std::string(32, 'r') + " \b ", std::string(32, 'r')},
      {std::string(30, 's') + "  \b", std::string(30, 's')},
  };
  // Every length through 40, so that the key ends at each place of a block
  // of four characters, before, at and past the 32 that are hashed.
  for (size_t length = 1; length <= 40; ++length) {
    std::string key;
    for (size_t i = 0; i < length; ++i) key += static_cast<char>('A' + (i * 7 + length) % 26);
    forms.push_back({key, key});
  }
  for (uint32_t capacity : {0u, 100000u}) {
    dd_dictionary *d = dd_new_dictionary_with_capacity(capacity);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dd_set_hash_function_for_dictionary(d, f), DD_STATUS_OK);
    int object = 0;
    for (const KeyForm &form : forms) {
      SCOPED_TRACE(form.normalised);
      const int32_t value = f(form.normalised.c_str());
      if (value == 0) continue;
      const int status = dd_add_object_for_key(d, form.given.c_str(), &object);
      if (status == DD_STATUS_KEY_EXISTS)
        continue;  // merged with an earlier form under this function
      ASSERT_EQ(status, DD_STATUS_OK);
      const char *stored = dd_key_for_hash(d, static_cast<uint32_t>(value), false);
      ASSERT_NE(stored, _EMPTY_CSTRING);
      EXPECT_EQ(std::string(stored), form.normalised);
      EXPECT_EQ(dd_add_object_for_key(d, form.normalised.c_str(), &object), DD_STATUS_KEY_EXISTS);
      EXPECT_EQ(dd_object_for_key(d, (" " + form.normalised + " ").c_str(), false), &object);
    }
    EXPECT_GE(dd_object_count(d), 8);
    EXPECT_EQ(dd_dispose_dictionary(d), DD_STATUS_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(All, HashFunction, ::testing::ValuesIn(kHashes),
                         [](const ::testing::TestParamInfo<HashCase> &p) {
                           return std::string(p.param.name);
                         });

// Reference implementations spelled out per character for single bytes, so
// the sign of a character is checked independently of the library's loops.
uint32_t sdbm_of(const std::string &s, bool sign) {
  uint32_t h = 0;
  for (unsigned char u : s) {
    const uint32_t ch =
        sign ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(u))) : u;
    h = ch + (h << 6) + (h << 16) - h;
  }
  return h & 0x7FFFFFFFu;
}

uint32_t elf_of(const std::string &s, bool sign) {
  uint32_t h = 0;
  for (unsigned char u : s) {
    const uint32_t ch =
        sign ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(u))) : u;
    h = (h << 4) + ch;
    const uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

TEST(HashCharacters, HighBytesCountSignedExceptInTheFoldingElfHash) {
  const std::string text = "x\xE9y";
  EXPECT_EQ(static_cast<uint32_t>(dd_SDBM_hash_string(text.c_str())), sdbm_of(text, true));
  EXPECT_NE(sdbm_of(text, true), sdbm_of(text, false));
  EXPECT_EQ(static_cast<uint32_t>(dd_ELF_hash_string(text.c_str())), elf_of(text, true));
  EXPECT_EQ(static_cast<uint32_t>(dd_ELF_hash_string_toupper(text.c_str())), elf_of(text, false));
  EXPECT_NE(elf_of(text, true), elf_of(text, false));
  // 0xE9 is -23: the djb2 value of a lone 0xE9 is 5381 * 33 - 23.
  EXPECT_EQ(dd_DJB_hash_string("\xE9"), 5381 * 33 - 23);
  EXPECT_EQ(dd_DJB_hash_string_toupper("\xE9"), 5381 * 33 - 23);
}

TEST(HashCharacters, HsiehRemainderPathsAllDiffer) {
  // 4, 5, 6 and 7 characters take the no-remainder and the three remainder
  // steps; a text and its extension by one character must not collide, and a
  // change in the last character must matter in each path.
  const char *texts[] = {"abcd", "abcde", "abcdef", "abcdefg"};
  const char *changed[] = {"abcD", "abcdE", "abcdeF", "abcdefG"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_NE(dd_HSIEH_hash_string(texts[i]), dd_HSIEH_hash_string(changed[i]));
    EXPECT_EQ(dd_HSIEH_hash_string_toupper(texts[i]), dd_HSIEH_hash_string_toupper(changed[i]));
    if (i > 0) {
      EXPECT_NE(dd_HSIEH_hash_string(texts[i]), dd_HSIEH_hash_string(texts[i - 1]));
    }
  }
}

}  // namespace
