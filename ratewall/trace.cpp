// The trace of libratewall: one formatting function, karvel_log, writing
// through libc's stream output, and where the lines go. KARVEL_LOG, read when
// the library is loaded, chooses: unset, the standard error stream; "off",
// nowhere; anything else, the file of that name (appended to, created when
// missing), on a close-on-exec descriptor high above the ones a program is
// handed. A file that cannot be opened turns the trace off. On the error
// stream lines are dropped for the whole life of a process that started
// without an open error stream, and while descriptor 2 is a tracked socket.
// A secure-execution process ignores KARVEL_LOG and traces without payloads.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

namespace {

constexpr const char *kLogVariable = "KARVEL_LOG";
constexpr int kTraceFileMode = 0644;
// The trace file's descriptor is the lowest free one from here (or just below
// the descriptor limit when that is lower), out of the way of the numbers a
// program gets.
constexpr int kTraceDescriptorFloor = 900;

int TraceFd = -1;
// In a secure-execution process the trace stays on the error stream, which
// the unprivileged user who started it reads: it shows no payload bytes.
bool PayloadHidden = false;

int descriptor_floor() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(kTraceDescriptorFloor))
    return static_cast<int>(limit.rlim_cur) - 1;
  return kTraceDescriptorFloor;
}

// Opens the trace file; false when it cannot be had.
bool open_trace_file(const char *path) {
  int fd = sys_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTraceFileMode);
  if (fd < 0) return false;
  int high = sys_fcntl3(fd, F_DUPFD_CLOEXEC, descriptor_floor());
  if (high >= 0) {
    sys_close(fd);
    fd = high;
  } else if (fd <= kErrorStream) {
    // It took a standard number the program may still use.
    sys_close(fd);
    return false;
  }
  TraceFd = fd;
  return true;
}

__attribute__((constructor)) void trace_at_load() {
  // A privileged program must not create or append to a file its caller
  // names.
  PayloadHidden = secure_execution();
  const char *value = PayloadHidden ? nullptr : getenv(kLogVariable);
  if (!value) {
    if (sys_fcntl2(kErrorStream, kFcntlGetFd) < 0) TraceOff = true;
    return;
  }
  if (strcmp(value, "off") == 0 || !open_trace_file(value)) TraceOff = true;
}

}  // namespace

// Set at load when the trace is off, or when descriptor 2 is not open while
// the trace would go there: whatever the program opens next may get the
// number, and the trace must never go into a program's data.
bool TraceOff = false;

// Writes one piece of trace through libc's stream path (never our write).
// On the error stream, dropped while descriptor 2 is a tracked socket, so
// that no trace reaches a peer. errno is kept: many lines are written between
// a kernel failure and the return that reports it.
void karvel_log(const char *format, ...) {
  if (TraceOff) return;
  if (TraceFd < 0 && Socket[kErrorStream].domain != 0) return;
  int saved = errno;
  va_list args;
  va_start(args, format);
  // Each piece reaches the file at once, as on the unbuffered error stream.
  if (TraceFd >= 0)
    vdprintf(TraceFd, format, args);
  else
    vfprintf(stderr, format, args);
  va_end(args);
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
