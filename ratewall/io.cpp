// The limited read and write paths of libratewall: reads of a tracked socket
// are served from its read queue, which is filled from the kernel only when
// empty; writes go out through the write queue under the same budget. Other
// descriptors go straight to the kernel.
#include "internal.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

// Serves a peek that a spent window refused while bytes are queued: a
// blocking socket waits for the next window and peeks then, a non-blocking
// one fails with EAGAIN. Returns the grant, or 0 with errno EAGAIN.
size_t peek_next_window(trackedsocket *record, const unsigned char **out, size_t count, int flags,
                        ratelim_outcome *outcome) {
  size_t grant = 0;
  while (grant == 0) {
    if (trackedsocket_nonblocking(record)) {
      ratelim_refuse();
      outcome->refused = true;
      return 0;
    }
    blocking_sleep(static_cast<unsigned long>(micros_to_grantable()));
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
  pace_wait wait;
  wait.record = record;
  wait.time_limit = trackedsocket_time_limit;
  if (!outcome->wait) outcome->wait = &wait;
  size_t grant = ratelim_get(record, &record->read_queue, out, count, flags, outcome);
  if (!outcome->refused && (flags & kFlagPeek) && count > 0 && holds_spent_window(record, grant))
    grant = peek_next_window(record, out, count, flags, outcome);
  outcome->wait = nullptr;
  if (outcome->refused) return -1;
  return static_cast<ssize_t>(grant);
}

// A datagram's budget, in either pace: the buffer pace's one window of a
// datagram socket (reads only) and the ceilings of the jobs around this one,
// or the stream pace's budget of direction.
bool datagram_fits(trackedsocket *record, PaceDirection direction, size_t len) {
  if (Pace == kPaceStream) return pace_datagram_fits(record, direction, len);
  if (direction == kPaceRead && !ratelim_window_fits(&State[trackedsocket_fd(record)].window, len))
    return false;
  return !ceilings_above(direction) || pace_datagram_fits(record, direction, len);
}

// Waits until a datagram of len bytes fits (it does not now).
void datagram_wait(trackedsocket *record, PaceDirection direction, size_t len) {
  if (Pace == kPaceStream) {
    pace_datagram_wait(record, direction, len);
    return;
  }
  ratelim_window *window = &State[trackedsocket_fd(record)].window;
  if (direction == kPaceRead && !ratelim_window_fits(window, len)) ratelim_window_wait(window);
  if (ceilings_above(direction)) pace_datagram_wait(record, direction, len);
}

void datagram_count(trackedsocket *record, PaceDirection direction, size_t len) {
  if (Pace == kPaceStream) {
    pace_datagram_count(record, direction, len);
    return;
  }
  if (direction == kPaceRead) ratelim_window_count(&State[trackedsocket_fd(record)].window, len);
  if (ceilings_above(direction)) pace_datagram_count(record, direction, len);
}

// The one datagram pacer, over both paces and both budgets: a datagram is
// never split, so the budget must hold all of it (a whole budget, for a
// larger one) before it goes, and then takes it all. kernel() moves it. A
// send knows its length: a blocking one waits before it, a non-blocking one
// is refused after the short pause, the datagram unsent. A read learns the
// next one's length by peeking when it must not wait (refused, it stays in
// the kernel); a blocking read waits after the kernel read.
template <typename Kernel>
ssize_t paced_datagram(trackedsocket *record, PaceDirection direction, size_t send_len,
                       bool dont_wait, Kernel kernel) {
  const bool nonblocking = dont_wait || trackedsocket_nonblocking(record);
  size_t len = send_len;
  if (direction == kPaceRead && nonblocking) {
    ssize_t next = sys_recvfrom(trackedsocket_fd(record), nullptr, 0,
                                MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    len = next > 0 ? static_cast<size_t>(next) : 0;
  }
  if (len > 0 && !datagram_fits(record, direction, len)) {
    if (nonblocking) {
      ratelim_refuse();
      return -1;
    }
    datagram_wait(record, direction, len);
  }
  ssize_t n = kernel();
  if (n > 0 && direction == kPaceRead && !nonblocking &&
      !datagram_fits(record, direction, static_cast<size_t>(n)))
    datagram_wait(record, direction, static_cast<size_t>(n));
  if (n > 0) datagram_count(record, direction, static_cast<size_t>(n));
  return n;
}

// Paces one datagram read: kernel() reads it whole (the caller's call,
// truncated as the kernel truncates). A peek takes nothing and is not paced.
template <typename Kernel>
ssize_t paced_datagram_read(trackedsocket *record, int flags, Kernel kernel) {
  if (MaxBytesPerSec == 0 || (flags & kFlagPeek)) return kernel();
  return paced_datagram(record, kPaceRead, 0, (flags & kFlagDontWait) != 0, kernel);
}

constexpr ssize_t kNotDirect = -2;

// The kernel read of a tracked stream socket, the caller's flags but for the
// peek, which the queue does.
ssize_t kernel_read(int fd, void *buf, size_t count, int flags) {
  karvel_log("        >> syscall(SYS_READ, %d, %p, %zu)\n", fd, buf, count);
  ssize_t n = (flags & kFlagDontWait)
                  ? sys_recvfrom(fd, buf, count, kFlagDontWait, nullptr, nullptr)
                  : sys_read(fd, buf, count);
  if (n < 0) karvel_log("read returned %zd, errno=%d (EAGAIN=%d)\n", n, errno, kEagainShown);
  return n;
}

// A read of the stream pace while nothing is queued: the budget is taken
// first and the kernel asked for no more than it grants, so the bytes go
// straight to the caller (what the kernel did not have goes back to the
// budget). A non-blocking read short of budget is refused without reading
// the kernel. A blocking one short of budget returns kNotDirect: it reads
// the kernel through the queue and waits for what actually arrived.
ssize_t stream_read_direct(trackedsocket *record, int fd, void *buf, size_t count, int flags) {
  if (MaxBytesPerSec == 0) return kernel_read(fd, buf, count, flags);
  uint64_t grant = pace_try_take(record, kPaceRead, count);
  if (grant == 0) {
    const bool dont_wait = (flags & kFlagDontWait) != 0;
    if (!dont_wait && !trackedsocket_nonblocking(record)) return kNotDirect;
    bool refused = false;
    grant = pace_take(record, kPaceRead, count, true, &refused, nullptr);
    if (refused) return -1;
  }
  ssize_t n = kernel_read(fd, buf, static_cast<size_t>(grant), flags);
  const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
  pace_give_back(record, kPaceRead, static_cast<size_t>(grant) - taken);
  return n;
}

// The read path of read and recv on a tracked socket, with a use of the
// record held.
ssize_t read_held(trackedsocket *record, int fd, void *buf, size_t count, int flags) {
  if (trackedsocket_is_datagram(record)) {
    return paced_datagram_read(record, flags, [&] {
      karvel_log("        >> syscall(SYS_READ, %d, %p, %zu)\n", fd, buf, count);
      ssize_t n = sys_recvfrom(fd, buf, count, flags, nullptr, nullptr);
      if (n < 0) karvel_log("read returned %zd, errno=%d (EAGAIN=%d)\n", n, errno, kEagainShown);
      return n;
    });
  }
  if (Pace == kPaceStream && !record->read_queue && !(flags & kFlagPeek) && count > 0) {
    ssize_t direct = stream_read_direct(record, fd, buf, count, flags);
    if (direct != kNotDirect) return direct;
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
  ssize_t n = (flags & kFlagDontWait)
                  ? sys_recvfrom(fd, buf, count, kFlagDontWait, nullptr, nullptr)
                  : sys_read(fd, buf, count);
  if (n < 0) {
    karvel_log("read returned %zd, errno=%d (EAGAIN=%d)\n", n, errno, kEagainShown);
    return n;
  }
  if (n == 0) return 0;
  queues_lock(record);
  ratelim_put(&record->read_queue, buf, static_cast<size_t>(n));
  queues_unlock(record);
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

ssize_t read_tracked(trackedsocket *record, int fd, void *buf, size_t count, int flags);

// The most a discarding read (MSG_TRUNC with no buffer) moves at once.
constexpr size_t kDiscardBytes = 65536;

// read_tracked with the flags that change what a read of a stream is:
// MSG_WAITALL reads grant after grant until count bytes came (fewer only at
// end of stream, on a failure or a signal, or when the socket must not
// wait); MSG_TRUNC with no buffer discards what it reads, as the kernel does
// on TCP, paced as any read.
ssize_t read_stream(trackedsocket *record, int fd, void *buf, size_t count, int flags) {
  if (trackedsocket_is_datagram(record) || (flags & kFlagPeek))
    return read_tracked(record, fd, buf, count, flags);
  if (!buf && (flags & kFlagTrunc) && count > 0) {
    const size_t len = count < kDiscardBytes ? count : kDiscardBytes;
    void *scratch = malloc(len);
    if (!scratch) {
      errno = ENOMEM;
      return -1;
    }
    ssize_t n = read_stream(record, fd, scratch, len, flags & ~kFlagTrunc);
    free(scratch);
    return n;
  }
  flags &= ~kFlagTrunc;
  if (!(flags & kFlagWaitAll)) return read_tracked(record, fd, buf, count, flags);
  flags &= ~kFlagWaitAll;
  size_t got = 0;
  while (got < count) {
    ssize_t n =
        read_tracked(record, fd, static_cast<unsigned char *>(buf) + got, count - got, flags);
    if (n <= 0) return got > 0 ? static_cast<ssize_t>(got) : n;
    got += static_cast<size_t>(n);
    if ((flags & kFlagDontWait) || trackedsocket_nonblocking(record)) break;
  }
  return static_cast<ssize_t>(got);
}

// The read path of read and recv on a tracked socket: a wait in it may
// outlast the socket (closed in another thread), so it holds a use of the
// record throughout.
ssize_t read_tracked(trackedsocket *record, int fd, void *buf, size_t count, int flags) {
  queues_hold(record);
  const ssize_t n = read_held(record, fd, buf, count, flags);
  const int error = errno;
  queues_release(record);
  errno = error;
  return n;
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

}  // namespace

void stream_take_in(trackedsocket *record, int fd) {
  if (Pace != kPaceStream || record->read_queue || trackedsocket_is_datagram(record) ||
      !stream_budget_short(record) || !trackedsocket_current(fd))
    return;
  unsigned char bytes[kTakeInBytes];
  ssize_t n = sys_recvfrom(fd, bytes, sizeof bytes, kFlagDontWait, nullptr, nullptr);
  if (n <= 0) return;
  ratelim_put(&record->read_queue, bytes, static_cast<size_t>(n));
  // A whole take-in leaves more in the kernel: the budget is told how much.
  int behind = 0;
  if (static_cast<size_t>(n) == sizeof bytes && sys_ioctl(fd, FIONREAD, &behind) != 0) behind = 0;
  stream_note_backlog(record, static_cast<uint64_t>(n) + (behind > 0 ? behind : 0));
}

namespace {

// Under the stream pace, gives the write budget back what a grant of
// `granted` bytes did not get into the kernel (a short or failed write).
void unsent_back(const trackedsocket *record, size_t granted, ssize_t written) {
  if (Pace != kPaceStream) return;
  const size_t taken = written > 0 ? static_cast<size_t>(written) : 0;
  if (taken < granted) pace_give_back(record, kPaceWrite, granted - taken);
}

// The record a read of fd goes through, null for the kernel alone. Whether
// the number still names the socket the record was started for costs a
// system call, so the stream pace asks only when queued bytes would be handed
// out (the buffer pace always asks).
trackedsocket *reading_record(int fd) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return nullptr;
  if (Pace == kPaceStream && !record->read_queue) return record;
  return trackedsocket_current(fd);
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

}  // namespace

namespace {

// Hands a read on a tracked socket its grant from the read queue, reading
// the kernel only when the queue is empty; other descriptors read the kernel.
ssize_t read_paced(int fd, void *buf, size_t count, int flags) {
  trackedsocket *record = reading_record(fd);
  if (!record) return sys_read(fd, buf, count);
  return read_tracked(record, fd, buf, count, flags);
}

ssize_t recv_paced(int fd, void *buf, size_t len, int flags) {
  trackedsocket *record = (flags & kFlagErrQueue) ? nullptr : reading_record(fd);
  if (!record) return sys_recvfrom(fd, buf, len, flags, nullptr, nullptr);
  return read_stream(record, fd, buf, len, flags);
}

ssize_t recvfrom_paced(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                       socklen_t *addrlen) {
  trackedsocket *record = (flags & kFlagErrQueue) ? nullptr : reading_record(fd);
  auto kernel = [&] { return sys_recvfrom(fd, buf, len, flags, addr, addrlen); };
  if (record && trackedsocket_is_datagram(record))
    return paced_datagram_read(record, flags, kernel);
  if (paces_stream(record) || (record && (flags & (kFlagWaitAll | kFlagTrunc)))) {
    ssize_t n = read_stream(record, fd, buf, len, flags);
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

ssize_t recvmsg_paced(int fd, struct msghdr *msg, int flags) {
  // The error queue is not the stream: the kernel's call, untouched.
  trackedsocket *record = (flags & kFlagErrQueue) ? nullptr : reading_record(fd);
  auto kernel = [&] { return sys_recvmsg(fd, msg, flags); };
  if (record && trackedsocket_is_datagram(record))
    return paced_datagram_read(record, flags, kernel);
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

ssize_t readv_paced(int fd, const struct iovec *iov, int iovcnt) {
  trackedsocket *record = reading_record(fd);
  auto kernel = [&] { return sys_readv(fd, iov, iovcnt); };
  if (record && trackedsocket_is_datagram(record)) return paced_datagram_read(record, 0, kernel);
  if (iovcnt < 0 || (!serves_queue(record) && !paces_stream(record))) return kernel();
  if (!serves_queue(record))
    return read_first_buffer(record, fd, iov, static_cast<size_t>(iovcnt), 0);
  return scatter_queued(record, iov, static_cast<size_t>(iovcnt), 0);
}

// Counts for the tree's statistics what a read handed the program (a peek
// and the error queue hand over nothing of the stream).
ssize_t delivered(int fd, ssize_t n, int flags) {
  if (n > 0 && !(flags & (kFlagPeek | kFlagErrQueue))) tree_count_in(fd, n);
  return n;
}

}  // namespace

ssize_t do_read(int fd, void *buf, size_t count, int flags) {
  return delivered(fd, read_paced(fd, buf, count, flags), flags);
}

ssize_t do_recv(int fd, void *buf, size_t len, int flags) {
  return delivered(fd, recv_paced(fd, buf, len, flags), flags);
}

ssize_t do_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                    socklen_t *addrlen) {
  return delivered(fd, recvfrom_paced(fd, buf, len, flags, addr, addrlen), flags);
}

ssize_t do_recvmsg(int fd, struct msghdr *msg, int flags) {
  return delivered(fd, recvmsg_paced(fd, msg, flags), flags);
}

ssize_t do_readv(int fd, const struct iovec *iov, int iovcnt) {
  return delivered(fd, readv_paced(fd, iov, iovcnt), 0);
}

namespace {

// Sends total bytes of the caller's under the stream pace's write budget of
// fd, through send(at, n), which hands the kernel n bytes from offset at of
// the caller's data and returns the kernel's result. A blocking caller gets
// everything sent, grant after grant (each waiting until it fits); a
// non-blocking one (or dont_wait) one grant, or -1 with EAGAIN after the
// short pause when the budget holds none. What the kernel did not take goes
// back to the budget, and a failure after some bytes went out returns their
// count. A datagram goes whole or not at all. Untracked descriptors and an
// uncapped budget go to the kernel unchanged.
template <typename Send>
ssize_t do_send(int fd, size_t total, bool dont_wait, Send send) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record) || pace_rate(kPaceWrite) == 0 || total == 0) return send(0, total);
  if (trackedsocket_is_datagram(record))
    return paced_datagram(record, kPaceWrite, total, dont_wait, [&] { return send(0, total); });
  size_t sent = 0;
  pace_wait wait;  // one time limit for the whole call
  wait.record = record;
  wait.send = true;
  wait.time_limit = trackedsocket_time_limit;
  const uint32_t generation = queues_generation(record);
  for (;;) {
    bool refused = false;
    const uint64_t grant = pace_take(record, kPaceWrite, total - sent, dont_wait, &refused, &wait);
    if (refused) return sent > 0 ? static_cast<ssize_t>(sent) : -1;
    // Closed while the grant waited: the number may name another socket now.
    if (queues_generation(record) != generation) {
      if (sent > 0) return static_cast<ssize_t>(sent);
      errno = EBADF;
      return -1;
    }
    ssize_t n = send(sent, static_cast<size_t>(grant));
    const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
    pace_give_back(record, kPaceWrite, static_cast<size_t>(grant) - taken);
    if (n <= 0) return sent > 0 ? static_cast<ssize_t>(sent) : n;
    sent += taken;
    if (sent == total || dont_wait || trackedsocket_nonblocking(record))
      return static_cast<ssize_t>(sent);
  }
}

// The part [at, at + len) of an I/O vector, as a vector of its own in parts
// (room for count entries); returns the number of entries.
size_t iov_slice(const struct iovec *iov, size_t count, size_t at, size_t len,
                 struct iovec *parts) {
  size_t out = 0;
  for (size_t i = 0; i < count && len > 0; ++i) {
    size_t n = iov[i].iov_len;
    if (at >= n) {
      at -= n;
      continue;
    }
    n -= at;
    if (n > len) n = len;
    parts[out].iov_base = static_cast<unsigned char *>(iov[i].iov_base) + at;
    parts[out].iov_len = n;
    ++out;
    len -= n;
    at = 0;
  }
  return out;
}

// The most entries an I/O vector may have (the kernel refuses more).
constexpr size_t kMaxVector = 1024;

bool is_stream_paced(int fd) { return pace_paces_sends() && is_tracked(trackedsocket_byfd(fd)); }

}  // namespace

ssize_t do_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                  socklen_t addrlen) {
  if (!is_stream_paced(fd)) return sys_sendto(fd, buf, len, flags, addr, addrlen);
  return do_send(fd, len, (flags & kFlagDontWait) != 0, [&](size_t at, size_t n) {
    return sys_sendto(fd, static_cast<const unsigned char *>(buf) + at, n, flags, addr, addrlen);
  });
}

ssize_t do_sendmsg(int fd, const struct msghdr *msg, int flags) {
  if (!is_stream_paced(fd) || msg->msg_iovlen > kMaxVector) return sys_sendmsg(fd, msg, flags);
  const size_t total = iov_total(msg->msg_iov, msg->msg_iovlen);
  return do_send(fd, total, (flags & kFlagDontWait) != 0, [&](size_t at, size_t n) {
    struct iovec parts[kMaxVector];
    struct msghdr part = *msg;
    part.msg_iov = parts;
    part.msg_iovlen = iov_slice(msg->msg_iov, msg->msg_iovlen, at, n, parts);
    // Control data goes with the first bytes only.
    if (at > 0) {
      part.msg_control = nullptr;
      part.msg_controllen = 0;
    }
    return sys_sendmsg(fd, &part, flags);
  });
}

ssize_t do_writev(int fd, const struct iovec *iov, int iovcnt) {
  if (!is_stream_paced(fd) || iovcnt < 0 || static_cast<size_t>(iovcnt) > kMaxVector)
    return sys_writev(fd, iov, iovcnt);
  const size_t count = static_cast<size_t>(iovcnt);
  return do_send(fd, iov_total(iov, count), false, [&](size_t at, size_t n) {
    struct iovec parts[kMaxVector];
    const size_t used = iov_slice(iov, count, at, n, parts);
    return sys_writev(fd, parts, static_cast<int>(used));
  });
}

ssize_t do_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  if (!is_stream_paced(out_fd)) return sys_sendfile(out_fd, in_fd, offset, count);
  // The kernel moves the file's offset (or *offset) on by what it sent.
  return do_send(out_fd, count, false,
                 [&](size_t, size_t n) { return sys_sendfile(out_fd, in_fd, offset, n); });
}

ssize_t do_splice(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                  unsigned flags) {
  if (!is_stream_paced(fd_out)) return sys_splice(fd_in, off_in, fd_out, off_out, len, flags);
  return do_send(fd_out, len, (flags & SPLICE_F_NONBLOCK) != 0, [&](size_t, size_t n) {
    return sys_splice(fd_in, off_in, fd_out, off_out, n, flags);
  });
}

ssize_t do_copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                           unsigned flags) {
  if (!is_stream_paced(fd_out))
    return sys_copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
  return do_send(fd_out, len, false, [&](size_t, size_t n) {
    return sys_copy_file_range(fd_in, off_in, fd_out, off_out, n, flags);
  });
}

ssize_t do_vmsplice(int fd, const struct iovec *iov, size_t nr_segs, unsigned flags) {
  if (!is_stream_paced(fd) || nr_segs > kMaxVector) return sys_vmsplice(fd, iov, nr_segs, flags);
  return do_send(fd, iov_total(iov, nr_segs), (flags & SPLICE_F_NONBLOCK) != 0,
                 [&](size_t at, size_t n) {
                   struct iovec parts[kMaxVector];
                   return sys_vmsplice(fd, parts, iov_slice(iov, nr_segs, at, n, parts), flags);
                 });
}

// Sends a write on a tracked socket through its write queue under the
// budget: all of it on a blocking socket, one grant on a non-blocking one.
// The queue is empty again on return.
ssize_t do_write(int fd, const void *buf, size_t count) {
  if (Pace == kPaceStream) {
    return do_send(fd, count, false, [&](size_t at, size_t n) {
      return sys_write(fd, static_cast<const unsigned char *>(buf) + at, n);
    });
  }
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
