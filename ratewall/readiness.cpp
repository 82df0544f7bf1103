// Readiness in libratewall, poll and select: they answer for bytes that wait
// in the read queues of tracked sockets, which the kernel cannot see. A
// descriptor counts as readable when its queue can grant now (can_grant_now);
// a wait never blocks past the moment bytes already queued become grantable.
// In the buffer pace poll sleeps before long waits. The waits of event loops
// are in waits.cpp, the epoll registrations in epoll_watch.cpp.
#include "internal.h"

#include <string.h>

// Tells whether fd's read queue could grant now: a byte in the buffer pace,
// a useful read in the stream pace (the quantum, or all that is queued).
// Sets *held when bytes wait on the budget instead. Under the stream pace,
// bytes the kernel holds while the budget is short are taken into the queue
// first, so that they wait on the budget too. The peek of an empty queue is
// traced as the design's poll traces it; the waits of event loops
// (quiet_when_empty) trace nothing for it.
bool can_grant_now(int fd, bool *held, bool quiet_when_empty) {
  trackedsocket *record = trackedsocket_byfd(fd);
  if (!is_tracked(record)) return false;
  stream_take_in(record, fd);
  if (quiet_when_empty && !record->read_queue) return false;
  // Queued bytes of a socket that went away unseen make nothing readable.
  if (record->read_queue && !(record = trackedsocket_current(fd))) return false;
  const size_t peek = Pace == kPaceStream ? static_cast<size_t>(pace_quantum(MaxBytesPerSec)) : 1;
  const unsigned char *out = nullptr;
  ratelim_outcome outcome;
  size_t grant =
      ratelim_get(record, &record->read_queue, &out, peek > 0 ? peek : 1, kFlagPeek, &outcome);
  if (holds_spent_window(record, grant)) *held = true;
  return grant != 0;
}

// Under the stream pace, what a tracked socket's read queue holds is the
// budget's to report: a kernel wait runs without looking at the socket's
// readability (the kernel holds more behind the queue), and the wait's
// length is bounded by when the budget allows the queue's next grant.
bool queue_holds(int fd) {
  if (Pace != kPaceStream) return false;
  const trackedsocket *record = trackedsocket_byfd(fd);
  return is_tracked(record) && record->read_queue != nullptr;
}

// Takes POLLIN, and POLLRDNORM with it (the same readability: curl asks
// for both), out of the entries whose tracked queues hold bytes, around a
// kernel wait of the stream pace; show_held_entries puts back what was
// taken.
void hide_held_entries(struct pollfd *fds, nfds_t nfds, hidden_entries *hidden) {
  for (int w = 0; w < kTableWords; ++w) hidden->bits[w] = hidden->rdnorm[w] = 0;
  if (Pace != kPaceStream) return;
  const nfds_t limit = nfds < RATEWALL_TABLE_SIZE ? nfds : RATEWALL_TABLE_SIZE;
  for (nfds_t i = 0; i < limit; ++i) {
    if (fds[i].fd < 0 || !(fds[i].events & kPollIn) || !queue_holds(fds[i].fd)) continue;
    const unsigned long bit = 1UL << (i % kBitsPerWord);
    if (fds[i].events & kPollRdNorm) hidden->rdnorm[i / kBitsPerWord] |= bit;
    fds[i].events = static_cast<short>(fds[i].events & ~(kPollIn | kPollRdNorm));
    hidden->bits[i / kBitsPerWord] |= bit;
  }
}

void show_held_entries(struct pollfd *fds, nfds_t nfds, const hidden_entries *hidden) {
  const nfds_t limit = nfds < RATEWALL_TABLE_SIZE ? nfds : RATEWALL_TABLE_SIZE;
  for (nfds_t i = 0; i < limit; ++i) {
    const unsigned long bit = 1UL << (i % kBitsPerWord);
    if (!(hidden->bits[i / kBitsPerWord] & bit)) continue;
    const short taken = (hidden->rdnorm[i / kBitsPerWord] & bit) ? kPollIn | kPollRdNorm : kPollIn;
    fds[i].events = static_cast<short>(fds[i].events | taken);
    fds[i].revents = static_cast<short>(fds[i].revents & ~taken);
  }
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
    if (can_grant_now(fd, held, false)) {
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

// Copies the first words of a set (none for a null set) to keep or restore it
// around kernel waits, which overwrite the sets.
void set_copy(unsigned long *to, const unsigned long *from, int words) {
  if (to && from) memcpy(to, from, words * sizeof(unsigned long));
}

namespace {

// Returns the number of entries readable from queued bytes, after the
// one-second sleep of long waits. Every entry's returned events describe this
// scan alone. *held tells whether a polled queue waits on a spent window.
int poll_scan(struct pollfd *fds, nfds_t nfds, int timeout, bool *held) {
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
    if (can_grant_now(fds[i].fd, held, false)) {
      fds[i].revents = kPollIn;
      ++count;
    }
  }
  karvel_log("      >> %s(%p, %u, %d) = %d\n", "do_poll", static_cast<void *>(fds),
             static_cast<unsigned>(nfds), timeout, count);
  return count;
}

// Milliseconds until held bytes become grantable (micros_to_grantable), rounded up.
int millis_to_grantable() { return micros_to_millis(micros_to_grantable()); }

// Select while a tracked queue in readfds holds bytes in a spent window: the
// kernel waits until the second changes at most, then the queues are looked
// at again. timeout, when given, still bounds the whole call.
int select_waiting_on_windows(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                              struct timeval *timeout, unsigned long *ready) {
  unsigned long saved[3][kTableWords];
  fd_set *sets[3] = {readfds, writefds, exceptfds};
  const int words = (nfds + kBitsPerWord - 1) / kBitsPerWord;
  for (int s = 0; s < 3; ++s) set_copy(saved[s], sets[s] ? set_words(sets[s]) : nullptr, words);
  const long begin = clock_micros();
  const long limit = timeout ? timeval_micros(*timeout) : -1;
  bool held = true;
  while (held) {
    long wait = micros_to_grantable();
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
    for (int s = 0; s < 3; ++s) set_copy(sets[s] ? set_words(sets[s]) : nullptr, saved[s], words);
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
    int wait = held ? millis_to_grantable() : -1;
    if (timeout >= 0) {
      long left = timeout - (clock_micros() - begin) / kMicrosPerMilli;
      if (left < 0) left = 0;
      if (wait < 0 || left <= wait) wait = static_cast<int>(left);
    }
    hidden_entries hidden;
    hide_held_entries(fds, nfds, &hidden);
    int result = sys_poll(fds, nfds, wait);
    show_held_entries(fds, nfds, &hidden);
    karvel_log("      >> poll(%p, %d, %d) = %d\n", static_cast<void *>(fds), static_cast<int>(nfds),
               wait, result);
    if (result > 0) result = count_returned(fds, nfds);
    if (result != 0 || !held) return result;
    if (timeout >= 0 && clock_micros() - begin >= timeout * kMicrosPerMilli) return 0;
    int count = poll_scan(fds, nfds, timeout, &held);
    if (count != 0) return count;
  }
}

}  // namespace

int do_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  karvel_log("    >> intercepted poll(%p, %d, %d)\n", static_cast<void *>(fds),
             static_cast<int>(nfds), timeout);
  bool held = false;
  int count = poll_scan(fds, nfds, timeout, &held);
  if (count != 0) return count;
  if (Pace == kPaceStream) return poll_stream_wait(fds, nfds, timeout, held);
  int kernel_timeout = timeout > kLongPollMillis - 1 ? timeout - kLongPollMillis : timeout;
  // Without a time limit, bytes waiting in a spent window are waited for only
  // until the second changes, when they become grantable.
  while (kernel_timeout < 0 && held) {
    int wait = millis_to_grantable();
    int result = sys_poll(fds, nfds, wait);
    karvel_log("      >> poll(%p, %d, %d) = %d\n", static_cast<void *>(fds), static_cast<int>(nfds),
               wait, result);
    if (result != 0) return result;
    count = poll_scan(fds, nfds, timeout, &held);
    if (count != 0) return count;
  }
  int result = sys_poll(fds, nfds, kernel_timeout);
  karvel_log("      >> poll(%p, %d, %d) = %d\n", static_cast<void *>(fds), static_cast<int>(nfds),
             kernel_timeout, result);
  return result;
}

int do_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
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
