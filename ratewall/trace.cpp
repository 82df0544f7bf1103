// The trace of libratewall: one formatting function, karvel_log, writing
// through libc's stream output onto the standard error stream, and the rules
// for when lines are dropped: for the whole life of a process that started
// without an open error stream, and while descriptor 2 is a tracked socket.
#include "internal.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>

namespace {

// Set at load when descriptor 2 is not open: whatever the program opens next
// may get the number, and the trace must never go into a program's data.
bool TraceOff = false;

__attribute__((constructor)) void trace_at_load() {
  if (sys_fcntl2(kErrorStream, kFcntlGetFd) < 0) TraceOff = true;
}

} // namespace

// Writes one piece of trace on stderr through libc's stream path (never our
// write). Dropped while descriptor 2 is a tracked socket, so that no trace
// reaches a peer. errno is kept: many lines are written between a kernel
// failure and the return that reports it.
void karvel_log(const char *format, ...) {
  if (TraceOff || Socket[kErrorStream].domain != 0) return;
  int saved = errno;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  errno = saved;
}

int shown(ssize_t count) {
  if (count <= 0) return 0;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}
