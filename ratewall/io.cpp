// The limited read and write paths of libratewall: reads of a tracked socket
// are served from its read queue, which is filled from the kernel only when
// empty; writes go out through the write queue under the same budget. Other
// descriptors go straight to the kernel.
#include "internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Serves a peek that a spent window refused while bytes are queued: a
// blocking socket waits for the next window and peeks then, a non-blocking
// one fails with EAGAIN. Returns the grant, or 0 with errno EAGAIN.
size_t peek_next_window(trackedsocket *record, const unsigned char **out, size_t count, int flags,
                        ratelim_outcome *outcome) {
  size_t grant = 0;
  while (grant == 0) {
    if (trackedsocket_nonblocking(record)) {
      RatelimClock->sleep(kRefusalPauseMicros);
      errno = EAGAIN;
      outcome->refused = true;
      return 0;
    }
    unsigned long wait = static_cast<unsigned long>(micros_to_next_second());
    karvel_log("      >> sleeping for %lu microseconds on blocking socket...\n", wait);
    RatelimClock->sleep(wait);
    grant = ratelim_get(record, &record->read_queue, out, count, flags, outcome);
  }
  return grant;
}

// Writes all of len bytes, again after short kernel writes. Returns the count
// the kernel took, or its result when it took nothing.
ssize_t write_fully(int fd, const unsigned char *bytes, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = sys_write(fd, bytes + sent, len - sent);
    if (n <= 0) return sent > 0 ? static_cast<ssize_t>(sent) : n;
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

} // namespace

// Hands a read on a tracked socket its grant from the read queue, reading
// the kernel only when the queue is empty; other descriptors read the kernel.
ssize_t do_read(int fd, void *buf, size_t count, int flags) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return sys_read(fd, buf, count);
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  size_t grant = ratelim_get(record, &record->read_queue, &out, count, flags, &outcome);
  if (!outcome.refused && (flags & kFlagPeek) && count > 0 && holds_spent_window(record, grant))
    grant = peek_next_window(record, &out, count, flags, &outcome);
  if (outcome.refused) return -1;
  if (grant > 0) {
    memcpy(buf, out, grant);
    free(outcome.drained);
    return static_cast<ssize_t>(grant);
  }

  karvel_log("        >> syscall(SYS_READ, %d, %p, %zu)\n", fd, buf, count);
  // The queue does the peeking; of the caller's flags only "do not wait"
  // reaches the kernel.
  ssize_t n = (flags & kFlagDontWait) ? sys_recvfrom(fd, buf, count, kFlagDontWait, nullptr, nullptr)
                                      : sys_read(fd, buf, count);
  if (n < 0) {
    karvel_log("read returned %zd, errno=%d (EAGAIN=%d)\n", n, errno, kEagainShown);
    return n;
  }
  if (n == 0) return 0;
  ratelim_put(&record->read_queue, buf, static_cast<size_t>(n));
  // No memory for the buffer: the bytes are in buf already, hand them all over.
  if (!record->read_queue) return n;
  grant = ratelim_get(record, &record->read_queue, &out, count, flags, &outcome);
  // Only the stream pace can refuse or hold a fresh buffer: its budget is the
  // socket's, not the buffer's.
  if (!outcome.refused && (flags & kFlagPeek) && holds_spent_window(record, grant))
    grant = peek_next_window(record, &out, count, flags, &outcome);
  if (outcome.refused) return -1;
  memcpy(buf, out, grant);
  free(outcome.drained);
  return static_cast<ssize_t>(grant);
}

// Sends a write on a tracked socket through its write queue under the
// budget: all of it on a blocking socket, one grant on a non-blocking one.
// The queue is empty again on return.
ssize_t do_write(int fd, const void *buf, size_t count) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return sys_write(fd, buf, count);
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  ratelim_put(&record->write_queue, buf, count);
  if (count == 0) {
    ratelim_get(record, &record->write_queue, &out, 0, 0, &outcome);
    return 0;
  }
  // No memory for the buffer: this write goes out unlimited.
  if (!record->write_queue) return sys_write(fd, buf, count);

  ssize_t result = 0;
  if (trackedsocket_nonblocking(record)) {
    // One grant; the rest is dropped and stays the caller's to send again.
    size_t grant = ratelim_get(record, &record->write_queue, &out, count, 0, &outcome);
    result = outcome.refused ? -1 : sys_write(fd, out, grant);
    free(outcome.drained);
  } else {
    size_t sent = 0;
    while (record->write_queue) {
      size_t grant = ratelim_get(record, &record->write_queue, &out, count - sent, 0, &outcome);
      ssize_t n = write_fully(fd, out, grant);
      free(outcome.drained);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < static_cast<ssize_t>(grant)) {
        result = sent > 0 ? static_cast<ssize_t>(sent) : n;
        break;
      }
      result = static_cast<ssize_t>(sent);
    }
  }
  // Whatever was not taken is the caller's again; never send it later.
  ratelim_destroy(&record->write_queue);
  return result;
}
