// The limited read and write paths of libratewall: reads of a tracked socket
// are served from its read queue, which is filled from the kernel only when
// empty; writes go out through the write queue under the same budget. Other
// descriptors go straight to the kernel.
#include "internal.h"

#include <errno.h>
#include <limits.h>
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

// Grants up to count queued bytes to a read of a tracked stream socket, a
// peek in a spent window waiting for the next one. Returns the grant (0 when
// the queue is empty or count is 0), or -1 with EAGAIN when the budget of a
// non-blocking socket refused it.
ssize_t grant_queued(trackedsocket *record, size_t count, int flags, const unsigned char **out,
                     ratelim_outcome *outcome) {
  size_t grant = ratelim_get(record, &record->read_queue, out, count, flags, outcome);
  if (!outcome->refused && (flags & kFlagPeek) && count > 0 && holds_spent_window(record, grant))
    grant = peek_next_window(record, out, count, flags, outcome);
  if (outcome->refused) return -1;
  return static_cast<ssize_t>(grant);
}

// paced_datagram under the stream pace: the socket's budget must hold the
// whole datagram (or a whole budget, for a larger one) before it is handed
// over, which then takes it all (what a larger one needs beyond is not owed).
template <typename Kernel>
ssize_t stream_datagram(trackedsocket *record, int flags, Kernel kernel) {
  ssize_t n;
  if ((flags & kFlagDontWait) || trackedsocket_nonblocking(record)) {
    ssize_t next = sys_recvfrom(trackedsocket_fd(record), nullptr, 0,
                                MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    if (next > 0 && !stream_datagram_fits(record, static_cast<size_t>(next))) {
      ratelim_refuse();
      return -1;
    }
    n = kernel();
  } else {
    n = kernel();
    if (n > 0) stream_datagram_wait(record, static_cast<size_t>(n));
  }
  if (n > 0) stream_datagram_count(record, static_cast<size_t>(n));
  return n;
}

// Paces one datagram read: kernel(flags) reads it whole (the caller's call,
// truncated as the kernel truncates). A non-blocking read of a datagram that
// does not fit the window's rest is refused before the kernel is read, so
// the datagram stays there; a blocking one sleeps to the next window after
// it arrived. A peek takes nothing and is not paced.
template <typename Kernel>
ssize_t paced_datagram(trackedsocket *record, int fd, int flags, Kernel kernel) {
  if (MaxBytesPerSec == 0 || (flags & kFlagPeek)) return kernel();
  if (Pace == kPaceStream) return stream_datagram(record, flags, kernel);
  ratelim_window *window = &State[fd].window;
  ssize_t n;
  if ((flags & kFlagDontWait) || trackedsocket_nonblocking(record)) {
    ssize_t next = sys_recvfrom(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT, nullptr,
                                nullptr);
    if (next > 0 && !ratelim_window_fits(window, static_cast<size_t>(next))) {
      ratelim_refuse();
      return -1;
    }
    n = kernel();
  } else {
    n = kernel();
    if (n > 0 && !ratelim_window_fits(window, static_cast<size_t>(n))) ratelim_window_wait(window);
  }
  if (n > 0) ratelim_window_count(window, static_cast<size_t>(n));
  return n;
}

// The read path of read and recv on a tracked socket.
ssize_t read_tracked(trackedsocket *record, int fd, void *buf, size_t count, int flags) {
  if (trackedsocket_is_datagram(record)) {
    return paced_datagram(record, fd, flags, [&] {
      karvel_log("        >> syscall(SYS_READ, %d, %p, %zu)\n", fd, buf, count);
      ssize_t n = sys_recvfrom(fd, buf, count, flags, nullptr, nullptr);
      if (n < 0) karvel_log("read returned %zd, errno=%d (EAGAIN=%d)\n", n, errno, kEagainShown);
      return n;
    });
  }
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  ssize_t grant = grant_queued(record, count, flags, &out, &outcome);
  if (grant < 0) return -1;
  if (grant > 0) {
    memcpy(buf, out, static_cast<size_t>(grant));
    free(outcome.drained);
    return grant;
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
  // The stream pace can refuse or hold even a fresh buffer: its budget is the
  // socket's, not the buffer's.
  ssize_t second = grant_queued(record, count, flags, &out, &outcome);
  if (second < 0) return -1;
  memcpy(buf, out, static_cast<size_t>(second));
  free(outcome.drained);
  return second;
}

// Adds up the lengths of an I/O vector, stopping short of overflow.
size_t iov_total(const struct iovec *iov, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (iov[i].iov_len > SSIZE_MAX - total) return SSIZE_MAX;
    total += iov[i].iov_len;
  }
  return total;
}

// Copies len bytes into the buffers of an I/O vector, in order.
void iov_scatter(const struct iovec *iov, size_t count, const unsigned char *bytes, size_t len) {
  for (size_t i = 0; i < count && len > 0; ++i) {
    size_t n = iov[i].iov_len < len ? iov[i].iov_len : len;
    memcpy(iov[i].iov_base, bytes, n);
    bytes += n;
    len -= n;
  }
}

// Serves a read of up to count bytes from the queue of a tracked stream
// socket into an I/O vector. Returns the count, -1 with EAGAIN when refused.
ssize_t scatter_queued(trackedsocket *record, const struct iovec *iov, size_t iovcnt, int flags) {
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  ssize_t grant = grant_queued(record, iov_total(iov, iovcnt), flags, &out, &outcome);
  if (grant > 0) iov_scatter(iov, iovcnt, out, static_cast<size_t>(grant));
  free(outcome.drained);
  return grant;
}

// Under the stream pace, gives the write budget back what a grant of
// `granted` bytes did not get into the kernel (a short or failed write).
void unsent_back(const trackedsocket *record, size_t granted, ssize_t written) {
  if (Pace != kPaceStream) return;
  const size_t taken = written > 0 ? static_cast<size_t>(written) : 0;
  if (taken < granted) stream_give_back(record, granted - taken);
}

// Tells whether a read on this record must be served from its read queue.
bool serves_queue(const trackedsocket *record) {
  return record && !trackedsocket_is_datagram(record) && record->read_queue != nullptr;
}

// Tells whether every read of this stream socket goes through the budget,
// its queue empty or not: the stream pace paces all read paths alike.
bool paces_stream(const trackedsocket *record) {
  return Pace == kPaceStream && record && !trackedsocket_is_datagram(record);
}

// A read into an I/O vector through the read queue, into its first buffer
// that has room (a short read, as the kernel may make one).
ssize_t read_first_buffer(trackedsocket *record, int fd, const struct iovec *iov, size_t iovcnt,
                          int flags) {
  for (size_t i = 0; i < iovcnt; ++i)
    if (iov[i].iov_len > 0) return read_tracked(record, fd, iov[i].iov_base, iov[i].iov_len, flags);
  return read_tracked(record, fd, nullptr, 0, flags);
}

} // namespace

// Hands a read on a tracked socket its grant from the read queue, reading
// the kernel only when the queue is empty; other descriptors read the kernel.
ssize_t do_read(int fd, void *buf, size_t count, int flags) {
  trackedsocket *record = trackedsocket_current(fd);
  if (!record) return sys_read(fd, buf, count);
  return read_tracked(record, fd, buf, count, flags);
}

ssize_t do_recv(int fd, void *buf, size_t len, int flags) {
  trackedsocket *record = trackedsocket_current(fd);
  if (!record) return sys_recvfrom(fd, buf, len, flags, nullptr, nullptr);
  return read_tracked(record, fd, buf, len, flags);
}

ssize_t do_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                    socklen_t *addrlen) {
  trackedsocket *record = trackedsocket_current(fd);
  auto kernel = [&] { return sys_recvfrom(fd, buf, len, flags, addr, addrlen); };
  if (record && trackedsocket_is_datagram(record)) return paced_datagram(record, fd, flags, kernel);
  if (paces_stream(record)) {
    ssize_t n = read_tracked(record, fd, buf, len, flags);
    if (n >= 0 && addr && addrlen) *addrlen = 0;
    return n;
  }
  if (!serves_queue(record)) return kernel();
  struct iovec one = {buf, len};
  ssize_t n = scatter_queued(record, &one, 1, flags);
  // A stream socket names no sender, as the kernel's recvfrom on it.
  if (n >= 0 && addr && addrlen) *addrlen = 0;
  return n;
}

ssize_t do_recvmsg(int fd, struct msghdr *msg, int flags) {
  trackedsocket *record = trackedsocket_current(fd);
  auto kernel = [&] { return sys_recvmsg(fd, msg, flags); };
  if (record && trackedsocket_is_datagram(record)) return paced_datagram(record, fd, flags, kernel);
  if (!serves_queue(record) && !paces_stream(record)) return kernel();
  ssize_t n = paces_stream(record) && !serves_queue(record)
                  ? read_first_buffer(record, fd, msg->msg_iov, msg->msg_iovlen, flags)
                  : scatter_queued(record, msg->msg_iov, msg->msg_iovlen, flags);
  if (n >= 0) {
    msg->msg_namelen = 0;
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
  }
  return n;
}

ssize_t do_readv(int fd, const struct iovec *iov, int iovcnt) {
  trackedsocket *record = trackedsocket_current(fd);
  auto kernel = [&] { return sys_readv(fd, iov, iovcnt); };
  if (record && trackedsocket_is_datagram(record)) return paced_datagram(record, fd, 0, kernel);
  if (iovcnt < 0 || (!serves_queue(record) && !paces_stream(record))) return kernel();
  if (!serves_queue(record))
    return read_first_buffer(record, fd, iov, static_cast<size_t>(iovcnt), 0);
  return scatter_queued(record, iov, static_cast<size_t>(iovcnt), 0);
}

// Sends a write on a tracked socket through its write queue under the
// budget: all of it on a blocking socket, one grant on a non-blocking one.
// The queue is empty again on return.
ssize_t do_write(int fd, const void *buf, size_t count) {
  trackedsocket *record = trackedsocket_current(fd);
  if (!record) return sys_write(fd, buf, count);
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
    if (!outcome.refused) unsent_back(record, grant, result);
    free(outcome.drained);
  } else {
    size_t sent = 0;
    while (record->write_queue) {
      size_t grant = ratelim_get(record, &record->write_queue, &out, count - sent, 0, &outcome);
      ssize_t n = write_fully(fd, out, grant);
      unsent_back(record, grant, n);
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
