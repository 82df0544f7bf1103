// The reader table's shape: one cache line per reading thread, in which the
// thread announces the dictionaries it is reading, so that lookups in many
// threads write no memory that another thread writes. The table itself, the
// claiming and giving back of lines and the announcements live in
// dd_data_dictionary.cpp.
// Rules: only the owning thread writes its line (owned, depth, reading[]);
// a disposal reads every line. A thread claims a free line at its first read
// and gives it back when it ends; a thread that found every line taken looks
// again once a line has been given back since. Reads nested deeper than
// kReaderDepth, and reads of threads without a line, count in the
// dictionary's unlined_reads (dd_table.h). Internal; not installed.
#ifndef DD_READER_TABLE_H
#define DD_READER_TABLE_H

#include <stdint.h>

#include "halvinedd.h"

namespace dd_readers {

constexpr uint32_t kReaderLines = 1024;  // threads that read at once with a line each
constexpr uint32_t kReaderDepth = 7;     // nested reads a line holds

struct alignas(64) ReaderLine {
  uint32_t owned;  // 1 while a thread holds the line
  uint32_t depth;  // reads announced in reading[]; the owner's alone
  dd_dictionary *reading[kReaderDepth];
};
static_assert(sizeof(ReaderLine) == 64, "a line is one cache line");

}  // namespace dd_readers

#endif  // DD_READER_TABLE_H
