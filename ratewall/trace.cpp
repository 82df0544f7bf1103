// The trace of libratewall: one formatting function, karvel_log, writing
// through libc's stream output, and where the lines go. KARVEL_LOG, read when
// the library is loaded, chooses: unset, the standard error stream; "off",
// nowhere; anything else, the file of that name (appended to, created when
// missing), on a close-on-exec descriptor high above the ones a program is
// handed. A file that cannot be opened turns the trace off.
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

bool TraceOff = false;
FILE *TraceFile = nullptr;
int TraceFd = -1;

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
  }
  FILE *file = fdopen(fd, "a");
  if (!file) {
    sys_close(fd);
    return false;
  }
  // Unbuffered like the error stream: every piece reaches the file at once.
  setvbuf(file, nullptr, _IONBF, 0);
  TraceFile = file;
  TraceFd = fd;
  return true;
}

__attribute__((constructor)) void trace_choose_at_load() {
  const char *value = getenv(kLogVariable);
  if (!value) return;
  if (strcmp(value, "off") == 0 || !open_trace_file(value)) TraceOff = true;
}

} // namespace

// Writes one piece of trace through libc's stream path (never our write).
// On the error stream, dropped while descriptor 2 is a tracked socket, so
// that no trace reaches a peer. errno is kept: many lines are written between
// a kernel failure and the return that reports it.
void karvel_log(const char *format, ...) {
  if (TraceOff) return;
  FILE *stream = TraceFile;
  if (!stream) {
    if (Socket[kErrorStream].domain != 0) return;
    stream = stderr;
  }
  int saved = errno;
  va_list args;
  va_start(args, format);
  vfprintf(stream, format, args);
  va_end(args);
  errno = saved;
}

int trace_descriptor() { return TraceFd; }

int shown(ssize_t count) {
  if (count <= 0) return 0;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}
