// The nine constant facts of libhalvinedd: its version and the fixed rules
// the other modules follow (significant characters, trimming, key length,
// default sizes and the default hash function).
#include "dd_rules.h"
#include "halvinedd.h"

namespace {

constexpr int kLibraryVersion = 100;
constexpr int kDefaultSymtableSize = 131;

}  // namespace

extern "C" {

int dd_library_version(void) { return kLibraryVersion; }
int dd_significant_chars(void) { return dd_rules::kSignificantChars; }
bool dd_default_hash_is_case_sensitive(void) { return true; }
dd_hash_function dd_default_hash_function(void) { return dd_SDBM_hash_string; }
bool dd_keys_are_automatically_trimmed(void) { return true; }
bool dd_printable_7bit_ASCII_keys_only(void) { return false; }
int dd_maximum_key_length(void) { return dd_rules::kMaximumKeyLength; }
int dd_default_hashtable_size(void) { return dd_rules::kDefaultHashtableSize; }
int dd_default_symtable_size(void) { return kDefaultSymtableSize; }

}  // extern "C"
