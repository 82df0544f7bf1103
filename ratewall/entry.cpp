// The exported entry points of libratewall: each replaced libc function
// writes its trace lines and hands the work to the table, the read and write
// paths or readiness. The fortified and large-file names distribution builds
// call instead of the plain ones behave as those.
// The file that defines read, recv, poll and the other calls whose fortified
// forms are inline wrappers in libc's headers: built without fortification
// (the library's other files are fortified).
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
#error "entry.cpp defines read, recv and poll itself: build it without _FORTIFY_SOURCE"
#endif
#include "internal.h"

#include <errno.h>
#include <linux/close_range.h>

namespace {

// Does the work for fcntl and its alias fcntl64. The optional argument is taken as one long
// whatever the command, then logged in the form that suits the command and passed to the kernel
// unchanged.
int traced_fcntl(int fd, int cmd, va_list args) {
  // This command has no third argument, so it is answered before va_arg runs: reading an argument
  // the caller never passed is undefined.
  if (cmd == kFcntlGetFl) {
    karvel_log("    >> intercepted fcntl(%d, %d)\n", fd, cmd);
    return sys_fcntl2(fd, cmd);
  }
  long arg = va_arg(args, long);
  if (cmd == kFcntlDupFd) {
    karvel_log("    >> intercepted fcntl(%d, %d)\n", fd, cmd);
  } else if (cmd == kFcntlGetFd || cmd == kFcntlSetFl) {
    karvel_log("    >> intercepted fcntl(%d, %d, %ld)\n", fd, cmd, arg);
  } else {
    karvel_log("    >> intercepted fcntl(%d, %d, %p)\n", fd, cmd, reinterpret_cast<void *>(arg));
  }
  // F_SETFL replaces the whole set of status flags, so a missing O_NONBLOCK bit means the socket
  // becomes blocking again. A call with the bit stores 1 in the record, and a later one without it
  // stores 0. A descriptor without a record skips only the note; the kernel call is still made.
  if (cmd == kFcntlSetFl) {
    trackedsocket *record = trackedsocket_byfd(fd);
    const bool nonblocking = (arg & kOpenNonBlock) != 0;
    if (record) record->nonblocking = nonblocking ? 1 : 0;
    if (nonblocking) karvel_log("      >> fcntl(%d, F_SETFL, &O_NONBLOCK)\n", fd);
  }
  return sys_fcntl3(fd, cmd, arg);
}

// Common body of read and __read_chk, so both names leave the same trace and take the same path
// through do_read.
ssize_t traced_read(int fd, void *buf, size_t count) {
  // With tracing off, the three trace calls and their arguments are skipped altogether; write
  // makes the same test.
  if (TraceOff) return do_read(fd, buf, count, 0);
  karvel_log("    >> intercepted read(%d, %p, %zu)\n", fd, buf, count);
  ssize_t result = do_read(fd, buf, count, 0);
  // The data exists only after do_read, so it is logged here and not with the arguments. The
  // buffer has no terminating null, which is why the precision from shown() has to bound the %s.
  karvel_log("%.*s\n", shown(result), static_cast<const char *>(buf));
  karvel_log("    << done with read()...\n");
  return result;
}

ssize_t traced_recv(int fd, void *buf, size_t len, int flags) {
  // The line is left open here and finished by the calls below, one name for each flag recognised.
  // On Linux, flags of 66 (MSG_PEEK is 2, MSG_DONTWAIT is 64) end the line as
  // "66(MSG_PEEK,MSG_DONTWAIT,)".
  karvel_log("    >> intercepted recv(%d, %p, %zu, %d(", fd, buf, len, flags);
  if (flags & kFlagPeek) karvel_log("MSG_PEEK,");
  if (flags & kFlagDontWait) karvel_log("MSG_DONTWAIT,");
  karvel_log(")\n");
  ssize_t result = do_recv(fd, buf, len, flags);
  // A receive that merely found nothing yet gets no result line; end of stream and other errors
  // do. The test must directly follow do_recv, since a call in between could change errno.
  if (!(result < 0 && errno == EAGAIN))
    karvel_log("recv()ed %zd bytes: %.*s\n", result, shown(result), static_cast<const char *>(buf));
  return result;
}

ssize_t traced_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                        socklen_t *addrlen) {
  karvel_log("    >> intercepted recvfrom(%d, %p, %zu, %d, %p, %p)\n", fd, buf, len, flags,
             static_cast<void *>(addr), static_cast<void *>(addrlen));
  // The result line gives the byte count alone, with dots where recv and read print the data.
  ssize_t result = do_recvfrom(fd, buf, len, flags, addr, addrlen);
  karvel_log("recvfrom()ed %zd bytes: ...\n", result);
  return result;
}

// Closes the range but for the trace file's descriptor, which is not the
// program's.
int close_range_sparing_trace(unsigned first, unsigned last, int flags) {
  const int fd = trace_descriptor();
  // The negative test has to come first: -1 cast to unsigned is 4294967295, which would count as
  // inside a range that runs to the largest descriptor. With no trace file, or one outside the
  // range, a single call does it all.
  if (fd < 0 || static_cast<unsigned>(fd) < first || static_cast<unsigned>(fd) > last)
    return sys_close_range(first, last, flags);
  const unsigned spared = static_cast<unsigned>(fd);
  int result = 0;
  // Closes the part below the trace descriptor, then the part above. For a range from 3 up with
  // the trace on 5, that is 3 to 4, then 6 to last. The comparisons drop an empty part, whose
  // bounds would be reversed or, for descriptor 0, wrap around. A range of just the trace
  // descriptor closes nothing and returns 0.
  if (spared > first) result = sys_close_range(first, spared - 1, flags);
  // The upper part is tried only when the lower one succeeded, so the caller gets the first
  // failure with its errno.
  if (result == 0 && spared < last) result = sys_close_range(spared + 1, last, flags);
  return result;
}

// Ends the record of newfd, which a successful dup2 or dup3 replaced.
int after_dup(int oldfd, int newfd, int result) {
  // After a failed call newfd still names its old file, and dup2 of a descriptor onto itself
  // changes nothing; in both cases the records remain valid and must stay.
  if (result >= 0 && oldfd != newfd) {
    trackedsocket_forget(newfd);
    epoll_forget(newfd);
  }
  return result;
}

int traced_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                 const sigset_t *mask) {
  karvel_log("    >> intercepted ppoll(%p, %d, %p, %p)\n", static_cast<void *>(fds),
             static_cast<int>(nfds), static_cast<const void *>(timeout),
             static_cast<const void *>(mask));
  return do_ppoll(fds, nfds, timeout, mask);
}

}  // namespace

extern "C" {

RATEWALL_EXPORT int socket(int domain, int type, int protocol) __THROW {
  // A socket may be asked for before the library has been set up, for instance from another
  // library's constructor. Set-up therefore runs here first, ahead of the table lookup and the
  // record.
  if (Initialized == 0) do_karvel_init();
  int fd = sys_socket(domain, type, protocol);
  // Tracking needs both a table entry for the descriptor and an IPv4 or IPv6 family. A Unix-domain
  // socket is handed back untracked, and its trace says "domain = 1".
  const bool track =
      trackedsocket_byfd(fd) != nullptr && (domain == kFamilyInet || domain == kFamilyInet6);
  // The record starts before the lines are written: a new socket on
  // descriptor 2 must not receive its own trace.
  if (track) trackedsocket_init(fd, domain, type, protocol);
  karvel_log("    >> intercepted socket(%d, %d, %d) = %d\n", domain, type, protocol, fd);
  if (track)
    karvel_log("        >> tracking socket %d\n", fd);
  else
    karvel_log("domain = %d\n", domain);
  return fd;
}

RATEWALL_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  // The result is held in a variable because va_end must run in the function that called va_start,
  // before it returns.
  int result = traced_fcntl(fd, cmd, args);
  va_end(args);
  return result;
}

// An alias is a second name for the same code, so calls through either name share the trace and
// the nonblocking note. It needs fcntl to be defined in this same source file.
RATEWALL_EXPORT int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));

RATEWALL_EXPORT int close(int fd) {
  karvel_log("    >> intercepted close(%d)\n", fd);
  // The trace file's descriptor is not the program's: to it, not open.
  if (fd >= 0 && fd == trace_descriptor()) {
    // EBADF is what the kernel reports for a descriptor that is not open. The trace file stays
    // open, and later lines still reach it.
    errno = EBADF;
    return -1;
  }
  // The records go before the descriptor does. Once the number is free, another thread's socket
  // call may receive it and start a new record, which forgetting afterwards would wipe.
  trackedsocket_forget(fd);
  epoll_forget(fd);
  return sys_close(fd);
}

RATEWALL_EXPORT int close_range(unsigned int first, unsigned int last, int flags) __THROW {
  karvel_log("    >> intercepted close_range(%u, %u, %d)\n", first, last, flags);
  int result = close_range_sparing_trace(first, last, flags);
  // Only marking the descriptors close-on-exec closes nothing.
  if (result == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) {
    // The table size must bound this loop as well as last. Callers often pass the largest unsigned
    // value to mean "everything from first up"; fd <= last would then hold for every fd, and the
    // counter would wrap round without end.
    for (unsigned fd = first; fd <= last && fd < RATEWALL_TABLE_SIZE; ++fd) {
      trackedsocket_forget(static_cast<int>(fd));
      epoll_forget(static_cast<int>(fd));
    }
  }
  return result;
}

RATEWALL_EXPORT int dup2(int oldfd, int newfd) __THROW {
  karvel_log("    >> intercepted dup2(%d, %d)\n", oldfd, newfd);
  // This has to precede the kernel call: if newfd is the descriptor the trace is using, dup2 would
  // put the program's file there, and later trace lines would be written into it.
  trace_step_aside(newfd);
  return after_dup(oldfd, newfd, sys_dup2(oldfd, newfd));
}

RATEWALL_EXPORT int dup3(int oldfd, int newfd, int flags) __THROW {
  karvel_log("    >> intercepted dup3(%d, %d, %d)\n", oldfd, newfd, flags);
  trace_step_aside(newfd);
  // Unlike dup2, dup3 refuses equal descriptors with EINVAL, so here that case reaches after_dup
  // as a failure and the records stay.
  return after_dup(oldfd, newfd, sys_dup3(oldfd, newfd, flags));
}

RATEWALL_EXPORT ssize_t send(int fd, const void *buf, size_t len, int flags) {
  karvel_log("    >> intercepted send(%d, %p, %zu, %d)\n%.*s\n", fd, buf, len, flags,
             shown(static_cast<ssize_t>(len)), static_cast<const char *>(buf));
  // A send is a sendto without an address, so both share one path below this point.
  return do_sendto(fd, buf, len, flags, nullptr, 0);
}

RATEWALL_EXPORT ssize_t sendto(int fd, const void *buf, size_t len, int flags,
                               const struct sockaddr *addr, socklen_t addrlen) {
  karvel_log("    >> intercepted sendto(%d, %p, %zu, %d, %p, %lu)\n", fd, buf, len, flags,
             static_cast<const void *>(addr), static_cast<unsigned long>(addrlen));
  ssize_t result = do_sendto(fd, buf, len, flags, addr, addrlen);
  // Here the result bounds the data shown, so a partial send logs no more than was accepted; send
  // and write log before the call and go by the requested length.
  karvel_log("sendto()ed %zu bytes: %.*s\n", static_cast<size_t>(result), shown(result),
             static_cast<const char *>(buf));
  return result;
}

RATEWALL_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  karvel_log("    >> intercepted sendmsg(%d, %p, %d)\n", fd, static_cast<const void *>(msg), flags);
  return do_sendmsg(fd, msg, flags);
}

RATEWALL_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  karvel_log("    >> intercepted writev(%d, %p, %d)\n", fd, static_cast<const void *>(iov), iovcnt);
  return do_writev(fd, iov, iovcnt);
}

// The output descriptor comes first here, while splice and copy_file_range put the input first.
// All are plain ints, so a swap would compile without complaint.
RATEWALL_EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) __THROW {
  karvel_log("    >> intercepted sendfile(%d, %d, %p, %zu)\n", out_fd, in_fd,
             static_cast<void *>(offset), count);
  return do_sendfile(out_fd, in_fd, offset, count);
}

RATEWALL_EXPORT ssize_t sendfile64(int out_fd, int in_fd, off_t *offset, size_t count) __THROW
    __attribute__((alias("sendfile")));

RATEWALL_EXPORT ssize_t splice(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                               unsigned int flags) {
  karvel_log("    >> intercepted splice(%d, %p, %d, %p, %zu, %u)\n", fd_in,
             static_cast<void *>(off_in), fd_out, static_cast<void *>(off_out), len, flags);
  return do_splice(fd_in, off_in, fd_out, off_out, len, flags);
}

RATEWALL_EXPORT ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out,
                                        size_t len, unsigned int flags) {
  karvel_log("    >> intercepted copy_file_range(%d, %p, %d, %p, %zu, %u)\n", fd_in,
             static_cast<void *>(off_in), fd_out, static_cast<void *>(off_out), len, flags);
  return do_copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
}

RATEWALL_EXPORT ssize_t vmsplice(int fd, const struct iovec *iov, size_t nr_segs,
                                 unsigned int flags) {
  karvel_log("    >> intercepted vmsplice(%d, %p, %zu, %u)\n", fd, static_cast<const void *>(iov),
             nr_segs, flags);
  return do_vmsplice(fd, iov, nr_segs, flags);
}

RATEWALL_EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                                 socklen_t *addrlen) {
  return traced_recvfrom(fd, buf, len, flags, addr, addrlen);
}

// The position of buflen differs between the checked forms: before flags here and in __recv_chk,
// last in __read_chk. Each signature must match the one libc's headers call, or the arguments
// after it would be misread.
RATEWALL_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags,
                                       struct sockaddr *addr, socklen_t *addrlen) {
  (void)buflen;
  return traced_recvfrom(fd, buf, len, flags, addr, addrlen);
}

RATEWALL_EXPORT ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  karvel_log("    >> intercepted recvmsg(%d, %p, %d)\n", fd, static_cast<void *>(msg), flags);
  return do_recvmsg(fd, msg, flags);
}

RATEWALL_EXPORT ssize_t readv(int fd, const struct iovec *iov, int iovcnt) {
  karvel_log("    >> intercepted readv(%d, %p, %d)\n", fd, static_cast<const void *>(iov), iovcnt);
  return do_readv(fd, iov, iovcnt);
}

RATEWALL_EXPORT int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                           struct timeval *timeout) {
  return do_select(nfds, readfds, writefds, exceptfds, timeout);
}

RATEWALL_EXPORT ssize_t read(int fd, void *buf, size_t count) {
  return traced_read(fd, buf, count);
}

// Programs built with fortification may call this name where the source says read; without this
// export those reads would go straight to libc, past do_read.
RATEWALL_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
  (void)buflen;
  return traced_read(fd, buf, count);
}

RATEWALL_EXPORT ssize_t recv(int fd, void *buf, size_t len, int flags) {
  return traced_recv(fd, buf, len, flags);
}

RATEWALL_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags) {
  (void)buflen;
  return traced_recv(fd, buf, len, flags);
}

RATEWALL_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  if (!TraceOff)
    karvel_log("    >> intercepted write(%d, %p, %zu)\n%.*s\n", fd, buf, count,
               shown(static_cast<ssize_t>(count)), static_cast<const char *>(buf));
  return do_write(fd, buf, count);
}

RATEWALL_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  return do_poll(fds, nfds, timeout);
}

RATEWALL_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen) {
  (void)fdslen;
  return do_poll(fds, nfds, timeout);
}

RATEWALL_EXPORT int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                          const sigset_t *mask) {
  return traced_ppoll(fds, nfds, timeout, mask);
}

RATEWALL_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                                const sigset_t *mask, size_t fdslen) {
  (void)fdslen;
  return traced_ppoll(fds, nfds, timeout, mask);
}

RATEWALL_EXPORT int pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                            const struct timespec *timeout, const sigset_t *mask) {
  karvel_log("    >> intercepted pselect(%d, %p, %p, %p, %p, %p)\n", nfds,
             static_cast<void *>(readfds), static_cast<void *>(writefds),
             static_cast<void *>(exceptfds), static_cast<const void *>(timeout),
             static_cast<const void *>(mask));
  return do_pselect(nfds, readfds, writefds, exceptfds, timeout, mask);
}

RATEWALL_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) __THROW {
  karvel_log("    >> intercepted epoll_ctl(%d, %d, %d, %p)\n", epfd, op, fd,
             static_cast<void *>(event));
  int result = sys_epoll_ctl(epfd, op, fd, event);
  // Noted only once the kernel has accepted the change, so the notes match its registrations. A
  // second EPOLL_CTL_ADD of the same descriptor fails with EEXIST and leaves the events and data
  // noted earlier in place. epoll_note itself ignores untracked descriptors.
  if (result == 0) epoll_note(epfd, op, fd, event);
  return result;
}

RATEWALL_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
  karvel_log("    >> intercepted epoll_wait(%d, %p, %d, %d)\n", epfd, static_cast<void *>(events),
             maxevents, timeout);
  // Room for the converted timeout. It lives in this frame because it has to last until
  // do_epoll_wait returns.
  struct timespec storage;
  // The epoll waits share one implementation; the first argument tells it which of them was
  // called. This one has no signal mask, hence the null.
  return do_epoll_wait(kEpollWait, epfd, events, maxevents, millis_timespec(timeout, &storage),
                       nullptr);
}

RATEWALL_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                                const sigset_t *mask) {
  karvel_log("    >> intercepted epoll_pwait(%d, %p, %d, %d, %p)\n", epfd,
             static_cast<void *>(events), maxevents, timeout, static_cast<const void *>(mask));
  struct timespec storage;
  return do_epoll_wait(kEpollPwait, epfd, events, maxevents, millis_timespec(timeout, &storage),
                       mask);
}

#if RATEWALL_HAVE_EPOLL_PWAIT2
RATEWALL_EXPORT int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                                 const struct timespec *timeout, const sigset_t *mask) {
  karvel_log("    >> intercepted epoll_pwait2(%d, %p, %d, %p, %p)\n", epfd,
             static_cast<void *>(events), maxevents, static_cast<const void *>(timeout),
             static_cast<const void *>(mask));
  // The timeout is already a timespec, so it passes through unconverted and keeps its nanoseconds.
  return do_epoll_wait(kEpollPwait2, epfd, events, maxevents, timeout, mask);
}
#endif

}  // extern "C"
