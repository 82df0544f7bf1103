// The fixed rules that several modules of libhalvinedd act on, written once:
// dd_lib_info reports them, the others follow them. Internal; not installed.
#ifndef DD_RULES_H
#define DD_RULES_H

#include "halvinedd.h"

namespace dd_rules {

constexpr int kSignificantChars = 32;  // characters a library hash reads; leading blanks skipped
constexpr int kMaximumKeyLength = DD_MAXIMUM_KEY_LENGTH;
constexpr int kDefaultHashtableSize = 257;

}  // namespace dd_rules

#endif  // DD_RULES_H
