// What ships: the shared library needs libc alone and exports exactly the
// designed symbols, as does each module object (whose undefined symbols are
// libc's or another module's); the header declares the same set; ddprobe
// prints its two lines from any directory, also when no dictionary is made.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dd_test_util.h"

namespace {

using ddtest::run_command;

using Names = std::set<std::string>;

std::vector<std::string> split(const std::string &list, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

const Names kDataDictionary = {"dd_new_dictionary",
                               "dd_new_dictionary_with_capacity",
                               "dd_set_hash_function_for_dictionary",
                               "dd_set_object_copy_function_for_dictionary",
                               "dd_set_object_event_handler_for_dictionary",
                               "dd_add_object_for_key",
                               "dd_object_for_key",
                               "dd_dispose_dictionary",
                               "dd_retain_count_for_key",
                               "dd_release_object_for_key",
                               "dd_remove_object_for_key",
                               "dd_key_for_hash",
                               "dd_object_count",
                               "dd_hashtable_size",
                               "dd_hashtable_load",
                               "_EMPTY_CSTRING",
                               "dd_new_enumerator_for_dictionary",
                               "dd_next_key_and_object_in_enumeration",
                               "dd_dictionary_for_enumerator",
                               "dd_reset_enumerator",
                               "dd_dispose_enumerator"};
const Names kHashFunctions = {"dd_SDBM_hash_string",  "dd_SDBM_hash_string_toupper",
                              "dd_DJB_hash_string",   "dd_DJB_hash_string_toupper",
                              "dd_ELF_hash_string",   "dd_ELF_hash_string_toupper",
                              "dd_FNVM_hash_string",  "dd_FNVM_hash_string_toupper",
                              "dd_HSIEH_hash_string", "dd_HSIEH_hash_string_toupper"};
const Names kHashtableSize = {"dd_hashtable_size_for_requested_minimum"};
const Names kLibInfo = {"dd_library_version",
                        "dd_significant_chars",
                        "dd_default_hash_is_case_sensitive",
                        "dd_default_hash_function",
                        "dd_keys_are_automatically_trimmed",
                        "dd_printable_7bit_ASCII_keys_only",
                        "dd_maximum_key_length",
                        "dd_default_hashtable_size",
                        "dd_default_symtable_size"};

Names all_exports() {
  Names all;
  for (const Names *module : {&kDataDictionary, &kHashFunctions, &kHashtableSize, &kLibInfo})
    all.insert(module->begin(), module->end());
  return all;
}

// Symbols of a readelf -s / --dyn-syms listing: the defined global ones of
// default visibility (hidden ones, like the i386 PC thunks, never leave a
// linked product), or the undefined ones.
Names symbols(const std::string &listing, bool defined) {
  Names names;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':') continue;
    if (bind != "GLOBAL" && bind != "WEAK") continue;
    if ((ndx == "UND") == defined) continue;
    if (defined && vis != "DEFAULT") continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

Names needed(const std::string &file) {
  Names libs;
  const std::string marker = "(NEEDED)";
  const std::string open = "Shared library: [";
  std::istringstream in(run_command("readelf -d " + file));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(open);
    if (line.find(marker) == std::string::npos || at == std::string::npos) continue;
    const size_t begin = at + open.size();
    libs.insert(line.substr(begin, line.find(']', begin) - begin));
  }
  return libs;
}

TEST(Shipped, SharedLibraryNeedsOnlyLibc) {
  EXPECT_EQ(needed(DD_SHARED_LIBRARY), Names{"libc.so.6"});
  EXPECT_NE(
      run_command("readelf -d " DD_SHARED_LIBRARY).find("Library soname: [libhalvinedd.so.1]"),
      std::string::npos);
}

TEST(Shipped, SharedLibraryExportsExactlyTheDesignedSymbols) {
  EXPECT_EQ(symbols(run_command("readelf -W --dyn-syms " DD_SHARED_LIBRARY), true), all_exports());
}

TEST(Shipped, HeaderDeclaresExactlyTheExports) {
  std::ifstream header(DD_HEADER);
  ASSERT_TRUE(header.good());
  // The declared name is the identifier just before the first '(' or, for
  // the data object, before the ';'.
  Names declared;
  for (std::string line; std::getline(header, line);) {
    if (line.rfind("DD_EXPORT ", 0) != 0) continue;
    size_t end = line.find('(');
    if (end == std::string::npos) end = line.find(';');
    ASSERT_NE(end, std::string::npos) << line;
    while (end > 0 && line[end - 1] == ' ') --end;
    size_t begin = end;
    while (begin > 0 &&
           (isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_'))
      --begin;
    declared.insert(line.substr(begin, end - begin));
  }
  EXPECT_EQ(declared, all_exports());
}

// A host links the objects directly: each defines exactly its module's
// exports and needs nothing beyond libc, the other modules and the
// compiler's position-independent-code helpers.
TEST(Shipped, ModuleObjectsExportTheirShareAndNeedOnlyLibc) {
  const std::vector<std::string> objects = split(DD_MODULE_OBJECT_FILES, ':');
  ASSERT_EQ(objects.size(), 4u);
  const Names *modules[] = {&kDataDictionary, &kHashFunctions, &kHashtableSize, &kLibInfo};
  // The thread-key calls give a thread's reader line back when it ends; they
  // are libc's own since glibc 2.34. A thread waiting for a dictionary's
  // removal lock yields the processor.
  const Names libc = {"calloc",
                      "malloc",
                      "free",
                      "memcpy",
                      "memset",
                      "memmove",
                      "strlen",
                      "strnlen",
                      "usleep",
                      "pthread_once",
                      "pthread_key_create",
                      "pthread_key_delete",
                      "pthread_setspecific",
                      "sched_yield",
                      "syscall"};
  const Names toolchain = {"_GLOBAL_OFFSET_TABLE_", "__stack_chk_fail", "__stack_chk_fail_local"};
  const Names exports = all_exports();
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]);
    const std::string listing = run_command("readelf -W -s " + objects[i]);
    EXPECT_EQ(symbols(listing, true), *modules[i]);
    for (const std::string &name : symbols(listing, false))
      EXPECT_TRUE(libc.count(name) || toolchain.count(name) || exports.count(name)) << name;
  }
}

TEST(Shipped, CHostLinksTheObjectsWithoutTheLibrary) {
  const Names libs = needed(DD_C_HOST);
  EXPECT_EQ(libs.count("libhalvinedd.so.1"), 0u);
  EXPECT_EQ(libs.count("libgcc_s.so.1"), 0u);
  EXPECT_EQ(libs.count("libstdc++.so.6"), 0u);
  int status = -1;
  run_command(std::string("cd / && ") + DD_C_HOST + " 2>&1", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
