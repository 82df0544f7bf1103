// The tracked-socket table of libratewall: one record per descriptor number
// 0 to 4095 in zero-initialised static storage, the setting read at the
// first socket() call, and starting and ending a record.
#include "internal.h"

#include <pthread.h>
#include <stdlib.h>

int32_t Initialized = 0;
trackedsocket Socket[RATEWALL_TABLE_SIZE];
socketstate State[RATEWALL_TABLE_SIZE];

namespace {

constexpr int kSocketTypeMask = 0xf;  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
constexpr int kSocketDatagram = 2;    // SOCK_DGRAM

}  // namespace

namespace {

// Reads a budget of the stream pace into *rate: decimal digits alone, the
// largest value for more than 64 bits. Anything else keeps *rate, with a
// line of trace. Tells whether *rate was set.
bool read_rate(const char *variable, uint64_t *rate) {
  const char *value = getenv(variable);
  if (!value) return false;
  uint64_t parsed = 0;
  const char *p = value;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    parsed = parsed > (UINT64_MAX - digit) / 10 ? UINT64_MAX : parsed * 10 + digit;
  }
  if (p == value || *p != '\0') {
    karvel_log("%s=%s is not a number of bytes per second: using %lu\n", variable, value,
               static_cast<unsigned long>(*rate));
    return false;
  }
  *rate = parsed;
  return true;
}

// In the child of a fork: the bytes the library took from the kernel for a
// shared socket stay the parent's, as if the parent had read them before
// the fork, so that each byte goes to one reader; the child reads what the
// kernel still holds.
void forget_queues_in_child() {
  pace_fork_child();
  queues_fork_child();
}

}  // namespace

void do_karvel_init() {
  pthread_atfork(pace_fork_prepare, pace_fork_parent, forget_queues_in_child);
  const char *value = getenv(kBudgetVariable);
  if (value) MaxBytesPerSec = strtoul(value, nullptr, 10);
  // A secure-execution process reads its budget and nothing else: the
  // design's pace and the socket scope.
  const bool secure = secure_execution();
  pace_configure(secure ? nullptr : getenv(kPaceVariable),
                 secure ? nullptr : getenv(kScopeVariable));
  HeadStarts = true;
  // KARVEL_BPS sets both directions; under the stream pace each may have
  // its own.
  WriteBytesPerSec = MaxBytesPerSec;
  if (Pace == kPaceStream) {
    const uint64_t both = MaxBytesPerSec;
    read_rate(kDownVariable, &MaxBytesPerSec);
    WriteBudgetOwn = read_rate(kUpVariable, &WriteBytesPerSec) || MaxBytesPerSec != both;
  }
  // A job that sets no rate inside one that does takes the tightest
  // ceiling above it as its own (it is kept over it all the same).
  if (Pace == kPaceStream) {
    const uint64_t up = pace_rate(kPaceWrite);
    if (MaxBytesPerSec == 0) MaxBytesPerSec = ceiling_tightest(kPaceRead);
    WriteBytesPerSec = up != 0 ? up : ceiling_tightest(kPaceWrite);
    WriteBudgetOwn = WriteBudgetOwn || WriteBytesPerSec != MaxBytesPerSec;
  } else if (MaxBytesPerSec == 0) {
    const uint64_t down = ceiling_tightest(kPaceRead), up = ceiling_tightest(kPaceWrite);
    MaxBytesPerSec = down == 0 || (up != 0 && up < down) ? up : down;
    WriteBytesPerSec = MaxBytesPerSec;
  }
  Initialized = 1;
}

bool is_tracked(const trackedsocket *record) { return record && record->domain != 0; }

void trackedsocket_init(int fd, int domain, int type, int protocol) {
  (void)protocol;
  trackedsocket *record = trackedsocket_byfd(fd);
  // First, so that a call still waiting on the old socket sees it ended.
  queues_end(record);
  if (record->domain != 0) {
    tree_socket_ended();
    pace_socket_ended(fd);
  }
  record->domain = domain;
  record->type = type;
  record->nonblocking = 0;
  socketstate &state = State[fd];
  state = socketstate();
  struct stat st;
  if (domain != 0 && sys_fstat(fd, &st) == 0) {
    state.dev = st.st_dev;
    state.ino = st.st_ino;
  }
  epoll_forget(fd);
  if (domain != 0) {
    pace_socket_started(fd);
    tree_socket_started();
  }
}

void trackedsocket_destroy(int fd) { trackedsocket_init(fd, 0, 0, 0); }

void trackedsocket_forget(int fd) {
  if (!is_tracked(trackedsocket_byfd(fd))) return;
  karvel_log("        >> it's a socket\n");
  trackedsocket_destroy(fd);
}

trackedsocket *trackedsocket_current(int fd) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return nullptr;
  struct stat st;
  if (sys_fstat(fd, &st) == 0 && st.st_dev == State[fd].dev && st.st_ino == State[fd].ino)
    return record;
  // The socket is gone and the number now names something else (or nothing):
  // its queued bytes belong to no one any more.
  trackedsocket_destroy(fd);
  return nullptr;
}

int trackedsocket_fd(const trackedsocket *record) { return static_cast<int>(record - Socket); }

bool trackedsocket_is_datagram(const trackedsocket *record) {
  return (record->type & kSocketTypeMask) == kSocketDatagram;
}

bool trackedsocket_nonblocking(const trackedsocket *record) {
  int flags = sys_fcntl2(trackedsocket_fd(record), kFcntlGetFl);
  if (flags < 0) return record->nonblocking == 1;
  return (flags & kOpenNonBlock) != 0;
}

long trackedsocket_time_limit(const trackedsocket *record, bool send) {
  struct timeval limit = {0, 0};
  socklen_t len = sizeof limit;
  if (sys_getsockopt(trackedsocket_fd(record), SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &limit,
                     &len) != 0)
    return 0;
  return timeval_micros(limit);
}

extern "C" {

RATEWALL_EXPORT trackedsocket *trackedsocket_byfd(int fd) {
  if (fd < 0 || fd >= RATEWALL_TABLE_SIZE) return nullptr;
  return &Socket[fd];
}

}  // extern "C"
