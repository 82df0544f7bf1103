/* libratewall: socket rate limiter preloaded ahead of libc.
 * Declares the tracked-socket record and its buffers, which a preloaded
 * host or test may inspect through trackedsocket_byfd(), and every entry
 * point the library exports. The replaced libc functions keep libc's
 * signatures and results; only their side effects are described here. */
#ifndef RATEWALL_RATEWALL_H
#define RATEWALL_RATEWALL_H

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Version of these headers, from the project version:
 * RATEWALL_VERSION_MAJOR, _MINOR, _PATCH, _STRING ("1.0.0") and
 * RATEWALL_VERSION_NUMBER (major * 10000 + minor * 100 + patch, for #if). */
#include "ratewall_version.h"

#define RATEWALL_EXPORT __attribute__((visibility("default")))

/* 1 when the C library offers epoll_pwait2 (glibc 2.35 and later), which the
 * library then replaces as well. */
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#define RATEWALL_HAVE_EPOLL_PWAIT2 1
#else
#define RATEWALL_HAVE_EPOLL_PWAIT2 0
#endif

/* Number of records in the table: descriptors 0 to 4095 can be tracked. */
#define RATEWALL_TABLE_SIZE 4096

#ifdef __cplusplus
extern "C" {
#endif

/* One queued block of bytes; `len` data bytes follow the header in the same
 * allocation. Owned by the trackedsocket record whose queue holds it. */
typedef struct ratelim {
  struct timeval start; /* when the current one-second window began */
  uint64_t used;        /* bytes granted in the current window */
  uint64_t pos;         /* bytes of the data already consumed */
  uint64_t len;         /* number of data bytes, at least 1 */
  struct ratelim *next; /* buffer behind this one; null for the last */
} ratelim;

/* State kept per descriptor number. `domain` is 2 or 10 while tracked and 0
 * otherwise. The record owns every buffer of both queues. */
typedef struct trackedsocket {
  int32_t domain;
  int32_t type;
  uint8_t nonblocking;
  ratelim *read_queue;
  ratelim *write_queue;
} trackedsocket;

/* Returns the library's own record for fd, which the caller must not free or
 * keep across socket()/close() of fd; null when fd is negative or not below
 * RATEWALL_TABLE_SIZE. Never fails otherwise.
 * The library is preloaded, never linked: ratewall.pc and the CMake package
 * name no library to link (linked in, it would replace the host's socket
 * calls on every run). A host reaches this function in a process that
 * preloads the library, and runs on its own without it, through dlsym:
 *   #define _GNU_SOURCE
 *   #include <dlfcn.h>
 *   trackedsocket *(*byfd)(int) =
 *       (trackedsocket *(*)(int))dlsym(RTLD_DEFAULT, "trackedsocket_byfd");
 *   trackedsocket *record = byfd != NULL ? byfd(fd) : NULL;
 * (link with -ldl before glibc 2.34). */
RATEWALL_EXPORT trackedsocket *trackedsocket_byfd(int fd);

/* Creates a socket through the kernel and tracks it when domain is AF_INET or
 * AF_INET6 (dropping what the record of that number still queued); reads
 * KARVEL_BPS on the first call. Returns the descriptor, or -1 with errno and
 * nothing tracked. */
RATEWALL_EXPORT int socket(int domain, int type, int protocol) __THROW;

/* Passes the command to the kernel; F_SETFL also records O_NONBLOCK in fd's
 * record, whatever the kernel answers (whether a refused read fails at once
 * is the kernel's own O_NONBLOCK, however it was set). Returns the kernel's
 * result, -1 with errno. */
RATEWALL_EXPORT int fcntl(int fd, int cmd, ...);
/* Same as fcntl (the same function). */
RATEWALL_EXPORT int fcntl64(int fd, int cmd, ...);

/* Ends tracking of fd, freeing the bytes it still queued, then closes it.
 * Returns the kernel's result, -1 with errno; the record is reset either way. */
RATEWALL_EXPORT int close(int fd);

/* In the buffer pace, a traced pass-through to the kernel's sendto with no
 * address; never delayed. In the stream pace, a tracked socket's send goes
 * through its write budget: a blocking call returns once every byte went out
 * (waiting until each grant fits), a non-blocking one (or MSG_DONTWAIT) sends
 * what fits, or fails with EAGAIN after a pause of at most 20 ms when nothing
 * does; a datagram goes whole or not at all. buf stays the caller's and is
 * only read. Returns the count the kernel took (fewer than len only when it
 * failed after some went out, or for a non-blocking call), -1 with errno. */
RATEWALL_EXPORT ssize_t send(int fd, const void *buf, size_t len, int flags);
/* As send, with an address for the kernel. buf and addr stay the caller's.
 * Returns the kernel's count, -1 with errno. */
RATEWALL_EXPORT ssize_t sendto(int fd, const void *buf, size_t len, int flags,
                               const struct sockaddr *addr, socklen_t addrlen);
/* As send for the bytes of msg's buffers, in order; control data goes with
 * the first bytes. msg stays the caller's. Returns the count, -1 with errno. */
RATEWALL_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags);
/* As send without flags, for write's I/O vector form. iov stays the
 * caller's. Returns the count, -1 with errno. */
RATEWALL_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt);
/* As send for the kernel's sendfile to a tracked socket out_fd (in the
 * stream pace; otherwise the kernel's call): the file offset (or *offset)
 * moves on by the count sent. Returns the count, -1 with errno. */
#ifndef __USE_FILE_OFFSET64
RATEWALL_EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) __THROW;
#endif
/* Same as sendfile (the same function). */
RATEWALL_EXPORT ssize_t sendfile64(int out_fd, int in_fd, __off64_t *offset, size_t count) __THROW;
/* As sendfile for the kernel's splice from fd_in to a tracked socket fd_out
 * (SPLICE_F_NONBLOCK counts as non-blocking); other destinations, the
 * kernel's call. The offsets stay the caller's and move as the kernel moves
 * them. Returns the count, 0 at the end of the input, -1 with errno. */
RATEWALL_EXPORT ssize_t splice(int fd_in, __off64_t *off_in, int fd_out, __off64_t *off_out,
                               size_t len, unsigned int flags);
/* As splice, for the kernel's copy_file_range (which refuses sockets: then
 * the budget gets back what it granted). Returns the kernel's result. */
RATEWALL_EXPORT ssize_t copy_file_range(int fd_in, __off64_t *off_in, int fd_out,
                                        __off64_t *off_out, size_t len, unsigned int flags);
/* As writev for the kernel's vmsplice when fd is a tracked socket (which the
 * kernel refuses: then the budget gets back what it granted); otherwise the
 * kernel's call, traced. iov stays the caller's. */
RATEWALL_EXPORT ssize_t vmsplice(int fd, const struct iovec *iov, size_t nr_segs,
                                 unsigned int flags);
/* On a tracked stream socket whose read queue holds bytes, serves them first
 * under the budget as recv does (*addrlen becomes 0: a stream names no
 * sender); on a tracked datagram socket, paces whole datagrams; otherwise the
 * kernel's recvfrom. buf, addr and addrlen stay the caller's. Returns the
 * count, 0 at end of stream, -1 with errno (EAGAIN for a spent budget). */
RATEWALL_EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                                 socklen_t *addrlen);
/* Same as recvfrom; buflen is not checked. */
RATEWALL_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags,
                                       struct sockaddr *addr, socklen_t *addrlen);
/* As recvfrom, scattering queued bytes over msg's buffers in order (then
 * msg_namelen, msg_controllen and msg_flags come back 0). msg stays the
 * caller's. Returns the count, 0 at end of stream, -1 with errno. */
RATEWALL_EXPORT ssize_t recvmsg(int fd, struct msghdr *msg, int flags);
/* As recvmsg without flags, for read's I/O vector form. iov stays the
 * caller's. Returns the count, 0 at end of stream, -1 with errno. */
RATEWALL_EXPORT ssize_t readv(int fd, const struct iovec *iov, int iovcnt);

/* Closes the range through the kernel and, unless only close-on-exec was
 * asked for, ends the records of the tracked sockets in it (their queued bytes
 * are freed). Returns the kernel's result, -1 with errno. */
RATEWALL_EXPORT int close_range(unsigned int first, unsigned int last, int flags) __THROW;
/* Duplicates through the kernel; when that replaced newfd, newfd's record
 * ends and its queued bytes are freed. The copy itself is never tracked.
 * Returns the new descriptor, -1 with errno (the record is then kept). */
RATEWALL_EXPORT int dup2(int oldfd, int newfd) __THROW;
/* As dup2, with dup3's flags. */
RATEWALL_EXPORT int dup3(int oldfd, int newfd, int flags) __THROW;

/* Reports the tracked sockets of readfds whose queues can grant a byte now
 * (then writefds and exceptfds come back empty; null sets are left alone);
 * otherwise waits in the kernel, at most to the end of the second while
 * queued bytes wait for a new window. Returns the ready count, 0 on time-out,
 * -1 with errno. */
RATEWALL_EXPORT int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                           struct timeval *timeout);

/* On a tracked socket, copies into buf (which must hold count bytes) queued
 * bytes under the per-second budget, sleeping when the budget is spent, or
 * -1 with EAGAIN when the socket is non-blocking; elsewhere the kernel's
 * read. Returns the count copied, 0 at end of stream, -1 with errno. */
RATEWALL_EXPORT ssize_t read(int fd, void *buf, size_t count);
/* Same as read; buflen is not checked. */
RATEWALL_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);

/* As read on a tracked socket, MSG_PEEK served from the queue (never 0 while
 * bytes are queued); on other descriptors the kernel's recvfrom with these
 * flags. Returns the count, 0 at end of stream, -1 with errno. */
RATEWALL_EXPORT ssize_t recv(int fd, void *buf, size_t len, int flags);
/* Same as recv; buflen is not checked. */
RATEWALL_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags);

/* On a tracked socket, sends under the per-second budget: all of it when
 * blocking (sleeping between windows), one grant when non-blocking; nothing
 * is kept for later. In the stream pace, as send. buf stays the caller's and is only read. Returns
 * the count the kernel took, -1 with errno when it took nothing. */
RATEWALL_EXPORT ssize_t write(int fd, const void *buf, size_t count);

/* Reports tracked sockets with grantable queued bytes as readable without a
 * kernel call (POLLIN alone in their revents, 0 in the others); timeouts of
 * 1000 ms or more begin with a one-second sleep. Returns the ready count, 0
 * on time-out (never without a time limit), -1 with errno. */
RATEWALL_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout);
/* Same as poll; fdslen is not checked. */
RATEWALL_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);

/* As poll for queued bytes, without any sleep before looking: a tracked
 * socket whose queue can grant a byte now comes back with POLLIN alone (and
 * the kernel is not asked); otherwise the kernel waits, with the caller's
 * timeout (null: none) and signal mask, at most to the end of the second
 * while queued bytes wait for a new window. *timeout is not changed.
 * Returns the ready count, 0 on time-out, -1 with errno. */
RATEWALL_EXPORT int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                          const sigset_t *mask);
/* Same as ppoll; fdslen is not checked. */
RATEWALL_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                                const sigset_t *mask, size_t fdslen);
/* As select for queued bytes, with pselect's timeout and signal mask and no
 * sleep before looking. The sets stay the caller's; *timeout is not changed.
 * Returns the ready count, 0 on time-out, -1 with errno. */
RATEWALL_EXPORT int pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                            const struct timespec *timeout, const sigset_t *mask);

/* Passes the change to the kernel and, when it succeeded for a tracked
 * socket, keeps the registration (events and data; up to four epoll instances
 * per socket) so that epoll waits can report queued bytes. Returns the
 * kernel's result, -1 with errno. */
RATEWALL_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) __THROW;
/* Reports tracked sockets registered in epfd for EPOLLIN whose queues can
 * grant a byte now, as EPOLLIN with the registered data, without a kernel
 * call (edge-triggered registrations as long as bytes stay queued; a one-shot
 * one once). Otherwise the kernel waits as for ppoll. events stays the
 * caller's. Returns the count of events, 0 on time-out, -1 with errno. */
RATEWALL_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
/* As epoll_wait, with the caller's signal mask for the kernel wait. */
RATEWALL_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                                const sigset_t *mask);
#if RATEWALL_HAVE_EPOLL_PWAIT2
/* As epoll_pwait, with a timespec time limit (null: none); *timeout is not
 * changed. */
RATEWALL_EXPORT int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                                 const struct timespec *timeout, const sigset_t *mask);
#endif

/* The exec family. Each starts the program as the C library's own function
 * does, with the same arguments and results (-1 with errno, or posix_spawn's
 * error number), but with an environment in which the program keeps the
 * limiter: the entries LD_PRELOAD held when the library was loaded are put
 * back (ahead of any others) when missing, the KARVEL_* variables of that
 * time are added when the environment holds none, and KARVEL_TREE hands on
 * the job's segment (the caller's own descriptor of it, made inheritable for
 * the call, or its parent's). A program given a KARVEL_TREE of its own (a
 * job inside the job) also gets KARVEL_OUTER_TREE, KARVEL_OUTER_DOWN_BPS and
 * KARVEL_OUTER_UP_BPS, the segments and rates of the jobs it runs in, and
 * the tightest of those rates where it sets none, so that no nesting raises
 * a ceiling. The caller's argv and envp stay the caller's
 * and are not changed; nothing is allocated (the new environment is on the
 * stack, so a vfork child may call them). A program the library cannot limit
 * (static, not linked to the C library, Go, 32-bit, or a script run by such a
 * program) gets one warning line on descriptor 2 before it starts, and is
 * noted in the job's segment. A set-user-ID, set-group-ID or file-capability
 * target, and any call from a secure-execution process, gets the
 * environment exactly as passed. */
RATEWALL_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) __THROW;
/* As execve with the process's environment. */
RATEWALL_EXPORT int execv(const char *path, char *const argv[]) __THROW;
/* As execve, the program searched for in PATH as the C library does. */
RATEWALL_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) __THROW;
/* As execvpe with the process's environment. */
RATEWALL_EXPORT int execvp(const char *file, char *const argv[]) __THROW;
/* As execv, execve (envp after the null argument) and execvp, with the
 * arguments listed up to a null pointer. */
RATEWALL_EXPORT int execl(const char *path, const char *arg, ...) __THROW;
RATEWALL_EXPORT int execle(const char *path, const char *arg, ...) __THROW;
RATEWALL_EXPORT int execlp(const char *file, const char *arg, ...) __THROW;
/* As execve, of the program open on fd (fd stays the caller's). */
RATEWALL_EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) __THROW;
/* As execve, of path relative to dirfd as the kernel's execveat takes it. */
RATEWALL_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                             int flags) __THROW;
/* As the C library's posix_spawn and posix_spawnp (the file actions and
 * attributes stay the caller's); return 0 with the child's pid in *pid, or
 * an error number. */
RATEWALL_EXPORT int posix_spawn(pid_t *pid, const char *path,
                                const posix_spawn_file_actions_t *actions,
                                const posix_spawnattr_t *attr, char *const argv[],
                                char *const envp[]);
RATEWALL_EXPORT int posix_spawnp(pid_t *pid, const char *file,
                                 const posix_spawn_file_actions_t *actions,
                                 const posix_spawnattr_t *attr, char *const argv[],
                                 char *const envp[]);

/* As the C library's system and popen (whose shell it starts itself, with
 * the process's environment): the shell gets the environment the exec family
 * above would give it, for the time of the call. A null command is passed
 * on as it is. Results and failures are the C library's. */
RATEWALL_EXPORT int system(const char *command);
RATEWALL_EXPORT FILE *popen(const char *command, const char *mode);

#ifdef __cplusplus
}
#endif

#endif /* RATEWALL_RATEWALL_H */
