// Readiness in libratewall: poll, select and the waits event loops use
// (ppoll, pselect, the epoll family) answer for bytes that wait in the read
// queues of tracked sockets, which the kernel cannot see. A descriptor counts
// as readable when its queue could grant a byte now; a wait never blocks
// past the end of the second on bytes already queued. Only poll sleeps
// before long waits. What epoll_ctl registered for tracked descriptors is
// kept here, so that epoll waits can report them with the caller's data.
#include "internal.h"

#include <limits.h>
#include <string.h>

namespace {

// Tells whether fd's read queue could grant now: a byte in the buffer pace,
// a useful read in the stream pace (the quantum, or all that is queued).
// Sets *held when bytes wait on the budget instead. Under the stream pace,
// bytes the kernel holds while the budget is short are taken into the queue
// first, so that they wait on the budget too. The peek of an empty queue is
// traced as the design's poll traces it; the waits of event loops
// (quiet_when_empty) trace nothing for it.
bool queue_can_grant(int fd, bool *held, bool quiet_when_empty) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return false;
  stream_take_in(record, fd);
  if (quiet_when_empty && !record->read_queue) return false;
  // Queued bytes of a socket that went away unseen make nothing readable.
  if (record->read_queue && !(record = trackedsocket_current(fd))) return false;
  const size_t peek = Pace == kPaceStream ? static_cast<size_t>(pace_quantum(MaxBytesPerSec)) : 1;
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  size_t grant = ratelim_get(record, &record->read_queue, &out, peek > 0 ? peek : 1, kFlagPeek,
                             &outcome);
  if (holds_spent_window(record, grant)) *held = true;
  return grant != 0;
}

int queue_readable(int fd, bool *held) { return queue_can_grant(fd, held, false) ? 1 : 0; }

// Under the stream pace, what a tracked socket's read queue holds is the
// budget's to report: a kernel wait runs without looking at the socket's
// readability (the kernel holds more behind the queue), and the wait's
// length is bounded by when the budget allows the queue's next grant.
bool queue_holds(int fd) {
  if (Pace != kPaceStream) return false;
  const trackedsocket *record = trackedsocket_byfd(fd);
  return is_tracked(record) && record->read_queue != nullptr;
}

// Takes POLLIN out of (on) or puts it back into (off) the entries whose
// tracked queues hold bytes, around a kernel wait of the stream pace.
void hide_held_entries(struct pollfd *fds, nfds_t nfds, bool on) {
  if (Pace != kPaceStream) return;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (fds[i].fd < 0 || !queue_holds(fds[i].fd)) continue;
    if (on) {
      fds[i].events = static_cast<short>(fds[i].events & ~kPollIn);
    } else {
      fds[i].events = static_cast<short>(fds[i].events | kPollIn);
      fds[i].revents = static_cast<short>(fds[i].revents & ~kPollIn);
    }
  }
}

// Returns the number of entries readable from queued bytes, after the
// one-second sleep of long waits. Every entry's returned events describe this
// scan alone. *held tells whether a polled queue waits on a spent window.
int do_poll(struct pollfd *fds, nfds_t nfds, int timeout, bool *held) {
  int count = 0;
  *held = false;
  if (Pace == kPaceBuffer && timeout > kLongPollMillis - 1) {
    karvel_log("        >> %s sleeping for %lu milliseconds\n", "do_poll",
               static_cast<unsigned long>(timeout));
    RatelimClock->sleep(kLongPollSleepMicros);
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

// fd_set words are read directly: descriptors up to RATEWALL_TABLE_SIZE may be
// passed by callers whose sets are larger than FD_SETSIZE.
unsigned long *set_words(fd_set *set) { return reinterpret_cast<unsigned long *>(set); }

bool set_has(fd_set *set, int fd) {
  return (set_words(set)[fd / kBitsPerWord] >> (fd % kBitsPerWord)) & 1UL;
}

// Clears from readfds the tracked sockets whose queues hold bytes, before a
// kernel wait of the stream pace (see queue_holds).
void hide_held_bits(int nfds, fd_set *readfds) {
  if (Pace != kPaceStream || !readfds) return;
  const int limit = nfds < RATEWALL_TABLE_SIZE ? nfds : RATEWALL_TABLE_SIZE;
  for (int fd = 0; fd < limit; ++fd)
    if (set_has(readfds, fd) && queue_holds(fd))
      set_words(readfds)[fd / kBitsPerWord] &= ~(1UL << (fd % kBitsPerWord));
}

// The entries a kernel poll returned events for, once hidden ones are left out.
int count_returned(const struct pollfd *fds, nfds_t nfds) {
  int count = 0;
  for (nfds_t i = 0; i < nfds; ++i) count += fds[i].revents != 0 ? 1 : 0;
  return count;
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
  RatelimClock->now(&now);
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
    hide_held_bits(nfds, readfds);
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

// Poll under the stream pace while a polled queue waits on its budget: the
// kernel waits at most until the budget allows that queue's next byte, then
// the queues are looked at again; timeout (no limit when negative) still
// bounds the whole call. Long waits do not begin with a sleep.
int poll_stream_wait(struct pollfd *fds, nfds_t nfds, int timeout, bool held) {
  const long begin = clock_micros();
  for (;;) {
    int wait = held ? millis_to_next_second() : -1;
    if (timeout >= 0) {
      long left = timeout - (clock_micros() - begin) / kMicrosPerMilli;
      if (left < 0) left = 0;
      if (wait < 0 || left <= wait) wait = static_cast<int>(left);
    }
    hide_held_entries(fds, nfds, true);
    int result = sys_poll(fds, nfds, wait);
    hide_held_entries(fds, nfds, false);
    karvel_log("      >> poll(%p, %d, %d) = %d\n", static_cast<void *>(fds), static_cast<int>(nfds),
               wait, result);
    if (result > 0) result = count_returned(fds, nfds);
    if (result != 0 || !held) return result;
    if (timeout >= 0 && clock_micros() - begin >= timeout * kMicrosPerMilli) return 0;
    int count = do_poll(fds, nfds, timeout, &held);
    if (count != 0) return count;
  }
}

/* ---------------------------------------------------------------------------
 * The waits of event loops
 * ------------------------------------------------------------------------- */

// Kernel waits end at the change of second they were given, give or take the
// timer's rounding: this much later the queues are sure to see the new second.
constexpr long kWakeSlackMicros = 1000;

struct timespec micros_timespec(long micros) {
  struct timespec t;
  t.tv_sec = micros / kMicrosPerSecond;
  t.tv_nsec = (micros % kMicrosPerSecond) * 1000;
  return t;
}

// A caller's time limit in microseconds, -1 for none; negative limits count as 0.
long timespec_micros(const struct timespec *t) {
  if (!t) return -1;
  if (t->tv_sec < 0 || t->tv_nsec < 0) return 0;
  const long max_seconds = LONG_MAX / kMicrosPerSecond - 1;
  if (t->tv_sec > max_seconds) return max_seconds * kMicrosPerSecond;
  return t->tv_sec * kMicrosPerSecond + (t->tv_nsec + 999) / 1000;
}

int micros_to_millis(long micros) {
  if (micros < 0) return -1;
  long ms = (micros + kMicrosPerMilli - 1) / kMicrosPerMilli;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool grantable_now(int fd, bool *held) { return queue_can_grant(fd, held, true); }

// The wait of every new entry point. scan(&held) reports what the queues make
// ready (and whether bytes wait in a spent window); kernel(micros, exact)
// waits in the kernel, with the caller's own arguments when exact, else for
// the given microseconds (-1: no limit). timeout_us is the caller's limit.
// Without queued bytes the kernel gets the call unchanged; with bytes in a
// spent window the kernel waits at most to the next change of second, and
// the caller's limit still bounds the whole call.
template <typename Scan, typename Kernel>
int wait_on_queues(long timeout_us, Scan scan, Kernel kernel) {
  bool held = false;
  int count = scan(&held);
  if (count != 0) return count;
  if (!held) return kernel(timeout_us, true);
  const long begin = clock_micros();
  for (;;) {
    long wait = micros_to_next_second() + kWakeSlackMicros;
    long left = -1;
    if (timeout_us >= 0) {
      left = timeout_us - (clock_micros() - begin);
      if (left < 0) left = 0;
    }
    const bool last = left >= 0 && left <= wait;
    int result = kernel(last ? left : wait, false);
    if (result != 0 || last) return result;
    count = scan(&held);
    if (count != 0) return count;
    if (!held) {
      if (timeout_us >= 0) {
        left = timeout_us - (clock_micros() - begin);
        if (left < 0) left = 0;
      }
      return kernel(left, false);
    }
  }
}

// Reports the entries whose tracked queues could grant a byte now (exactly
// POLLIN for those, nothing for the others), as poll does, without its sleep.
int scan_pollfds(struct pollfd *fds, nfds_t nfds, bool *held) {
  *held = false;
  int count = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (fds[i].fd >= 0 && (fds[i].events & kPollIn) && grantable_now(fds[i].fd, held)) {
      fds[i].revents = kPollIn;
      ++count;
    } else {
      fds[i].revents = 0;
    }
  }
  return count;
}

/* ---------------------------------------------------------------------------
 * epoll registrations of tracked descriptors
 * ------------------------------------------------------------------------- */

constexpr int kMaxEpollSets = 4;  // epoll instances one tracked descriptor can be seen in
constexpr uint32_t kEpollIn = EPOLLIN;
constexpr uint32_t kEpollOneShot = EPOLLONESHOT;

struct epoll_registration {
  int epfd;
  uint32_t events;  // 0 once a one-shot registration has fired
  epoll_data_t data;
};

struct epoll_watch {
  int count;
  epoll_registration regs[kMaxEpollSets];
};

epoll_watch Watch[RATEWALL_TABLE_SIZE];
unsigned long Watched[kTableWords];  // descriptors with at least one registration
int WatchedCount = 0;

void watched_set(int fd, bool on) {
  unsigned long bit = 1UL << (fd % kBitsPerWord);
  unsigned long &word = Watched[fd / kBitsPerWord];
  if (on && !(word & bit)) {
    word |= bit;
    ++WatchedCount;
  } else if (!on && (word & bit)) {
    word &= ~bit;
    --WatchedCount;
  }
}

void watch_remove(int fd, int epfd) {
  epoll_watch &w = Watch[fd];
  for (int i = 0; i < w.count; ++i) {
    if (w.regs[i].epfd != epfd) continue;
    w.regs[i] = w.regs[--w.count];
    --i;
  }
  watched_set(fd, w.count > 0);
}

// Reports the tracked descriptors registered in epfd for EPOLLIN whose
// queues could grant a byte now, with the data they were registered with.
int scan_epoll(int epfd, struct epoll_event *events, int maxevents, bool *held) {
  *held = false;
  int count = 0;
  for (int w = 0; w < kTableWords && count < maxevents; ++w) {
    for (unsigned long bits = Watched[w]; bits != 0 && count < maxevents; bits &= bits - 1) {
      const int fd = w * kBitsPerWord + __builtin_ctzl(bits);
      epoll_watch &watch = Watch[fd];
      for (int i = 0; i < watch.count; ++i) {
        epoll_registration &reg = watch.regs[i];
        if (reg.epfd != epfd || !(reg.events & kEpollIn)) continue;
        const epoll_data_t data = reg.data;
        const bool one_shot = (reg.events & kEpollOneShot) != 0;
        if (grantable_now(fd, held)) {
          events[count].events = kEpollIn;
          events[count].data = data;
          ++count;
          if (one_shot) reg.events = 0;
        }
        break;
      }
    }
  }
  return count;
}

// Around a kernel wait of the stream pace, the registrations in epfd of
// tracked sockets whose queues hold bytes wait without EPOLLIN (see
// queue_holds), and get it back afterwards.
class EpollHidden {
 public:
  explicit EpollHidden(int epfd) : epfd_(epfd) { change(true); }
  ~EpollHidden() { change(false); }

 private:
  void change(bool hide) {
    if (Pace != kPaceStream) return;
    for (int w = 0; w < kTableWords; ++w) {
      for (unsigned long bits = Watched[w]; bits != 0; bits &= bits - 1) {
        const int fd = w * kBitsPerWord + __builtin_ctzl(bits);
        if (!queue_holds(fd)) continue;
        epoll_watch &watch = Watch[fd];
        for (int i = 0; i < watch.count; ++i) {
          epoll_registration &reg = watch.regs[i];
          if (reg.epfd != epfd_ || !(reg.events & kEpollIn)) continue;
          struct epoll_event event;
          event.events = hide ? reg.events & ~kEpollIn : reg.events;
          event.data = reg.data;
          sys_epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &event);
        }
      }
    }
  }
  int epfd_;
};

} // namespace

void epoll_note(int epfd, int op, int fd, const struct epoll_event *event) {
  if (!is_tracked(trackedsocket_byfd(fd))) return;
  if (op == EPOLL_CTL_DEL || !event) {
    watch_remove(fd, epfd);
    return;
  }
  epoll_watch &w = Watch[fd];
  for (int i = 0; i < w.count; ++i) {
    if (w.regs[i].epfd != epfd) continue;
    w.regs[i].events = event->events;
    w.regs[i].data = event->data;
    return;
  }
  // Beyond kMaxEpollSets instances the kernel alone answers for this one.
  if (w.count == kMaxEpollSets) return;
  w.regs[w.count++] = {epfd, event->events, event->data};
  watched_set(fd, true);
}

void epoll_forget(int fd) {
  if (WatchedCount == 0 || fd < 0 || fd >= RATEWALL_TABLE_SIZE) return;
  Watch[fd].count = 0;
  watched_set(fd, false);
  // fd may have been an epoll instance: its registrations go with it.
  for (int w = 0; w < kTableWords && WatchedCount > 0; ++w)
    for (unsigned long bits = Watched[w]; bits != 0; bits &= bits - 1)
      watch_remove(w * kBitsPerWord + __builtin_ctzl(bits), fd);
}

int ppoll_impl(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
               const sigset_t *mask) {
  return wait_on_queues(
      timespec_micros(timeout), [&](bool *held) { return scan_pollfds(fds, nfds, held); },
      [&](long micros, bool exact) {
        struct timespec t = exact && timeout ? *timeout : micros_timespec(micros);
        hide_held_entries(fds, nfds, true);
        int result =
            sys_ppoll(fds, nfds, (exact ? timeout == nullptr : micros < 0) ? nullptr : &t, mask);
        hide_held_entries(fds, nfds, false);
        return result > 0 ? count_returned(fds, nfds) : result;
      });
}

int pselect_impl(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                 const struct timespec *timeout, const sigset_t *mask) {
  // Copies of the sets are kept on the stack; wider sets go to the kernel as given.
  if (nfds < 0 || nfds > RATEWALL_TABLE_SIZE) {
    struct timespec t = timeout ? *timeout : timespec();
    return sys_pselect(nfds, readfds, writefds, exceptfds, timeout ? &t : nullptr, mask);
  }
  unsigned long saved[3][kTableWords];
  fd_set *sets[3] = {readfds, writefds, exceptfds};
  const int words = (nfds + kBitsPerWord - 1) / kBitsPerWord;
  for (int i = 0; i < 3; ++i) set_copy(saved[i], sets[i] ? set_words(sets[i]) : nullptr, words);
  bool first = true;
  return wait_on_queues(
      timespec_micros(timeout),
      [&](bool *held) {
        // A kernel wait overwrote the sets: look at the caller's again.
        if (!first)
          for (int i = 0; i < 3; ++i) set_copy(sets[i] ? set_words(sets[i]) : nullptr, saved[i], words);
        first = false;
        unsigned long ready[kTableWords];
        int count = select_scan(nfds, readfds, ready, held);
        return count != 0 ? select_report(nfds, readfds, writefds, exceptfds, ready, count) : 0;
      },
      [&](long micros, bool exact) {
        if (!exact)
          for (int i = 0; i < 3; ++i) set_copy(sets[i] ? set_words(sets[i]) : nullptr, saved[i], words);
        struct timespec t = exact && timeout ? *timeout : micros_timespec(micros);
        hide_held_bits(nfds, readfds);
        return sys_pselect(nfds, readfds, writefds, exceptfds,
                           (exact ? timeout == nullptr : micros < 0) ? nullptr : &t, mask);
      });
}

int epoll_impl(int kind, int epfd, struct epoll_event *events, int maxevents,
               const struct timespec *timeout, const sigset_t *mask) {
  auto kernel = [&](long micros, bool exact) {
    EpollHidden hidden(epfd);
    if (exact && kind == 2) return sys_epoll_pwait2(epfd, events, maxevents, timeout, mask);
    if (exact && kind == 0) return sys_epoll_wait(epfd, events, maxevents, micros_to_millis(micros));
    return sys_epoll_pwait(epfd, events, maxevents, micros_to_millis(micros), mask);
  };
  // Nothing tracked is registered anywhere: the kernel answers alone.
  if (WatchedCount == 0 || maxevents <= 0) return kernel(timespec_micros(timeout), true);
  return wait_on_queues(
      timespec_micros(timeout),
      [&](bool *held) { return scan_epoll(epfd, events, maxevents, held); }, kernel);
}

int poll_impl(struct pollfd *fds, nfds_t nfds, int timeout) {
  karvel_log("    >> intercepted poll(%p, %d, %d)\n", static_cast<void *>(fds),
             static_cast<int>(nfds), timeout);
  bool held = false;
  int count = do_poll(fds, nfds, timeout, &held);
  if (count != 0) return count;
  if (Pace == kPaceStream) return poll_stream_wait(fds, nfds, timeout, held);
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

int select_impl(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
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
