// Kernel calls of libratewall: one helper per system call, entered through
// libc's generic syscall() with the x86-64 number, never through the libc
// functions the library replaces. Results are the kernel's: the count or
// descriptor, or -1 with errno.
#include "internal.h"

#include <errno.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Passes each call's arguments to the kernel unchanged and narrows the long that syscall() returns
// where the helper gives an int. The sending helpers go one step further: they hand the result to
// tree_count_out before returning it, and sys_splice to tree_count_in as well. sys_sleep is the
// exception, building one wait from several calls and ending it with sys_close.
constexpr long kSysRead = 0;
constexpr long kSysWrite = 1;
constexpr long kSysClose = 3;
constexpr long kSysPoll = 7;
constexpr long kSysSelect = 23;
constexpr long kSysSocket = 41;
constexpr long kSysSendto = 44;
constexpr long kSysRecvfrom = 45;
constexpr long kSysFcntl = 72;
constexpr long kSysFstat = 5;
constexpr long kSysIoctl = 16;
constexpr long kSysReadv = 19;
constexpr long kSysDup2 = 33;
constexpr long kSysRecvmsg = 47;
constexpr long kSysEpollWait = 232;
constexpr long kSysEpollCtl = 233;
constexpr long kSysPselect6 = 270;
constexpr long kSysPpoll = 271;
constexpr long kSysEpollPwait = 281;
constexpr long kSysDup3 = 292;
// A kernel without this call answers -1 with ENOSYS, as it does for kSysEpollPwait2, so callers
// need another way for that case.
constexpr long kSysCloseRange = 436;
constexpr long kSysEpollPwait2 = 441;
constexpr long kSysWritev = 20;
constexpr long kSysSendfile = 40;
constexpr long kSysSendmsg = 46;
constexpr long kSysSplice = 275;
constexpr long kSysVmsplice = 278;
constexpr long kSysCopyFileRange = 326;
constexpr long kSysGetsockopt = 55;
constexpr long kSysNanosleep = 35;
constexpr long kSysTimerfdCreate = 283;
constexpr long kSysTimerfdSettime = 286;
// Octal, that is 0x80000, the same bit as O_CLOEXEC: an exec in another thread during the sleep
// does not leak the timer descriptor.
constexpr int kTimerCloseOnExec = 02000000;  // TFD_CLOEXEC
// A build for an architecture with other numbers stops here instead of entering the wrong calls at
// run time.
static_assert(kSysWritev == SYS_writev && kSysSendfile == SYS_sendfile &&
                  kSysSendmsg == SYS_sendmsg && kSysSplice == SYS_splice &&
                  kSysVmsplice == SYS_vmsplice && kSysCopyFileRange == SYS_copy_file_range,
              "these are the x86-64 numbers");
static_assert(kSysRead == SYS_read && kSysWrite == SYS_write && kSysClose == SYS_close &&
                  kSysPoll == SYS_poll && kSysSelect == SYS_select && kSysSocket == SYS_socket &&
                  kSysSendto == SYS_sendto && kSysRecvfrom == SYS_recvfrom &&
                  kSysFcntl == SYS_fcntl,
              "these are the x86-64 numbers");
static_assert(kSysFstat == SYS_fstat && kSysIoctl == SYS_ioctl && kSysReadv == SYS_readv &&
                  kSysDup2 == SYS_dup2 && kSysRecvmsg == SYS_recvmsg &&
                  kSysEpollWait == SYS_epoll_wait && kSysEpollCtl == SYS_epoll_ctl &&
                  kSysPselect6 == SYS_pselect6 && kSysPpoll == SYS_ppoll &&
                  kSysEpollPwait == SYS_epoll_pwait && kSysDup3 == SYS_dup3,
              "these are the x86-64 numbers");

// The signal-mask size the kernel takes: 64 signals.
constexpr size_t kKernelSigsetBytes = 8;

}  // namespace

// The sending helpers below also count, for the process tree's statistics,
// what the kernel takes from a tracked socket (what the program sent), and
// splice what it moves out of one; what the program receives is counted
// where it is handed over (io.cpp), since the library reads ahead of it.
// Nothing when no tree segment is mapped.

ssize_t sys_read(int fd, void *buf, size_t count) { return syscall(kSysRead, fd, buf, count); }

// The count comes from the result, not the request: 300 bytes taken of 1000 count as 300. A
// failure's -1 is passed on too, and tree_count_out must leave errno as the kernel set it, since
// the caller reads it afterwards.
ssize_t sys_write(int fd, const void *buf, size_t count) {
  const ssize_t n = syscall(kSysWrite, fd, buf, count);
  tree_count_out(fd, n);
  return n;
}

// Linux frees the descriptor even when close reports EINTR, so a retry could close a number
// another thread has just been given.
int sys_close(int fd) { return static_cast<int>(syscall(kSysClose, fd)); }

int sys_getsockopt(int fd, int level, int name, void *value, socklen_t *len) {
  return static_cast<int>(syscall(kSysGetsockopt, fd, level, name, value, len));
}

// The wait is a read of a timer descriptor: the kernel restarts it after a
// handler with SA_RESTART, to the same expiry, and ends it with EINTR after
// one without, as it does for a blocking socket call.
int sys_sleep(unsigned long micros) {
  // A timer set to zero is disarmed, not expired, and the read below would then block forever.
  if (micros == 0) return 0;
  const struct timespec length = micros_timespec(static_cast<long>(micros));
  // The monotonic clock keeps a change of the wall time from stretching or cutting the sleep.
  // Without a non-blocking flag, the read waits for the expiry.
  const int fd = static_cast<int>(syscall(kSysTimerfdCreate, CLOCK_MONOTONIC, kTimerCloseOnExec));
  if (fd < 0) {
    // No descriptor to be had: sleep to the end whatever the signals.
    struct timespec left = length;
    // The kernel writes the time left back into the same struct, so each retry sleeps only the
    // rest: a signal 30 ms into 100 ms leaves 70 ms. An error other than EINTR ends the loop.
    while (syscall(kSysNanosleep, &left, &left) != 0 && errno == EINTR) {
    }
    return 0;
  }
  // The zeroed it_interval makes the timer fire once.
  struct itimerspec timer = {};
  timer.it_value = length;
  uint64_t expired = 0;
  // Flags of 0 make the length relative to now.
  long result = syscall(kSysTimerfdSettime, fd, 0, &timer, nullptr);
  // Read only once the timer is armed, as an unarmed one never becomes readable. Success gives 8,
  // the size of the expiry count, whose value is not used.
  if (result == 0) result = syscall(kSysRead, fd, &expired, sizeof expired);
  // Saved because the close may overwrite errno. It means something only when result is negative,
  // which is why the test below checks both.
  const int error = errno;
  sys_close(fd);
  // Other failures return 0 like a finished sleep, so -1 from here means a signal handler cut the
  // wait short.
  if (result < 0 && error == EINTR) {
    errno = EINTR;
    return -1;
  }
  return 0;
}

int sys_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  return static_cast<int>(syscall(kSysPoll, fds, nfds, timeout));
}

// The kernel writes the time left into timeout and overwrites the sets, so a caller that loops
// must fill the sets again.
int sys_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
  return static_cast<int>(syscall(kSysSelect, nfds, r, w, e, timeout));
}

int sys_socket(int domain, int type, int protocol) {
  return static_cast<int>(syscall(kSysSocket, domain, type, protocol));
}

// x86-64 has no separate send call: a plain send is this one with a null address and length 0.
ssize_t sys_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                   socklen_t addrlen) {
  const ssize_t n = syscall(kSysSendto, fd, buf, len, flags, addr, addrlen);
  tree_count_out(fd, n);
  return n;
}

ssize_t sys_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                     socklen_t *addrlen) {
  return syscall(kSysRecvfrom, fd, buf, len, flags, addr, addrlen);
}

int sys_fcntl2(int fd, int cmd) { return static_cast<int>(syscall(kSysFcntl, fd, cmd)); }

// arg is a long so that a pointer, or a negative int, reaches the kernel at full register width.
int sys_fcntl3(int fd, int cmd, long arg) {
  return static_cast<int>(syscall(kSysFcntl, fd, cmd, arg));
}

int sys_open(const char *path, int flags, int mode) {
  constexpr long kSysOpenat = 257;
  constexpr long kCurrentDirectory = -100;  // AT_FDCWD
  static_assert(kSysOpenat == SYS_openat, "the x86-64 number");
  return static_cast<int>(syscall(kSysOpenat, kCurrentDirectory, path, flags, mode));
}

// The kernel fills st directly, since libc's struct stat has the kernel's layout on x86-64.
int sys_fstat(int fd, struct stat *st) { return static_cast<int>(syscall(kSysFstat, fd, st)); }

int sys_ioctl(int fd, unsigned long request, void *arg) {
  return static_cast<int>(syscall(kSysIoctl, fd, request, arg));
}

ssize_t sys_readv(int fd, const struct iovec *iov, int iovcnt) {
  return syscall(kSysReadv, fd, iov, iovcnt);
}

ssize_t sys_recvmsg(int fd, struct msghdr *msg, int flags) {
  return syscall(kSysRecvmsg, fd, msg, flags);
}

int sys_dup2(int oldfd, int newfd) { return static_cast<int>(syscall(kSysDup2, oldfd, newfd)); }

// Not interchangeable with sys_dup2: for equal descriptors dup3 fails with EINVAL, where dup2
// returns the number untouched.
int sys_dup3(int oldfd, int newfd, int flags) {
  return static_cast<int>(syscall(kSysDup3, oldfd, newfd, flags));
}

// Both ends are included: 3 to 5 closes 3, 4 and 5.
int sys_close_range(unsigned first, unsigned last, int flags) {
  return static_cast<int>(syscall(kSysCloseRange, first, last, flags));
}

// The raw call writes the time left into timeout, which libc's ppoll hides, so a caller must pass
// a copy if it needs the original.
int sys_ppoll(struct pollfd *fds, nfds_t nfds, struct timespec *timeout, const sigset_t *mask) {
  // The size must be the kernel's 8 bytes, as sizeof(sigset_t) in libc is larger and would be
  // refused with EINVAL.
  return static_cast<int>(
      syscall(kSysPpoll, fds, nfds, timeout, mask, mask ? kKernelSigsetBytes : 0));
}

int sys_pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timespec *timeout,
                const sigset_t *mask) {
  // The kernel takes the mask and its size as one pair.
  struct {
    const sigset_t *mask;
    size_t size;
  } sig = {mask, kKernelSigsetBytes};
  // A system call carries at most six arguments, so the pair goes by address as the sixth. A null
  // mask inside it leaves the signal mask alone. As with sys_ppoll, timeout comes back changed.
  return static_cast<int>(syscall(kSysPselect6, nfds, r, w, e, timeout, &sig));
}

int sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  return static_cast<int>(syscall(kSysEpollCtl, epfd, op, fd, event));
}

int sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
  return static_cast<int>(syscall(kSysEpollWait, epfd, events, maxevents, timeout));
}

// With a null mask the size is ignored and the call acts as sys_epoll_wait.
int sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                    const sigset_t *mask) {
  return static_cast<int>(
      syscall(kSysEpollPwait, epfd, events, maxevents, timeout, mask, kKernelSigsetBytes));
}

// Takes a timespec in place of milliseconds, for finer waits; null waits without limit.
int sys_epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                     const struct timespec *timeout, const sigset_t *mask) {
  return static_cast<int>(
      syscall(kSysEpollPwait2, epfd, events, maxevents, timeout, mask, kKernelSigsetBytes));
}

// One total covers all the buffers, so a short count may end in the middle of one.
ssize_t sys_writev(int fd, const struct iovec *iov, int iovcnt) {
  const ssize_t n = syscall(kSysWritev, fd, iov, iovcnt);
  tree_count_out(fd, n);
  return n;
}

// The result covers data bytes only; control data sent along is not in the count.
ssize_t sys_sendmsg(int fd, const struct msghdr *msg, int flags) {
  const ssize_t n = syscall(kSysSendmsg, fd, msg, flags);
  tree_count_out(fd, n);
  return n;
}

// Counted for out_fd alone. With a non-null offset the kernel advances that and leaves in_fd's own
// position.
ssize_t sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  const ssize_t n = syscall(kSysSendfile, out_fd, in_fd, offset, count);
  tree_count_out(out_fd, n);
  return n;
}

ssize_t sys_splice(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                   unsigned flags) {
  // The same n leaves one side and enters the other, so both counters get it, failures included;
  // which descriptor matters is left to them.
  const ssize_t n = syscall(kSysSplice, fd_in, off_in, fd_out, off_out, len, flags);
  tree_count_out(fd_out, n);
  tree_count_in(fd_in, n);
  return n;
}

ssize_t sys_vmsplice(int fd, const struct iovec *iov, size_t nr_segs, unsigned flags) {
  const ssize_t n = syscall(kSysVmsplice, fd, iov, nr_segs, flags);
  tree_count_out(fd, n);
  return n;
}

// Unlike sys_splice, only the output side is counted.
ssize_t sys_copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                            unsigned flags) {
  const ssize_t n = syscall(kSysCopyFileRange, fd_in, off_in, fd_out, off_out, len, flags);
  tree_count_out(fd_out, n);
  return n;
}
