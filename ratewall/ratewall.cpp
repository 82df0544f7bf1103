// libratewall: replaced socket and descriptor entry points, the table of
// tracked sockets, the rate-limit buffers that hand received bytes out in
// per-second grants, readiness that accounts for queued bytes, and the trace.
// C-compatible subset of C++: no exceptions, no RTTI, libc only; the kernel is
// entered through syscall(), never through the libc functions replaced here.

#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
#error "ratewall.cpp defines read, recv and poll itself: build it without _FORTIFY_SOURCE"
#endif

#include "ratewall.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* ---------------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------------- */

constexpr uint64_t kDefaultBytesPerSec = 256;
constexpr const char *kBudgetVariable = "KARVEL_BPS";

constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

constexpr int kFlagPeek = 0x2;      // MSG_PEEK
constexpr int kFlagDontWait = 0x40; // MSG_DONTWAIT
constexpr short kPollIn = 0x1;      // POLLIN
constexpr int kEagainShown = 11;    // the EAGAIN value printed in the trace

constexpr int kFcntlDupFd = 0;
constexpr int kFcntlGetFd = 1;
constexpr int kFcntlGetFl = 3;
constexpr int kFcntlSetFl = 4;
constexpr long kOpenNonBlock = 0x800;

constexpr long kMicrosPerSecond = 1000000;
constexpr long kMicrosPerMilli = 1000;
constexpr useconds_t kRefusalPauseMicros = 20000;
constexpr int kLongPollMillis = 1000;  // poll waits from here on begin with a sleep
constexpr useconds_t kLongPollSleepMicros = 1000000;

// x86-64 system-call numbers.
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

constexpr int kBitsPerWord = 8 * sizeof(unsigned long);
constexpr int kTableWords = RATEWALL_TABLE_SIZE / kBitsPerWord;

/* ---------------------------------------------------------------------------
 * Kernel calls: the only way into the kernel, one helper per system call
 * ------------------------------------------------------------------------- */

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

} // namespace

/* ---------------------------------------------------------------------------
 * Globals
 * ------------------------------------------------------------------------- */

static uint64_t MaxBytesPerSec = kDefaultBytesPerSec;
static int32_t Initialized = 0;
static trackedsocket Socket[RATEWALL_TABLE_SIZE];

namespace {

/* ---------------------------------------------------------------------------
 * Trace
 * ------------------------------------------------------------------------- */

constexpr int kErrorStream = 2;

// Writes one piece of trace on stderr through libc's stream path (never our
// write). Dropped while descriptor 2 is a tracked socket, so that no trace
// reaches a peer. errno is kept: many lines are written between a kernel
// failure and the return that reports it.
__attribute__((format(printf, 1, 2))) void karvel_log(const char *format, ...) {
  if (Socket[kErrorStream].domain != 0) return;
  int saved = errno;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  errno = saved;
}

// Clamps a byte count for a "%.*s" precision; a negative one shows nothing.
int shown(ssize_t count) {
  if (count <= 0) return 0;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

/* ---------------------------------------------------------------------------
 * Initialisation and the tracked-socket table
 * ------------------------------------------------------------------------- */

void do_karvel_init() {
  const char *value = getenv(kBudgetVariable);
  if (value) MaxBytesPerSec = strtoul(value, nullptr, 10);
  Initialized = 1;
}

bool is_tracked(const trackedsocket *record) { return record && record->domain != 0; }

/* ---------------------------------------------------------------------------
 * Rate-limit buffers
 * ------------------------------------------------------------------------- */

unsigned char *ratelim_data(ratelim *buffer) { return reinterpret_cast<unsigned char *>(buffer + 1); }

void ratelim_init(ratelim *buffer) {
  buffer->start.tv_sec = 0;
  buffer->start.tv_usec = 0;
  buffer->used = 0;
  buffer->pos = 0;
  buffer->len = 0;
  buffer->next = nullptr;
}

void ratelim_destroy(ratelim **queue) {
  ratelim *buffer = *queue;
  while (buffer) {
    ratelim *next = buffer->next;
    free(buffer);
    buffer = next;
  }
  *queue = nullptr;
}

// Returns count (also when no memory was left and nothing was queued).
size_t ratelim_put(ratelim **queue, const void *bytes, size_t count) {
  karvel_log("      >> %s(len=%zu)\n", "ratelim_put", count);
  if (count == 0) return 0;
  // A count that cannot be added to the header size cannot be allocated either.
  if (count > SIZE_MAX - sizeof(ratelim)) return count;
  ratelim *buffer = static_cast<ratelim *>(malloc(sizeof(ratelim) + count));
  if (!buffer) return count;
  ratelim_init(buffer);
  ratelim **tail = queue;
  while (*tail) tail = &(*tail)->next;
  *tail = buffer;
  memcpy(ratelim_data(buffer), bytes, count);
  buffer->len = count;
  return count;
}

// What a grant tells its caller besides its size: whether the budget of a
// non-blocking socket refused it, and the drained head (unlinked, still
// holding the granted bytes) that the caller frees once it has used them.
struct ratelim_outcome {
  bool refused;
  ratelim *drained;
};

// Grants up to max bytes from the head of queue under the window budget;
// *out points at the first granted byte inside the head buffer.
size_t ratelim_get(trackedsocket *record, ratelim **queue, const unsigned char **out, size_t max,
                   int flags, ratelim_outcome *outcome) {
  const bool peek = (flags & kFlagPeek) != 0;
  outcome->refused = false;
  outcome->drained = nullptr;
  karvel_log("        >> %s(%p, %p, %zu, %d)...\n", "ratelim_get", static_cast<void *>(queue),
             static_cast<void *>(out), max, flags);
  ratelim *r = *queue;
  size_t grant = 0;
  if (r && r->pos < r->len) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    const bool new_second = now.tv_sec > r->start.tv_sec;
    if (new_second) r->used = 0;
    if (!peek) {
      if (new_second) r->start = now;
      if (MaxBytesPerSec != 0 && r->used == MaxBytesPerSec) {
        if (record->nonblocking == 1) {
          usleep(kRefusalPauseMicros);
          errno = EAGAIN;
          outcome->refused = true;
          return 0;
        }
        unsigned long wait = static_cast<unsigned long>(kMicrosPerSecond - r->start.tv_usec);
        karvel_log("      >> sleeping for %lu microseconds on blocking socket...\n", wait);
        usleep(static_cast<useconds_t>(wait));
        r->used = 0;
      }
    }
    uint64_t left = r->len - r->pos;
    grant = max < left ? max : left;
    if (MaxBytesPerSec != 0 && grant > MaxBytesPerSec - r->used) grant = MaxBytesPerSec - r->used;
    *out = ratelim_data(r) + r->pos;
    if (!peek) {
      r->used += grant;
      r->pos += grant;
      if (r->pos == r->len) {
        *queue = r->next;
        if (r->next) r->next->start = now;
        outcome->drained = r;
      }
    }
  }
  karvel_log("            >> %s(...) = %zd {r=%p r->pos=%zu r->len=%zu}\n", "ratelim_get",
             static_cast<ssize_t>(grant), static_cast<void *>(r),
             static_cast<size_t>(r ? r->pos : 0), static_cast<size_t>(r ? r->len : 0));
  return grant;
}

// Returns the microseconds from now to the next change of the clock's second.
long micros_to_next_second() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return kMicrosPerSecond - now.tv_usec;
}

// Tells whether the read queue holds bytes that a grant of 0 left there: a
// spent window.
bool holds_spent_window(const trackedsocket *record, size_t granted) {
  return granted == 0 && record->read_queue != nullptr;
}

/* ---------------------------------------------------------------------------
 * Limited reads and writes
 * ------------------------------------------------------------------------- */

// Serves a peek that a spent window refused while bytes are queued: a
// blocking socket waits for the next window and peeks then, a non-blocking
// one fails with EAGAIN. Returns the grant, or 0 with errno EAGAIN.
size_t peek_next_window(trackedsocket *record, const unsigned char **out, size_t count, int flags,
                        ratelim_outcome *outcome) {
  size_t grant = 0;
  while (grant == 0) {
    if (record->nonblocking == 1) {
      usleep(kRefusalPauseMicros);
      errno = EAGAIN;
      outcome->refused = true;
      return 0;
    }
    unsigned long wait = static_cast<unsigned long>(micros_to_next_second());
    karvel_log("      >> sleeping for %lu microseconds on blocking socket...\n", wait);
    usleep(static_cast<useconds_t>(wait));
    grant = ratelim_get(record, &record->read_queue, out, count, flags, outcome);
  }
  return grant;
}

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
  memcpy(buf, out, grant);
  free(outcome.drained);
  return static_cast<ssize_t>(grant);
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
  if (record->nonblocking == 1) {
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

/* ---------------------------------------------------------------------------
 * Readiness
 * ------------------------------------------------------------------------- */

// Peeks one byte of fd's read queue: 1 when it could be granted now. Sets
// *held when bytes wait in a spent window instead.
int queue_readable(int fd, bool *held) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return 0;
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  size_t grant = ratelim_get(record, &record->read_queue, &out, 1, kFlagPeek, &outcome);
  if (holds_spent_window(record, grant)) *held = true;
  return grant != 0 ? 1 : 0;
}

// Returns the number of entries readable from queued bytes, after the
// one-second sleep of long waits. Every entry's returned events describe this
// scan alone. *held tells whether a polled queue waits on a spent window.
int do_poll(struct pollfd *fds, nfds_t nfds, int timeout, bool *held) {
  int count = 0;
  *held = false;
  if (timeout > kLongPollMillis - 1) {
    karvel_log("        >> %s sleeping for %lu milliseconds\n", "do_poll",
               static_cast<unsigned long>(timeout));
    usleep(kLongPollSleepMicros);
  }
  for (nfds_t i = 0; i < nfds; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0 || !(fds[i].events & kPollIn)) continue;
    if (queue_readable(fds[i].fd, held)) {
      fds[i].revents = kPollIn;
      ++count;
    }
  }
  karvel_log("      >> %s(%p, %u, %d) = %d\n", "do_poll", static_cast<void *>(fds),
             static_cast<unsigned>(nfds), timeout, count);
  return count;
}

// Returns the milliseconds to the next change of second, rounded up.
int millis_to_next_second() {
  return static_cast<int>((micros_to_next_second() + kMicrosPerMilli - 1) / kMicrosPerMilli);
}

int poll_impl(struct pollfd *fds, nfds_t nfds, int timeout) {
  karvel_log("    >> intercepted poll(%p, %d, %d)\n", static_cast<void *>(fds),
             static_cast<int>(nfds), timeout);
  bool held = false;
  int count = do_poll(fds, nfds, timeout, &held);
  if (count != 0) return count;
  int kernel_timeout = timeout > kLongPollMillis - 1 ? timeout - kLongPollMillis : timeout;
  // Without a time limit, bytes waiting in a spent window are waited for only
  // until the second changes, when they become grantable.
  while (kernel_timeout < 0 && held) {
    int wait = millis_to_next_second();
    int result = sys_poll(fds, nfds, wait);
    karvel_log("      >> poll(%p, %d, %d) = %d\n", static_cast<void *>(fds), static_cast<int>(nfds),
               wait, result);
    if (result != 0) return result;
    count = do_poll(fds, nfds, timeout, &held);
    if (count != 0) return count;
  }
  int result = sys_poll(fds, nfds, kernel_timeout);
  karvel_log("      >> poll(%p, %d, %d) = %d\n", static_cast<void *>(fds), static_cast<int>(nfds),
             kernel_timeout, result);
  return result;
}

// fd_set words are read directly: descriptors up to RATEWALL_TABLE_SIZE may be
// passed by callers whose sets are larger than FD_SETSIZE.
unsigned long *set_words(fd_set *set) { return reinterpret_cast<unsigned long *>(set); }

bool set_has(fd_set *set, int fd) {
  return (set_words(set)[fd / kBitsPerWord] >> (fd % kBitsPerWord)) & 1UL;
}

// Returns the descriptors of readfds below nfds whose queues can grant a byte
// now, as a set in ready. *held as for queue_readable.
int select_scan(int nfds, fd_set *readfds, unsigned long *ready, bool *held) {
  int count = 0;
  *held = false;
  int limit = nfds < RATEWALL_TABLE_SIZE ? nfds : RATEWALL_TABLE_SIZE;
  for (int w = 0; w < kTableWords; ++w) ready[w] = 0;
  if (!readfds) return 0;
  for (int fd = 0; fd < limit; ++fd) {
    if (!set_has(readfds, fd) || !is_tracked(trackedsocket_byfd(fd))) continue;
    if (queue_readable(fd, held)) {
      ready[fd / kBitsPerWord] |= 1UL << (fd % kBitsPerWord);
      ++count;
    }
  }
  return count;
}

// Leaves exactly the ready descriptors in readfds and empties the other sets.
int select_report(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  const unsigned long *ready, int count) {
  int words = (nfds + kBitsPerWord - 1) / kBitsPerWord;
  for (int w = 0; w < words; ++w) {
    set_words(readfds)[w] = w < kTableWords ? ready[w] : 0;
    if (writefds) set_words(writefds)[w] = 0;
    if (exceptfds) set_words(exceptfds)[w] = 0;
  }
  return count;
}

long timeval_micros(const struct timeval &t) { return t.tv_sec * kMicrosPerSecond + t.tv_usec; }

struct timeval micros_timeval(long micros) {
  struct timeval t;
  t.tv_sec = micros / kMicrosPerSecond;
  t.tv_usec = micros % kMicrosPerSecond;
  return t;
}

long clock_micros() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return timeval_micros(now);
}

// Copies the first words of a set (none for a null set) to keep or restore it
// around kernel waits, which overwrite the sets.
void set_copy(unsigned long *to, const unsigned long *from, int words) {
  if (to && from) memcpy(to, from, words * sizeof(unsigned long));
}

// Select while a tracked queue in readfds holds bytes in a spent window: the
// kernel waits until the second changes at most, then the queues are looked
// at again. timeout, when given, still bounds the whole call.
int select_waiting_on_windows(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                              struct timeval *timeout, unsigned long *ready) {
  unsigned long saved[3][kTableWords];
  fd_set *sets[3] = {readfds, writefds, exceptfds};
  const int words = (nfds + kBitsPerWord - 1) / kBitsPerWord;
  for (int s = 0; s < 3; ++s)
    set_copy(saved[s], sets[s] ? set_words(sets[s]) : nullptr, words);
  const long begin = clock_micros();
  const long limit = timeout ? timeval_micros(*timeout) : -1;
  bool held = true;
  while (held) {
    long wait = micros_to_next_second();
    long left = limit < 0 ? -1 : limit - (clock_micros() - begin);
    if (limit >= 0 && left < 0) left = 0;
    const bool last = left >= 0 && left <= wait;
    if (last) wait = left;
    struct timeval t = micros_timeval(wait);
    int result = sys_select(nfds, readfds, writefds, exceptfds, &t);
    if (timeout) {
      long rest = limit - (clock_micros() - begin);
      *timeout = micros_timeval(rest > 0 ? rest : 0);
    }
    if (result != 0 || last) return result;
    for (int s = 0; s < 3; ++s)
      set_copy(sets[s] ? set_words(sets[s]) : nullptr, saved[s], words);
    int count = select_scan(nfds, readfds, ready, &held);
    if (count != 0) return select_report(nfds, readfds, writefds, exceptfds, ready, count);
  }
  return sys_select(nfds, readfds, writefds, exceptfds, timeout);
}

} // namespace

/* ---------------------------------------------------------------------------
 * Exported entry points
 * ------------------------------------------------------------------------- */

extern "C" {

RATEWALL_EXPORT trackedsocket *trackedsocket_byfd(int fd) {
  if (fd < 0 || fd >= RATEWALL_TABLE_SIZE) return nullptr;
  return &Socket[fd];
}

} // extern "C"

namespace {

void trackedsocket_init(int fd, int domain, int type, int protocol) {
  (void)protocol;
  trackedsocket *record = trackedsocket_byfd(fd);
  record->domain = domain;
  record->type = type;
  record->nonblocking = 0;
  ratelim_destroy(&record->read_queue);
  ratelim_destroy(&record->write_queue);
}

void trackedsocket_destroy(int fd) { trackedsocket_init(fd, 0, 0, 0); }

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
  karvel_log("    >> intercepted select(%d, %p, %p, %p, %p)\n", nfds, static_cast<void *>(readfds),
             static_cast<void *>(writefds), static_cast<void *>(exceptfds),
             static_cast<void *>(timeout));
  unsigned long ready[kTableWords];
  bool held = false;
  int count = select_scan(nfds, readfds, ready, &held);
  if (count != 0) return select_report(nfds, readfds, writefds, exceptfds, ready, count);
  // Copies of the sets are kept on the stack; wider sets go to the kernel as given.
  if (held && nfds <= RATEWALL_TABLE_SIZE)
    return select_waiting_on_windows(nfds, readfds, writefds, exceptfds, timeout, ready);
  return sys_select(nfds, readfds, writefds, exceptfds, timeout);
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
