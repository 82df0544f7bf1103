// The exported entry points of libratewall: each replaced libc function
// writes its trace lines and hands the work to the table, the read and write
// paths or readiness. The fortified and large-file names distribution builds
// call instead of the plain ones behave as those.
#include "internal.h"

#include <errno.h>

namespace {

int fcntl_impl(int fd, int cmd, va_list args) {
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
  if (cmd == kFcntlSetFl) {
    trackedsocket *record = trackedsocket_byfd(fd);
    const bool nonblocking = (arg & kOpenNonBlock) != 0;
    if (record) record->nonblocking = nonblocking ? 1 : 0;
    if (nonblocking) karvel_log("      >> fcntl(%d, F_SETFL, &O_NONBLOCK)\n", fd);
  }
  return sys_fcntl3(fd, cmd, arg);
}

ssize_t read_impl(int fd, void *buf, size_t count) {
  karvel_log("    >> intercepted read(%d, %p, %zu)\n", fd, buf, count);
  ssize_t result = do_read(fd, buf, count, 0);
  karvel_log("%.*s\n", shown(result), static_cast<const char *>(buf));
  karvel_log("    << done with read()...\n");
  return result;
}

ssize_t recv_impl(int fd, void *buf, size_t len, int flags) {
  karvel_log("    >> intercepted recv(%d, %p, %zu, %d(", fd, buf, len, flags);
  if (flags & kFlagPeek) karvel_log("MSG_PEEK,");
  if (flags & kFlagDontWait) karvel_log("MSG_DONTWAIT,");
  karvel_log(")\n");
  ssize_t result = is_tracked(trackedsocket_byfd(fd))
                       ? do_read(fd, buf, len, flags)
                       : sys_recvfrom(fd, buf, len, flags, nullptr, nullptr);
  if (!(result < 0 && errno == EAGAIN))
    karvel_log("recv()ed %zd bytes: %.*s\n", result, shown(result), static_cast<const char *>(buf));
  return result;
}

} // namespace

extern "C" {

RATEWALL_EXPORT int socket(int domain, int type, int protocol) __THROW {
  if (Initialized == 0) do_karvel_init();
  int fd = sys_socket(domain, type, protocol);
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
  int result = fcntl_impl(fd, cmd, args);
  va_end(args);
  return result;
}

RATEWALL_EXPORT int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));

RATEWALL_EXPORT int close(int fd) {
  karvel_log("    >> intercepted close(%d)\n", fd);
  // The trace file's descriptor is not the program's: to it, not open.
  if (fd >= 0 && fd == trace_descriptor()) {
    errno = EBADF;
    return -1;
  }
  if (is_tracked(trackedsocket_byfd(fd))) {
    karvel_log("        >> it's a socket\n");
    trackedsocket_destroy(fd);
  }
  return sys_close(fd);
}

RATEWALL_EXPORT ssize_t send(int fd, const void *buf, size_t len, int flags) {
  karvel_log("    >> intercepted send(%d, %p, %zu, %d)\n%.*s\n", fd, buf, len, flags,
             shown(static_cast<ssize_t>(len)), static_cast<const char *>(buf));
  return sys_sendto(fd, buf, len, flags, nullptr, 0);
}

RATEWALL_EXPORT ssize_t sendto(int fd, const void *buf, size_t len, int flags,
                               const struct sockaddr *addr, socklen_t addrlen) {
  karvel_log("    >> intercepted sendto(%d, %p, %zu, %d, %p, %lu)\n", fd, buf, len, flags,
             static_cast<const void *>(addr), static_cast<unsigned long>(addrlen));
  ssize_t result = sys_sendto(fd, buf, len, flags, addr, addrlen);
  karvel_log("sendto()ed %zu bytes: %.*s\n", static_cast<size_t>(result), shown(result),
             static_cast<const char *>(buf));
  return result;
}

RATEWALL_EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                                 socklen_t *addrlen) {
  karvel_log("    >> intercepted recvfrom(%d, %p, %zu, %d, %p, %p)\n", fd, buf, len, flags,
             static_cast<void *>(addr), static_cast<void *>(addrlen));
  ssize_t result = sys_recvfrom(fd, buf, len, flags, addr, addrlen);
  karvel_log("recvfrom()ed %zd bytes: ...\n", result);
  return result;
}

RATEWALL_EXPORT int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                           struct timeval *timeout) {
  return select_impl(nfds, readfds, writefds, exceptfds, timeout);
}

RATEWALL_EXPORT ssize_t read(int fd, void *buf, size_t count) { return read_impl(fd, buf, count); }

RATEWALL_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
  (void)buflen;
  return read_impl(fd, buf, count);
}

RATEWALL_EXPORT ssize_t recv(int fd, void *buf, size_t len, int flags) {
  return recv_impl(fd, buf, len, flags);
}

RATEWALL_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags) {
  (void)buflen;
  return recv_impl(fd, buf, len, flags);
}

RATEWALL_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  karvel_log("    >> intercepted write(%d, %p, %zu)\n%.*s\n", fd, buf, count,
             shown(static_cast<ssize_t>(count)), static_cast<const char *>(buf));
  return do_write(fd, buf, count);
}

RATEWALL_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  return poll_impl(fds, nfds, timeout);
}

RATEWALL_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen) {
  (void)fdslen;
  return poll_impl(fds, nfds, timeout);
}

} // extern "C"
