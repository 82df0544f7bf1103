// Declarations shared by the files of libratewall, one concern each:
//   ratewall.h     the public header: the record and trackedsocket_byfd()
//   kernel.cpp     one helper per system call, the only way into the kernel
//   table.cpp      the tracked-socket table, its records and the setting
//   buffers.cpp    rate-limit buffers, their queues and their lifetime, the
//                  grants of the buffer pace, the clock and its sleeps
//   pacing.cpp     the stream pace: the quantum, grants from the queues, the
//                  bucket budget of the socket and process scopes, a new
//                  socket's head start, and the ceilings of the jobs around
//                  over the bucket and the window pace
//   budget.h       the budget interface every budget implements (pacing.cpp,
//                  tree_budget.cpp), chosen once by pace_configure()
//   readiness.cpp  poll and select against the read queues, and whether a
//                  queue can grant now
//   waits.cpp      the waits of event loops: ppoll, pselect, the epoll waits
//   epoll_watch.cpp  what epoll_ctl registered for tracked descriptors
//   io.cpp         the limited read and write paths
//   trace.cpp      karvel_log and where the trace is written
//   entry.cpp      the exported entry points (the one file not fortified)
//   exec.cpp       the exec family, posix_spawn, system and popen: the job's
//                  environment put back, the segments handed on, the warning
//   program_check.cpp, program_check.h  the look at a program's file (what
//                  cannot be limited), shared with the command
//   secure.cpp     whether the process runs in secure-execution mode
//   tree_segment.h the layout of the shared segment, shared with the command
//   tree.cpp       the process tree's shared segment and those of the jobs
//                  around it, its statistics and the library's own
//                  descriptors
//   tree_budget.cpp  the tree scope's budgets in that segment, without a
//                  lock, and the ceilings of the jobs around in theirs
// What the grant sources need of the rest, so that they build alone against
// fakes (the unit tests, the fuzz target): buffers.cpp needs karvel_log(),
// trackedsocket_nonblocking(), sys_sleep() (the real clock) and the Socket
// table; pacing.cpp that, buffers.cpp and tree_budget.cpp; tree_budget.cpp
// karvel_log(), trackedsocket_nonblocking(), pace_quantum(), the Socket table
// and the clock. The grant sources call nothing above them. Above them one
// loop is left: table.cpp ends a record's registrations (epoll_forget(),
// epoll_watch.cpp), epoll_watch.cpp asks readiness.cpp whether a queue can
// grant, readiness.cpp takes bytes in through io.cpp (stream_take_in()),
// and io.cpp finds records through table.cpp.
// One name per layer: sys_* enter the kernel (kernel.cpp); do_* are the
// limited paths of the replaced calls (io.cpp, readiness.cpp, waits.cpp);
// traced_* write a replaced call's trace lines and hand it on (entry.cpp).
#pragma once

#include "ratewall.h"
#include "program_check.h"
#include "tree_segment.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* ---------------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------------- */

constexpr uint64_t kDefaultBytesPerSec = 256;
constexpr const char *kBudgetVariable = "KARVEL_BPS";
// The stream pace's read and write budgets, each instead of KARVEL_BPS.
constexpr const char *kDownVariable = "KARVEL_DOWN_BPS";
constexpr const char *kUpVariable = "KARVEL_UP_BPS";

constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

constexpr int kFlagPeek = 0x2;         // MSG_PEEK
constexpr int kFlagDontWait = 0x40;    // MSG_DONTWAIT
constexpr int kFlagTrunc = 0x20;       // MSG_TRUNC
constexpr int kFlagWaitAll = 0x100;    // MSG_WAITALL
constexpr int kFlagErrQueue = 0x2000;  // MSG_ERRQUEUE
constexpr short kPollIn = 0x1;         // POLLIN
constexpr short kPollRdNorm = 0x40;    // POLLRDNORM
constexpr int kEagainShown = 11;       // the EAGAIN value printed in the trace

constexpr int kFcntlDupFd = 0;
constexpr int kFcntlGetFd = 1;
constexpr int kFcntlGetFl = 3;
constexpr int kFcntlSetFl = 4;
constexpr long kOpenNonBlock = 0x800;

constexpr long kMicrosPerSecond = 1000000;
constexpr long kMicrosPerMilli = 1000;
constexpr unsigned long kRefusalPauseMicros = 20000;
constexpr int kLongPollMillis = 1000;  // poll waits from here on begin with a sleep
constexpr unsigned long kLongPollSleepMicros = 1000000;

constexpr int kErrorStream = 2;

constexpr int kBitsPerWord = 8 * sizeof(unsigned long);
constexpr int kTableWords = RATEWALL_TABLE_SIZE / kBitsPerWord;

/* ---------------------------------------------------------------------------
 * Globals
 * ------------------------------------------------------------------------- */

extern uint64_t MaxBytesPerSec;                    // buffers.cpp
extern int32_t Initialized;                        // table.cpp
extern trackedsocket Socket[RATEWALL_TABLE_SIZE];  // table.cpp

/* ---------------------------------------------------------------------------
 * Time: the one home of the conversions (inline, so that the grant sources
 * built alone have them too)
 * ------------------------------------------------------------------------- */

inline long timeval_micros(const struct timeval &t) {
  return t.tv_sec * kMicrosPerSecond + t.tv_usec;
}

inline struct timeval micros_timeval(long micros) {
  struct timeval t;
  t.tv_sec = micros / kMicrosPerSecond;
  t.tv_usec = micros % kMicrosPerSecond;
  return t;
}

inline struct timespec micros_timespec(long micros) {
  struct timespec t;
  t.tv_sec = micros / kMicrosPerSecond;
  t.tv_nsec = (micros % kMicrosPerSecond) * 1000;
  return t;
}

// A caller's time limit in microseconds, -1 for none; negative limits count
// as 0, and the largest are held below overflow.
inline long timespec_micros(const struct timespec *t) {
  if (!t) return -1;
  if (t->tv_sec < 0 || t->tv_nsec < 0) return 0;
  const long max_seconds = __LONG_MAX__ / kMicrosPerSecond - 1;
  if (t->tv_sec > max_seconds) return max_seconds * kMicrosPerSecond;
  return t->tv_sec * kMicrosPerSecond + (t->tv_nsec + 999) / 1000;
}

// Milliseconds, rounded up; -1 (no limit) for a negative count.
inline int micros_to_millis(long micros) {
  if (micros < 0) return -1;
  long ms = (micros + kMicrosPerMilli - 1) / kMicrosPerMilli;
  return ms > __INT_MAX__ ? __INT_MAX__ : static_cast<int>(ms);
}

// A timeout in milliseconds as a timespec in storage; null for a negative one.
inline const struct timespec *millis_timespec(int timeout, struct timespec *storage) {
  if (timeout < 0) return nullptr;
  storage->tv_sec = timeout / 1000;
  storage->tv_nsec = static_cast<long>(timeout % 1000) * 1000000;
  return storage;
}

/* ---------------------------------------------------------------------------
 * Kernel calls (kernel.cpp)
 * ------------------------------------------------------------------------- */

ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
int sys_close(int fd);
int sys_getsockopt(int fd, int level, int name, void *value, socklen_t *len);
// Sleeps micros microseconds: 0 after the whole time, -1 with EINTR when a
// signal handler without SA_RESTART ended it (one with SA_RESTART does not).
int sys_sleep(unsigned long micros);
int sys_poll(struct pollfd *fds, nfds_t nfds, int timeout);
int sys_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);
int sys_socket(int domain, int type, int protocol);
ssize_t sys_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                   socklen_t addrlen);
ssize_t sys_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                     socklen_t *addrlen);
int sys_fcntl2(int fd, int cmd);
int sys_fcntl3(int fd, int cmd, long arg);
int sys_open(const char *path, int flags, int mode);
int sys_fstat(int fd, struct stat *st);
int sys_ioctl(int fd, unsigned long request, void *arg);
ssize_t sys_readv(int fd, const struct iovec *iov, int iovcnt);
ssize_t sys_recvmsg(int fd, struct msghdr *msg, int flags);
int sys_dup2(int oldfd, int newfd);
int sys_dup3(int oldfd, int newfd, int flags);
int sys_close_range(unsigned first, unsigned last, int flags);
ssize_t sys_writev(int fd, const struct iovec *iov, int iovcnt);
ssize_t sys_sendmsg(int fd, const struct msghdr *msg, int flags);
ssize_t sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
ssize_t sys_splice(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                   unsigned flags);
ssize_t sys_vmsplice(int fd, const struct iovec *iov, size_t nr_segs, unsigned flags);
ssize_t sys_copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                            unsigned flags);
// The waits below take the kernel's forms: the timespec may be changed by
// the kernel, and a null mask leaves the signal mask alone.
int sys_ppoll(struct pollfd *fds, nfds_t nfds, struct timespec *timeout, const sigset_t *mask);
int sys_pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timespec *timeout,
                const sigset_t *mask);
int sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
int sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
int sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                    const sigset_t *mask);
int sys_epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                     const struct timespec *timeout, const sigset_t *mask);

/* ---------------------------------------------------------------------------
 * Trace (trace.cpp)
 * ------------------------------------------------------------------------- */

// Writes one piece of trace; keeps errno.
__attribute__((format(printf, 1, 2))) void karvel_log(const char *format, ...);
// True once the trace is off for the life of the process: the entry points
// of untracked reads and writes test it before formatting anything.
extern bool TraceOff;
// Clamps a byte count for a "%.*s" precision; a negative one shows nothing.
int shown(ssize_t count);
// The trace's own descriptor (the file named by KARVEL_LOG, or a duplicate
// of the error stream the program started with), or -1 when there is none.
int trace_descriptor();
// Moves the trace to another descriptor when the program is about to take
// fd for itself (dup2 and dup3 onto it); without one the trace stops.
void trace_step_aside(int fd);

/* ---------------------------------------------------------------------------
 * Tracked-socket table (table.cpp)
 * ------------------------------------------------------------------------- */

// One budget window kept apart from the buffers (a datagram socket's).
struct ratelim_window {
  struct timeval start;
  uint64_t used;
};

// What the library keeps per descriptor number besides the public record.
struct socketstate {
  dev_t dev;  // the socket the record was started for, as fstat names it
  ino_t ino;
  ratelim_window window;  // the one window of a datagram socket
};
extern socketstate State[RATEWALL_TABLE_SIZE];

void do_karvel_init();
bool is_tracked(const trackedsocket *record);
void trackedsocket_init(int fd, int domain, int type, int protocol);
void trackedsocket_destroy(int fd);
// Ends the record of fd when it is tracked, with close's trace line.
void trackedsocket_forget(int fd);
// Returns fd's record while fd is tracked and still refers to the socket the
// record was started for; a record whose socket went away other than through
// close (fclose of an fdopen stream, for one) is ended, and null returned.
trackedsocket *trackedsocket_current(int fd);
// The descriptor number of a record of the table.
int trackedsocket_fd(const trackedsocket *record);
bool trackedsocket_is_datagram(const trackedsocket *record);
// Tells whether a read that the budget refuses must fail at once: the
// kernel's O_NONBLOCK of the descriptor, however it was set.
bool trackedsocket_nonblocking(const trackedsocket *record);
// The kernel's time limit on a blocking call of the socket in microseconds
// (SO_SNDTIMEO for a send, SO_RCVTIMEO for a receive), 0 for none.
long trackedsocket_time_limit(const trackedsocket *record, bool send);

/* ---------------------------------------------------------------------------
 * Rate-limit buffers and grants (buffers.cpp)
 * ------------------------------------------------------------------------- */

// The clock and the sleeps of the grant logic. The library's own reads the
// wall clock and really sleeps; a test installs a fake to drive windows.
// The real sleep ends early, with errno EINTR, only when a signal handler
// without SA_RESTART ended it.
struct ratelim_clock {
  void (*now)(struct timeval *now);
  void (*sleep)(unsigned long micros);
};
extern const ratelim_clock *RatelimClock;
// The clock's now, in microseconds.
long clock_micros();

// What limits the waits of one paced call: the signals (a handler without
// SA_RESTART ends the call, as it ends the kernel's) and the socket's time
// limit, which time_limit (trackedsocket_time_limit; null: none) tells at
// the call's first wait.
constexpr long kDeadlineUnknown = -2;
constexpr long kNoDeadline = -1;
struct pace_wait {
  const trackedsocket *record = nullptr;
  bool send = false;
  long (*time_limit)(const trackedsocket *record, bool send) = nullptr;
  long deadline = kDeadlineUnknown;  // clock microseconds, once looked up
};
// Sleeps micros microseconds for a paced call (w may be null): 0 after the
// whole time; -1 with EINTR when a signal handler without SA_RESTART cut in,
// or with EAGAIN once the call's time limit is reached (it sleeps up to the
// limit when micros would pass it). Inline, so that each budget's source
// has it with the clock alone.
inline int pace_sleep(pace_wait *w, unsigned long micros) {
  bool limited = false;
  if (w && w->time_limit) {
    struct timeval now;
    RatelimClock->now(&now);
    if (w->deadline == kDeadlineUnknown) {
      const long limit = w->time_limit(w->record, w->send);
      w->deadline = limit > 0 ? timeval_micros(now) + limit : kNoDeadline;
    }
    if (w->deadline != kNoDeadline) {
      const long left = w->deadline - timeval_micros(now);
      if (left <= 0) {
        errno = EAGAIN;
        return -1;
      }
      if (static_cast<unsigned long>(left) <= micros) {
        micros = static_cast<unsigned long>(left);
        limited = true;
      }
    }
  }
  const int saved = errno;
  errno = 0;
  RatelimClock->sleep(micros);
  if (errno == EINTR) return -1;
  if (limited) {
    errno = EAGAIN;
    return -1;
  }
  errno = saved;
  return 0;
}

// A grant strategy other than the buffer pace's (null: the buffer pace, the
// default). get stands for ratelim_get; note_held and micros_to_held for
// what holds_spent_window() and micros_to_grantable() add to it.
struct ratelim_outcome;
struct ratelim_strategy {
  size_t (*get)(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                int flags, ratelim_outcome *outcome);
  void (*note_held)(const trackedsocket *record);
  long (*micros_to_held)();
};
extern const ratelim_strategy *RatelimStrategy;

// What a grant tells its caller besides its size: whether the budget of a
// non-blocking socket refused it, and the drained head (unlinked, still
// holding the granted bytes) that the caller frees once it has used them.
// wait, set by the caller, limits a blocking grant's waits; a refusal or
// a wait cut short leaves errno (EAGAIN, or EINTR for a signal).
struct ratelim_outcome {
  bool refused = false;
  ratelim *drained = nullptr;
  pace_wait *wait = nullptr;
};

// The lifetime rule of a record's queues. A call that may wait while it
// holds a pointer into a queue (or a grant for the socket) holds a use of
// the record, from queues_hold() to queues_release(). Ending the record
// (queues_end: close, dup2 or dup3 over it, close_range, a new socket on
// the number) changes its generation and, while uses are held, sets the
// queues aside instead of freeing them: a waiter that finds the generation
// changed fails with EBADF instead of touching the queue of another socket,
// and the last release frees what was set aside. queues_lock() guards a
// record's queue pointers against an end in another thread.
uint32_t queues_hold(const trackedsocket *record);
void queues_release(const trackedsocket *record);
uint32_t queues_generation(const trackedsocket *record);
void queues_lock(const trackedsocket *record);
void queues_unlock(const trackedsocket *record);
void queues_end(trackedsocket *record);
// In the child of a fork: no use is held and no lock taken, and every
// record's queued bytes are dropped (they stay the parent's).
void queues_fork_child();

unsigned char *ratelim_data(ratelim *buffer);
void ratelim_init(ratelim *buffer);
void ratelim_destroy(ratelim **queue);
size_t ratelim_put(ratelim **queue, const void *bytes, size_t count);
size_t ratelim_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                   int flags, ratelim_outcome *outcome);
// The grant of the buffer pace, ratelim_get without a strategy: up to max
// bytes from the head of queue under the head's one-second window; *out
// points at the first granted byte inside the head buffer.
size_t window_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                  int flags, ratelim_outcome *outcome);
// The parts of a grant both paces share, so that their traces stay alike:
// begin_get clears *outcome and writes the entry line; trace_get_result
// writes the result line for a grant of grant bytes from head r (null when
// the queue was empty). Neither fails.
void begin_get(ratelim **queue, const unsigned char **out, size_t max, int flags,
               ratelim_outcome *outcome);
void trace_get_result(size_t grant, const ratelim *r);
// Microseconds from now until bytes that holds_spent_window() found held may
// be granted: the next change of the clock's second in the buffer pace;
// under another strategy, when the earliest queue it noted may grant.
long micros_to_grantable();
// Tells whether the read queue holds bytes that a grant of 0 left there.
bool holds_spent_window(const trackedsocket *record, size_t granted);

// Datagram windows: one datagram is never split, so a datagram socket has
// one window for all its datagrams. The window takes a datagram when it has
// room for all of it, or when nothing was handed out in it yet (a datagram
// larger than the whole budget goes alone in a fresh window).
bool ratelim_window_fits(ratelim_window *window, size_t len);
// Sleeps to the next change of second (traced as the blocking sleep) and
// opens a fresh window.
void ratelim_window_wait(ratelim_window *window);
// The pause of a refused non-blocking call (the short pause unless given a
// shorter one); errno becomes EAGAIN.
void ratelim_refuse(unsigned long pause = kRefusalPauseMicros);
// The sleep of a blocking call to a new window, with its trace line.
void blocking_sleep(unsigned long micros);
void ratelim_window_count(ratelim_window *window, size_t len);

/* ---------------------------------------------------------------------------
 * Limited reads and writes (io.cpp)
 * ------------------------------------------------------------------------- */

ssize_t do_read(int fd, void *buf, size_t count, int flags);
// recv: as do_read on a tracked socket, the kernel's recvfrom elsewhere.
ssize_t do_recv(int fd, void *buf, size_t len, int flags);
ssize_t do_write(int fd, const void *buf, size_t count);
// recvfrom, recvmsg and readv: bytes queued on a tracked stream socket come
// first; otherwise the kernel's call (paced on a datagram socket).
ssize_t do_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                    socklen_t *addrlen);
ssize_t do_recvmsg(int fd, struct msghdr *msg, int flags);
ssize_t do_readv(int fd, const struct iovec *iov, int iovcnt);
// The ways out: under the stream pace each sends through the write budget of
// a tracked socket (its destination); otherwise the kernel's call unchanged.
ssize_t do_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                  socklen_t addrlen);
ssize_t do_sendmsg(int fd, const struct msghdr *msg, int flags);
ssize_t do_writev(int fd, const struct iovec *iov, int iovcnt);
ssize_t do_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
ssize_t do_splice(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len, unsigned flags);
ssize_t do_copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len,
                           unsigned flags);
ssize_t do_vmsplice(int fd, const struct iovec *iov, size_t nr_segs, unsigned flags);
// Before a wait looks at fd under the stream pace: when its read budget is
// short of a quantum and its queue empty, takes what the kernel holds
// (without waiting, up to kTakeInBytes) into the queue, so that the wait sees
// how much there is and the bytes wait on the budget.
constexpr size_t kTakeInBytes = 16384;
void stream_take_in(trackedsocket *record, int fd);

/* ---------------------------------------------------------------------------
 * Readiness: poll and select (readiness.cpp)
 * ------------------------------------------------------------------------- */

int do_poll(struct pollfd *fds, nfds_t nfds, int timeout);
int do_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
              struct timeval *timeout);
// The one answer to "can fd's read queue grant now": a byte in the buffer
// pace, a useful read (the quantum, or all that is queued) in the stream
// pace. Sets *held when bytes wait on the budget instead; takes in what the
// kernel holds first (stream_take_in). The peek of an empty queue is traced
// as poll's design traces it, unless quiet_when_empty.
bool can_grant_now(int fd, bool *held, bool quiet_when_empty);
// Under the stream pace, what a tracked socket's read queue holds is the
// budget's to report, not the kernel's: kernel waits run without looking at
// the socket's readability, bounded by when the queue may grant.
bool queue_holds(int fd);
// Around a kernel wait of the stream pace: takes POLLIN (and POLLRDNORM)
// out of the entries (the first RATEWALL_TABLE_SIZE) whose queues hold
// bytes, noting which in *hidden, and puts them back afterwards (with
// nothing of them in their revents); clears such sockets' bits of readfds.
struct hidden_entries {
  unsigned long bits[kTableWords];    // POLLIN taken out
  unsigned long rdnorm[kTableWords];  // POLLRDNORM taken out with it
};
void hide_held_entries(struct pollfd *fds, nfds_t nfds, hidden_entries *hidden);
void show_held_entries(struct pollfd *fds, nfds_t nfds, const hidden_entries *hidden);
void hide_held_bits(int nfds, fd_set *readfds);
// The entries a kernel poll returned events for, once hidden ones are left out.
int count_returned(const struct pollfd *fds, nfds_t nfds);
// fd_set words, read directly (sets may be larger than FD_SETSIZE); copies
// of their first words (none for a null set) around kernel waits.
unsigned long *set_words(fd_set *set);
void set_copy(unsigned long *to, const unsigned long *from, int words);
// The descriptors of readfds below nfds whose queues can grant now, as the
// set ready; select_report leaves exactly those in readfds and empties the
// other sets.
int select_scan(int nfds, fd_set *readfds, unsigned long *ready, bool *held);
int select_report(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  const unsigned long *ready, int count);

/* ---------------------------------------------------------------------------
 * The waits of event loops (waits.cpp)
 * ------------------------------------------------------------------------- */

// The kernel call an epoll wait makes when no queued byte plays a part.
enum EpollCall { kEpollWait, kEpollPwait, kEpollPwait2 };
// A null timeout (negative milliseconds for epoll) means no limit; a null
// mask leaves the signal mask alone.
int do_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask);
int do_pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               const struct timespec *timeout, const sigset_t *mask);
int do_epoll_wait(EpollCall call, int epfd, struct epoll_event *events, int maxevents,
                  const struct timespec *timeout, const sigset_t *mask);

/* ---------------------------------------------------------------------------
 * epoll registrations (epoll_watch.cpp)
 * ------------------------------------------------------------------------- */

// Keeps what epoll_ctl registered for tracked descriptors.
void epoll_note(int epfd, int op, int fd, const struct epoll_event *event);
// Forgets every registration of fd, and every registration in the epoll
// instance fd, when the number is closed or its record ends.
void epoll_forget(int fd);
// Whether any tracked descriptor is registered anywhere.
bool epoll_watching();
// Reports the tracked descriptors registered in epfd for readability
// (EPOLLIN, EPOLLRDNORM) whose queues can grant now, with the data they were
// registered with and the readable events they asked for.
int scan_epoll(int epfd, struct epoll_event *events, int maxevents, bool *held);
// Takes EPOLLIN and EPOLLRDNORM out of (hide) or puts them back into the
// registrations in epfd of sockets whose queues hold bytes (queue_holds), in
// the kernel.
void epoll_hide_held(int epfd, bool hide);

/* ---------------------------------------------------------------------------
 * Stream pace (pacing.cpp)
 * ------------------------------------------------------------------------- */

constexpr const char *kPaceVariable = "KARVEL_PACE";
constexpr const char *kScopeVariable = "KARVEL_SCOPE";

enum PaceMode { kPaceBuffer, kPaceStream };
enum ScopeMode { kScopeSocket, kScopeProcess, kScopeTree };
extern PaceMode Pace;
extern ScopeMode Scope;
// Whether a new socket of the socket scope gets its head start (see
// pace_socket_started): the library's setting, made at its first socket;
// the grant sources alone start every budget empty unless told.
extern bool HeadStarts;
// The write budget of the stream pace when it has one of its own
// (KARVEL_UP_BPS); otherwise writes share the rate of reads, MaxBytesPerSec.
extern uint64_t WriteBytesPerSec;
extern bool WriteBudgetOwn;

// A byte budget that fills at a rate of bytes per second up to one second's
// worth: tokens whole bytes plus frac byte-microseconds of the next one, as
// of last (clock microseconds). lock guards budgets that threads share.
// Blocking callers short of budget take numbered turns: next_ticket is the
// next number handed out, serving the one whose turn it is, since the clock
// microsecond turn_since. Everything is plain data guarded by lock, so a
// budget may live in memory that processes share.
struct pace_bucket {
  uint64_t tokens;
  uint64_t frac;
  long last;
  bool started;
  bool lock;
  uint32_t next_ticket;
  uint32_t serving;
  long turn_since;
};

enum PaceDirection { kPaceRead, kPaceWrite };

// The budgets of the process scope; another scope may point them at budgets
// of its own (shared between processes) before the first socket is made.
extern pace_bucket *ProcessReadBucket;
extern pace_bucket *ProcessWriteBucket;

// The quantum of the stream pace: the least grant worth waking a program
// for, the larger of kQuantumFloor bytes and kQuantumMicros of the rate, and
// // never more than the rate. 100 ms of the rate keeps a paced transfer to 10
// wakes a second whatever the rate and the program's read size (an event
// loop such as node's spends over half a millisecond of CPU on each); the
// floor keeps low rates from waking for a few bytes.
constexpr uint64_t kQuantumFloor = 512;
constexpr uint64_t kQuantumMicros = 100000;
// A blocking caller's turn that stays untaken this long is skipped.
constexpr long kStaleTurnMicros = 3000000;
uint64_t pace_quantum(uint64_t rate);

// Reads the two settings (null: unset); a value it does not know gives the
// default and one line of trace. With ceilings above the job (the tree
// budgets of the jobs around it, mapped at load) every budget it chooses
// takes from them too.
void pace_configure(const char *pace, const char *scope);
// Whether the send family goes through the write budget: under the stream
// pace, and under the window pace while a job around this one has a ceiling
// (the window paces write() alone).
bool pace_paces_sends();
// Starts the budgets of a new tracked socket empty (the process's and the
// ceilings' once); in the socket scope a fast socket's hold its head start,
// the smallest grant, out of the process's reserve for head starts.
void pace_socket_started(int fd);
// Lets the budget of a tracked socket go when its record ends.
void pace_socket_ended(int fd);
// Around fork (pthread_atfork): no budget's lock is held in the child, and
// the turns of the parent's waiting callers stay the parent's.
void pace_fork_prepare();
void pace_fork_parent();
void pace_fork_child();
// Brings bucket up to date at now; the first look starts it empty.
void pace_refill(pace_bucket *bucket, uint64_t rate, long now);
// Microseconds until bucket holds want bytes (at most rate), rounded up.
uint64_t pace_micros_until(const pace_bucket *bucket, uint64_t rate, uint64_t want);
// ratelim_get of the stream pace.
size_t stream_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                  int flags, ratelim_outcome *outcome);
// Notes when the read queue of record, held by its budget, may grant again.
void stream_note_held(const trackedsocket *record);
// Microseconds until the earliest queue noted since the last call may grant.
long stream_micros_to_held();
// The one choice of budget: the one record draws from in direction.
pace_bucket *pace_budget_for(const trackedsocket *record, PaceDirection direction);
// The budget of a direction in bytes per second (0: no cap).
uint64_t pace_rate(PaceDirection direction);
// Takes up to allowed bytes of record's budget in direction for a read or
// write outside the queues: a blocking caller waits for a useful grant (in
// turn), a non-blocking one (or dont_wait) gets 0 and *refused, errno EAGAIN,
// after the short pause. Everything when there is no cap.
// A wait that a signal or the call's time limit (wait) ends refuses too,
// errno EINTR or EAGAIN.
uint64_t pace_take(const trackedsocket *record, PaceDirection direction, uint64_t allowed,
                   bool dont_wait, bool *refused, pace_wait *wait);
// The same without waiting nor pausing: the grant, or 0 when the budget
// holds no useful grant now (or blocking callers wait their turns).
uint64_t pace_try_take(const trackedsocket *record, PaceDirection direction, uint64_t allowed);
// Returns to the budget bytes it granted that the kernel did not take.
void pace_give_back(const trackedsocket *record, PaceDirection direction, size_t bytes);
// Tells whether the budget holds a useful grant for wanted bytes now: the
// smaller of wanted and the quantum.
bool pace_allows(const trackedsocket *record, PaceDirection direction, uint64_t wanted);
// Datagrams, never split: whether the budget holds len bytes (or a whole
// budget); sleeping until it does; taking len bytes from it (no further than
// empty).
bool pace_datagram_fits(const trackedsocket *record, PaceDirection direction, size_t len);
void pace_datagram_wait(const trackedsocket *record, PaceDirection direction, size_t len);
void pace_datagram_count(const trackedsocket *record, PaceDirection direction, size_t len);
// Tells whether the read budget of record holds less than a quantum now.
bool stream_budget_short(const trackedsocket *record);
// After a take-in that found the budget short: backlog bytes wait for it,
// queued and in the kernel behind the queue. The socket's next turn is
// sized to them (the tree's reservation, the bucket's flow), so that a fast
// transfer wakes once per turn rather than once per take-in.
void stream_note_backlog(const trackedsocket *record, uint64_t backlog);
/* ---------------------------------------------------------------------------
 * Secure execution (secure.cpp)
 * ------------------------------------------------------------------------- */

// Tells whether the process runs in secure-execution mode (set-user-ID,
// set-group-ID, or with file capabilities): then no setting that names a
// file is followed, and only the budget variables are read.
bool secure_execution();

/* ---------------------------------------------------------------------------
 * Process tree (tree.cpp)
 * ------------------------------------------------------------------------- */

// Count n bytes (when n > 0) that the program got from fd (handed over by a
// read) or sent on it (taken by the kernel), when fd is tracked, in this
// process's slot of the segment.
void tree_count_in(int fd, ssize_t n);
void tree_count_out(int fd, ssize_t n);
// Counts a newly tracked socket in this process's slot.
void tree_socket_started();
// Notes the end of a tracked socket's record as the process's last activity
// (the program has taken all it wanted by then, queued bytes included).
void tree_socket_ended();

/* ---------------------------------------------------------------------------
 * Tree budgets (tree_budget.cpp)
 * ------------------------------------------------------------------------- */

// The segment whose budgets KARVEL_SCOPE=tree uses (set at load by
// tree.cpp), or null; and why KARVEL_TREE gave none, or null.
extern tree_segment *TreeBudgets;
// The tree budgets' clock: CLOCK_MONOTONIC nanoseconds, shared by every
// process of the tree. A test replaces it, as it replaces RatelimClock, through
// which the tree's waits sleep.
extern int64_t (*TreeClock)();
extern const char *TreeBudgetsProblem;
// The budgets, per direction, of the jobs this job runs in that have a rate
// (set at load by tree.cpp, from KARVEL_OUTER_TREE): every grant of the
// tree budget is taken from each of them too.
extern tree_budget *OuterBudgets[2][kTreeOuterLevels];
extern uint64_t OuterBudgetRates[2][kTreeOuterLevels];
extern int OuterBudgetCount[2];

// The ceilings: those budgets, for every pace and scope of this job (the
// tree's grants above, the bucket's and the window's in pacing.cpp). A grant
// is taken from this job's own budget and then from each ceiling; none of
// these fails.
// Whether a job around this one has a rate in direction.
bool ceilings_above(PaceDirection direction);
// The tightest rate of those ceilings in direction, 0 for none.
uint64_t ceiling_tightest(PaceDirection direction);
// allowed, at most the tightest ceiling's quantum: the largest grant worth
// one wait on the ceilings.
uint64_t ceiling_cap(PaceDirection direction, uint64_t allowed);
// Microseconds until every ceiling holds need bytes (0: now, or none).
long ceiling_micros_until(PaceDirection direction, uint64_t need);
// Takes bytes, granted by this job's budget, from every ceiling; a caller
// that waits sleeps until all have paid for them (0), or -1 with errno as
// pace_sleep when a signal or w's time limit cut the wait short (the caller
// then gives the bytes back).
int ceiling_take(PaceDirection direction, uint64_t bytes, bool waits, pace_wait *w);
void ceiling_give_back(PaceDirection direction, uint64_t bytes);
// Counts bytes taken outside a grant (a datagram), no further than empty.
void ceiling_count(PaceDirection direction, uint64_t bytes);
// Starts the ceilings' budgets empty when this is their job's first socket.
void ceilings_start();

// The arithmetic of a reservation clock at rate bytes per second, for any
// moment now (CLOCK_MONOTONIC nanoseconds). None fails.
// What n bytes cost in nanoseconds, rounded up.
int64_t tree_cost(uint64_t bytes, uint64_t rate);
// The bytes a budget spent up to next_free holds at now (at most rate).
uint64_t tree_available(int64_t next_free, uint64_t rate, int64_t now);
// The moment, not before now, from which the budget holds need bytes (at
// most rate).
int64_t tree_ready_at(int64_t next_free, uint64_t rate, uint64_t need, int64_t now);
// Takes up to allowed bytes when at least need (and at least one) are there
// at now; 0, taking nothing, otherwise.
uint64_t tree_try_take(tree_budget *budget, uint64_t rate, uint64_t allowed, uint64_t need,
                       int64_t now);
// Reserves bytes whatever the budget holds; returns the moment they are
// paid for, until which the caller waits.
int64_t tree_reserve(tree_budget *budget, uint64_t rate, uint64_t bytes, int64_t now);
// Gives bytes back (never beyond one second's worth).
void tree_give_back(tree_budget *budget, uint64_t rate, uint64_t bytes, int64_t now);

// The stream pace's operations on TreeBudgets (non-null), as their pace_
// counterparts do on a bucket: a grant (a peek takes nothing; a blocking
// caller waits for its turn and gets at most a quantum; a non-blocking one
// is refused with EAGAIN after the short pause); a grant without waiting;
// whether wanted (up to a quantum) is there; microseconds until need is;
// waiting until bytes (up to a budget) are there; counting bytes taken (no
// further than empty); giving bytes back.
// Forgets every turn reserved by this process (in the child of a fork: the
// parent's turns are the parent's).
void tree_forget_turns();
// Starts both budgets empty at the tree's first tracked socket, and forgets
// any turn the descriptor fd held for an earlier socket.
void tree_started(int fd);
// Gives the tree's budget back what the turns of fd's socket, now ended,
// reserved and never granted (at the rates of reads and writes).
void tree_ended(int fd, uint64_t read_rate, uint64_t write_rate);
uint64_t tree_take(PaceDirection direction, uint64_t rate, uint64_t allowed, bool peek,
                   bool dont_wait, const trackedsocket *record, bool *refused, pace_wait *wait);
uint64_t tree_take_now(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                       uint64_t allowed);
bool tree_allows(const trackedsocket *record, PaceDirection direction, uint64_t rate,
                 uint64_t wanted);
// Microseconds until the held read queue of record may grant need bytes;
// reserves the socket's turn when it has none, so that the wait is woken for
// it in order with the other callers.
long tree_note_held(const trackedsocket *record, uint64_t rate, uint64_t need);
// Reserves the read turn of a socket that has none and whose backlog the
// budget cannot grant now: the backlog, up to a turn; twice the last turn,
// up to a quantum, for a flow that went on through that turn while no
// caller waits for a turn.
void tree_reserve_backlog(const trackedsocket *record, uint64_t rate, uint64_t backlog);
long tree_micros_until(PaceDirection direction, uint64_t rate, uint64_t need);
void tree_wait_for(PaceDirection direction, uint64_t rate, uint64_t bytes);
void tree_count(PaceDirection direction, uint64_t rate, uint64_t bytes);
void tree_return(PaceDirection direction, uint64_t rate, uint64_t bytes);

/* ---------------------------------------------------------------------------
 * The segment handed on, and the library's own descriptors (tree.cpp)
 * ------------------------------------------------------------------------- */

// Writes into entry the KARVEL_TREE=... by which a program this process
// starts finds the segment: this process's own descriptor, made inheritable
// (its number in *inherited, which tree_hand_on_done makes close-on-exec
// again), or the parent's when the program closed its own. False, with
// *inherited -1, when there is none to hand on.
bool tree_hand_on(char *entry, size_t size, int *inherited);
void tree_hand_on_done(int inherited);
// A job started inside this one (a ratewall command of the job starting its
// program with a segment of its own) keeps every ceiling above it: its
// programs get KARVEL_OUTER_TREE, the paths of this job's segment and of the
// ones it runs in (innermost first, at most kTreeOuterLevels), and
// KARVEL_OUTER_DOWN_BPS and KARVEL_OUTER_UP_BPS, their rates in the same
// order; every grant of the inner job's tree budget is then taken from each
// of them too (tree_budget.cpp). kTreeOuterLevels is in tree_segment.h.
constexpr const char *kTreeOuterVariable = "KARVEL_OUTER_TREE";
constexpr const char *kTreeOuterDownVariable = "KARVEL_OUTER_DOWN_BPS";
constexpr const char *kTreeOuterUpVariable = "KARVEL_OUTER_UP_BPS";
struct tree_outer_entries {
  char paths[kTreeOuterLevels * 48 + 32];  // KARVEL_OUTER_TREE=...
  char downs[kTreeOuterLevels * 24 + 32];
  char ups[kTreeOuterLevels * 24 + 32];
  int inherited[kTreeOuterLevels];
};
// Writes the three entries for a program this process starts: for a job
// inside this one (with_own), this job's segment and those above it; else
// those above it alone. Makes the descriptors handed on inheritable
// (tree_hand_on_outer_done makes them close-on-exec again); false when
// there is nothing to hand on.
bool tree_hand_on_outer(tree_outer_entries *out, bool with_own);
void tree_hand_on_outer_done(const tree_outer_entries *out);
// The tightest rate in direction of this job and the ones it runs in (0:
// none has one): the rate of a job started inside this one that sets none.
uint64_t tree_tightest_rate(PaceDirection direction);
// Notes in the segment (when there is one) a program started unlimited.
void tree_note_unlimited(const char *path, const char *why);
// The lowest number for the library's own descriptors (900, or the last
// below a lower descriptor limit), or -1 when the limit leaves only the
// program's own numbers.
int own_descriptor_floor();
// Moves fd, a descriptor of the library's own, to the lowest free number
// from own_descriptor_floor(), close-on-exec, and closes fd. Returns the
// new number, or -1 (fd closed too) when there is no such number: the
// library then does without.
int own_descriptor(int fd);

/* ---------------------------------------------------------------------------
 * Programs out of reach (program_check.cpp, program_check.h; the library
 * supplies its kernel calls in exec.cpp)
 * ------------------------------------------------------------------------- */
