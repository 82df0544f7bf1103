// Kernel calls of libratewall: one helper per system call, entered through
// libc's generic syscall() with the x86-64 number, never through the libc
// functions the library replaces. Results are the kernel's: the count or
// descriptor, or -1 with errno.
#include "internal.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr long kSysRead = 0;
constexpr long kSysWrite = 1;
constexpr long kSysClose = 3;
constexpr long kSysPoll = 7;
constexpr long kSysSelect = 23;
constexpr long kSysSocket = 41;
constexpr long kSysSendto = 44;
constexpr long kSysRecvfrom = 45;
constexpr long kSysFcntl = 72;
static_assert(kSysRead == SYS_read && kSysWrite == SYS_write && kSysClose == SYS_close &&
                  kSysPoll == SYS_poll && kSysSelect == SYS_select && kSysSocket == SYS_socket &&
                  kSysSendto == SYS_sendto && kSysRecvfrom == SYS_recvfrom &&
                  kSysFcntl == SYS_fcntl,
              "these are the x86-64 numbers");

} // namespace

ssize_t sys_read(int fd, void *buf, size_t count) { return syscall(kSysRead, fd, buf, count); }

ssize_t sys_write(int fd, const void *buf, size_t count) {
  return syscall(kSysWrite, fd, buf, count);
}

int sys_close(int fd) { return static_cast<int>(syscall(kSysClose, fd)); }

int sys_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  return static_cast<int>(syscall(kSysPoll, fds, nfds, timeout));
}

int sys_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
  return static_cast<int>(syscall(kSysSelect, nfds, r, w, e, timeout));
}

int sys_socket(int domain, int type, int protocol) {
  return static_cast<int>(syscall(kSysSocket, domain, type, protocol));
}

ssize_t sys_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                   socklen_t addrlen) {
  return syscall(kSysSendto, fd, buf, len, flags, addr, addrlen);
}

ssize_t sys_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                     socklen_t *addrlen) {
  return syscall(kSysRecvfrom, fd, buf, len, flags, addr, addrlen);
}

int sys_fcntl2(int fd, int cmd) { return static_cast<int>(syscall(kSysFcntl, fd, cmd)); }

int sys_fcntl3(int fd, int cmd, long arg) {
  return static_cast<int>(syscall(kSysFcntl, fd, cmd, arg));
}

int sys_open(const char *path, int flags, int mode) {
  constexpr long kSysOpenat = 257;
  constexpr long kCurrentDirectory = -100;  // AT_FDCWD
  static_assert(kSysOpenat == SYS_openat, "the x86-64 number");
  return static_cast<int>(syscall(kSysOpenat, kCurrentDirectory, path, flags, mode));
}
