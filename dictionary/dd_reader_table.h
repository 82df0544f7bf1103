// The reader table: one cache line per reading thread, in which the thread
// announces the dictionaries it is reading, so that lookups in many threads
// write no memory that another thread writes; the claiming and giving back of
// lines, the announcements, and the scan a disposal makes of every line.
// Rules: only the owning thread writes its line (owned, depth, reading[]);
// a disposal reads every line. A thread claims a free line at its first read
// and gives it back when it ends; a thread that found every line taken looks
// again once a line has been given back since. Reads nested deeper than
// kReaderDepth, and reads of threads without a line, find no room here and
// are counted by the caller (the dictionary's unlined_reads, dd_table.h).
// Sizes: kReaderLines threads at once, kReaderDepth nested reads each.
// Internal; not installed; compiled into the dd_data_dictionary module.
#ifndef DD_READER_TABLE_H
#define DD_READER_TABLE_H

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// ---- System calls ---------------------------------------------------------------

// Runs one membarrier command; false when the kernel refuses it.
inline bool membarrier_command(int command) { return syscall(SYS_membarrier, command, 0, 0) == 0; }

// ---- The table and the calling thread's line --------------------------------
// A read's store to its line must be ordered before its load of the
// dictionary's disposing flag, as disposal's store to the flag is before its
// loads of the lines. Where the kernel offers expedited membarrier, the read
// orders its side with a compiler barrier alone and disposal, once it has set
// the flag, makes every thread of the process execute a full barrier
// (fence_announcements); otherwise each read pays for a locked store.

inline ReaderLine lines[kReaderLines];

// The lines of a thread that has none: their depth is always full, so that
// its reads find no room; no thread writes them. no_line: every line was
// taken when the thread last looked, and it looks again once a line has been
// given back since. ended_line: the thread is ending and has given its line
// back; it never takes another.
inline ReaderLine no_line = {1, kReaderDepth, {}};
inline ReaderLine ended_line = {1, kReaderDepth, {}};

// The calling thread's line: null before its first read, else its own line
// or one of the two above.
inline __thread __attribute__((tls_model("initial-exec"))) ReaderLine *thread_line = nullptr;

// Lines given back so far, and the count a line-less thread saw when it last
// looked for a free line: it looks again only when the two differ.
inline uint32_t lines_given_back = 0;
inline __thread __attribute__((tls_model("initial-exec"))) uint32_t given_back_when_looked = 0;

inline pthread_key_t line_key;
inline pthread_once_t line_key_once = PTHREAD_ONCE_INIT;
inline bool line_key_made = false;
inline bool fence_by_disposal = false;  // expedited membarrier is registered

// Gives the line of an ending thread back.
inline void give_back_line(void *line) {
  thread_line = &ended_line;  // reads later in this thread's end find no room
  __atomic_store_n(&static_cast<ReaderLine *>(line)->owned, 0, __ATOMIC_RELEASE);
  __atomic_fetch_add(&lines_given_back, 1, __ATOMIC_RELEASE);
}

// Runs once, before the first line is claimed.
inline void make_line_key() {
  line_key_made = pthread_key_create(&line_key, give_back_line) == 0;
  __atomic_store_n(&fence_by_disposal,
                   membarrier_command(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED), __ATOMIC_RELAXED);
}

// Deletes the key that gives lines back, for a library unloaded while
// threads still run: they must not call into it at their end.
inline void forget_line_key() {
  if (line_key_made) pthread_key_delete(line_key);
}

// Claims a free line for the calling thread, or settles for none.
__attribute__((noinline)) inline ReaderLine *claim_line() {
  pthread_once(&line_key_once, make_line_key);
  thread_line = &no_line;
  given_back_when_looked = __atomic_load_n(&lines_given_back, __ATOMIC_ACQUIRE);
  if (!line_key_made) return &no_line;  // a line could never be given back
  for (ReaderLine &line : lines) {
    uint32_t free_line = 0;
    if (__atomic_load_n(&line.owned, __ATOMIC_RELAXED) != 0 ||
        !__atomic_compare_exchange_n(&line.owned, &free_line, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
      continue;
    if (pthread_setspecific(line_key, &line) != 0) {
      __atomic_store_n(&line.owned, 0, __ATOMIC_RELEASE);
      return &no_line;
    }
    line.depth = 0;
    thread_line = &line;
    return &line;
  }
  return &no_line;
}

// Returns the calling thread's line for a read that finds its line full:
// a line-less thread that has not looked since a line was given back looks
// for a free one now.
__attribute__((noinline)) inline ReaderLine *retry_line(ReaderLine *line) {
  if (line == &no_line &&
      __atomic_load_n(&lines_given_back, __ATOMIC_ACQUIRE) != given_back_when_looked)
    return claim_line();
  return line;
}

// ---- Announcements ------------------------------------------------------------

// Returns the calling thread's line when it has room for one more read, else
// null (no line, or reads nested kReaderDepth deep).
inline __attribute__((always_inline)) ReaderLine *line_with_room() {
  ReaderLine *line = thread_line;
  if (__builtin_expect(line == nullptr, 0)) line = claim_line();
  if (__builtin_expect(line->depth == kReaderDepth, 0)) line = retry_line(line);
  return __builtin_expect(line->depth < kReaderDepth, 1) ? line : nullptr;
}

// Announces a read of d in line (from line_with_room) and returns true, or
// returns false, announcing nothing, when d's disposal has begun.
inline __attribute__((always_inline)) bool announce(ReaderLine *line, dd_dictionary *d) {
  const uint32_t depth = line->depth;
  if (fence_by_disposal) {
    __atomic_store_n(&line->reading[depth], d, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  } else {
    __atomic_store_n(&line->reading[depth], d, __ATOMIC_SEQ_CST);
  }
  if (__atomic_load_n(&d->disposing, __ATOMIC_SEQ_CST) != 0) {
    __atomic_store_n(&line->reading[depth], nullptr, __ATOMIC_RELEASE);
    return false;
  }
  line->depth = depth + 1;
  return true;
}

// Ends the innermost read announced in line (reads in one thread end
// innermost first).
inline __attribute__((always_inline)) void withdraw(ReaderLine *line) {
  const uint32_t depth = line->depth - 1;
  line->depth = depth;
  __atomic_store_n(&line->reading[depth], nullptr, __ATOMIC_RELEASE);
}

// For a disposal that has set d's flag: makes every read that announced
// itself with a compiler barrier alone either show in its line or see the
// flag.
inline void fence_announcements() {
  if (__atomic_load_n(&fence_by_disposal, __ATOMIC_RELAXED))
    membarrier_command(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

// Whether any line announces a read of d.
inline bool reads_announced(const dd_dictionary *d) {
  for (const ReaderLine &line : lines)
    for (dd_dictionary *const &reading : line.reading)
      if (__atomic_load_n(&reading, __ATOMIC_SEQ_CST) == d) return true;
  return false;
}

}  // namespace dd_readers

#endif  // DD_READER_TABLE_H
