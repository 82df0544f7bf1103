// The ten key hash functions of libhalvinedd: sdbm, djb2, the ELF hash, a
// modified FNV-1a and SuperFastHash, each plain and case-folding. All read at
// most 32 characters, take characters as signed 8-bit values (except the
// folding ELF form), wrap modulo 2^32 and mask the result to 31 bits; a null or
// empty text hashes to 0. Dictionaries identify entries by these values alone.
// The arithmetic lives in dd_hash_core.h, which the dictionary also uses.
#include "dd_hash_core.h"

#include <string.h>

namespace {

using dd_hash::Kind;
using dd_hash::kSignificantChars;

// sdbm measures the whole text first; the others stop at 32 characters.
template <Kind K>
int32_t hash_text(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  size_t n;
  if (K == Kind::kSdbm || K == Kind::kSdbmToupper) {
    n = strlen(text);
    if (n > kSignificantChars) n = kSignificantChars;
  } else {
    n = strnlen(text, kSignificantChars);
  }
  return static_cast<int32_t>(dd_hash::hash_of_length(K, text, n));
}

}  // namespace

// ---- Exports -------------------------------------------------------------

extern "C" {

int32_t dd_SDBM_hash_string(const char *text) { return hash_text<Kind::kSdbm>(text); }
int32_t dd_SDBM_hash_string_toupper(const char *text) {
  return hash_text<Kind::kSdbmToupper>(text);
}
int32_t dd_DJB_hash_string(const char *text) { return hash_text<Kind::kDjb>(text); }
int32_t dd_DJB_hash_string_toupper(const char *text) { return hash_text<Kind::kDjbToupper>(text); }
int32_t dd_ELF_hash_string(const char *text) { return hash_text<Kind::kElf>(text); }
int32_t dd_ELF_hash_string_toupper(const char *text) { return hash_text<Kind::kElfToupper>(text); }
int32_t dd_FNVM_hash_string(const char *text) { return hash_text<Kind::kFnvm>(text); }
int32_t dd_FNVM_hash_string_toupper(const char *text) {
  return hash_text<Kind::kFnvmToupper>(text);
}
int32_t dd_HSIEH_hash_string(const char *text) { return hash_text<Kind::kHsieh>(text); }
int32_t dd_HSIEH_hash_string_toupper(const char *text) {
  return hash_text<Kind::kHsiehToupper>(text);
}

}  // extern "C"
