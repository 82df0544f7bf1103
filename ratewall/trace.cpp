// The trace of libratewall: one formatting function, karvel_log, and where
// the lines go. KARVEL_LOG, read when the library is loaded, chooses: unset,
// the standard error stream the program started with; "off", nowhere;
// anything else, the file of that name (appended to, created when missing,
// opened without waiting, so that a FIFO nobody reads turns the trace off).
// Either way the trace has a descriptor of its own (own_descriptor(),
// close-on-exec, high above the ones a program is handed, or none when the
// descriptor limit leaves no room): a file that later takes descriptor 2
// never receives a line. A process that starts without an error stream, or
// whose file cannot be opened, has no trace. The trace never waits: a piece
// that cannot be written at once is dropped and counted, and the count is
// written with the next piece that goes out. A secure-execution process
// ignores KARVEL_LOG and traces without payloads.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char *kLogVariable = "KARVEL_LOG";
constexpr int kTraceFileMode = 0644;
int TraceFd = -1;
// Pieces of trace that could not be written without waiting, since the last
// note of them.
unsigned long Dropped = 0;
// Whether a write to the trace may wait: the error stream's open file is the
// program's, in its blocking mode, and may be a pipe or a terminal; a file
// that KARVEL_LOG names is opened non-blocking, and a regular file never
// holds a writer.
bool TraceMayWait = false;
// The formatting room on the stack; longer pieces (payloads) take the heap.
constexpr size_t kPieceBytes = 1024;
// In a secure-execution process the trace stays on the error stream, which
// the unprivileged user who started it reads: it shows no payload bytes.
bool PayloadHidden = false;

// Opens the trace file without waiting for a reader; false when it cannot
// be had.
bool open_trace_file(const char *path) {
  int fd = sys_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, kTraceFileMode);
  TraceFd = own_descriptor(fd);
  return TraceFd >= 0;
}

// Takes a private duplicate of the error stream the program started with.
bool keep_error_stream() {
  if (sys_fcntl2(kErrorStream, kFcntlGetFd) < 0) return false;
  const int floor = own_descriptor_floor();
  TraceFd = floor < 0 ? -1 : sys_fcntl3(kErrorStream, F_DUPFD_CLOEXEC, floor);
  struct stat st;
  TraceMayWait = TraceFd >= 0 && (sys_fstat(TraceFd, &st) != 0 || !S_ISREG(st.st_mode));
  return TraceFd >= 0;
}

__attribute__((constructor)) void trace_at_load() {
  // A privileged program must not create or append to a file its caller
  // names.
  PayloadHidden = secure_execution();
  const char *value = PayloadHidden ? nullptr : getenv(kLogVariable);
  if (!value) {
    if (!keep_error_stream()) TraceOff = true;
    return;
  }
  if (strcmp(value, "off") == 0 || !open_trace_file(value)) TraceOff = true;
}

// Tells whether len bytes can go to the trace descriptor without waiting.
// The error stream's open file is the program's own, so its blocking mode
// is left alone: a pipe or terminal is asked first whether it has room (a
// piece no longer than a pipe's atomic size then goes whole).
bool writable_now() {
  if (!TraceMayWait) return true;
  struct pollfd one = {TraceFd, POLLOUT, 0};
  return sys_poll(&one, 1, 0) == 1 && (one.revents & POLLOUT) != 0;
}

// Writes len bytes of trace, or drops and counts them when that would wait.
void put_piece(const char *bytes, size_t len) {
  if (Dropped > 0 && writable_now()) {
    char note[64];
    int n = snprintf(note, sizeof note, "[%lu pieces of trace dropped]\n", Dropped);
    if (n > 0 && sys_write(TraceFd, note, static_cast<size_t>(n)) == n) Dropped = 0;
  }
  while (len > 0) {
    if (!writable_now()) break;
    ssize_t n = sys_write(TraceFd, bytes, len);
    if (n <= 0) break;  // EAGAIN of a non-blocking trace file: dropped
    bytes += n;
    len -= static_cast<size_t>(n);
  }
  if (len > 0) ++Dropped;
}

}  // namespace

// Set at load when the trace is off, or when descriptor 2 is not open while
// the trace would go there: whatever the program opens next may get the
// number, and the trace must never go into a program's data.
bool TraceOff = false;

// Writes one piece of trace on the trace's own descriptor (never through our
// write). errno is kept: many lines are written between a kernel failure and
// the return that reports it.
void karvel_log(const char *format, ...) {
  if (TraceOff || TraceFd < 0) return;
  int saved = errno;
  char room[kPieceBytes];
  va_list args;
  va_start(args, format);
  int len = vsnprintf(room, sizeof room, format, args);
  va_end(args);
  if (len >= static_cast<int>(sizeof room)) {
    char *big = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (big) {
      va_start(args, format);
      vsnprintf(big, static_cast<size_t>(len) + 1, format, args);
      va_end(args);
      put_piece(big, static_cast<size_t>(len));
      free(big);
    } else {
      ++Dropped;
    }
  } else if (len > 0) {
    put_piece(room, static_cast<size_t>(len));
  }
  errno = saved;
}

int trace_descriptor() { return TraceFd; }

void trace_step_aside(int fd) {
  if (fd < 0 || fd != TraceFd) return;
  int moved = sys_fcntl3(TraceFd, F_DUPFD_CLOEXEC, TraceFd + 1);
  sys_close(TraceFd);
  TraceFd = moved;
  if (moved < 0) TraceOff = true;
}

int shown(ssize_t count) {
  if (count <= 0 || PayloadHidden) return 0;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}
