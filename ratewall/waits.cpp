// The waits of event loops in libratewall: ppoll, pselect and the epoll
// family answer for queued bytes as poll does (can_grant_now), without its
// sleep; the kernel waits with the caller's own arguments when no queued byte
// plays a part, and otherwise at most until held bytes become grantable.
#include "internal.h"

#include <string.h>

namespace {

// Hides, for the life of a kernel wait, what the stream pace's queues hold
// from the registrations of epfd (see epoll_hide_held).
class EpollHidden {
 public:
  explicit EpollHidden(int epfd) : epfd_(epfd) { epoll_hide_held(epfd_, true); }
  ~EpollHidden() { epoll_hide_held(epfd_, false); }

 private:
  int epfd_;
};

// Kernel waits end at the change of second they were given, give or take the
// timer's rounding: this much later the queues are sure to see the new second.
constexpr long kWakeSlackMicros = 1000;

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
    long wait = micros_to_grantable() + kWakeSlackMicros;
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
    if (fds[i].fd >= 0 && (fds[i].events & kPollIn) && can_grant_now(fds[i].fd, held, true)) {
      fds[i].revents = kPollIn;
      ++count;
    } else {
      fds[i].revents = 0;
    }
  }
  return count;
}

}  // namespace

int do_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
             const sigset_t *mask) {
  return wait_on_queues(
      timespec_micros(timeout), [&](bool *held) { return scan_pollfds(fds, nfds, held); },
      [&](long micros, bool exact) {
        struct timespec t = exact && timeout ? *timeout : micros_timespec(micros);
        hidden_entries hidden;
        hide_held_entries(fds, nfds, &hidden);
        int result =
            sys_ppoll(fds, nfds, (exact ? timeout == nullptr : micros < 0) ? nullptr : &t, mask);
        show_held_entries(fds, nfds, &hidden);
        return result > 0 ? count_returned(fds, nfds) : result;
      });
}

int do_pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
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
          for (int i = 0; i < 3; ++i)
            set_copy(sets[i] ? set_words(sets[i]) : nullptr, saved[i], words);
        first = false;
        unsigned long ready[kTableWords];
        int count = select_scan(nfds, readfds, ready, held);
        return count != 0 ? select_report(nfds, readfds, writefds, exceptfds, ready, count) : 0;
      },
      [&](long micros, bool exact) {
        if (!exact)
          for (int i = 0; i < 3; ++i)
            set_copy(sets[i] ? set_words(sets[i]) : nullptr, saved[i], words);
        struct timespec t = exact && timeout ? *timeout : micros_timespec(micros);
        hide_held_bits(nfds, readfds);
        return sys_pselect(nfds, readfds, writefds, exceptfds,
                           (exact ? timeout == nullptr : micros < 0) ? nullptr : &t, mask);
      });
}

int do_epoll_wait(EpollCall call, int epfd, struct epoll_event *events, int maxevents,
                  const struct timespec *timeout, const sigset_t *mask) {
  auto kernel = [&](long micros, bool exact) {
    EpollHidden hidden(epfd);
    if (exact && call == kEpollPwait2)
      return sys_epoll_pwait2(epfd, events, maxevents, timeout, mask);
    if (exact && call == kEpollWait)
      return sys_epoll_wait(epfd, events, maxevents, micros_to_millis(micros));
    return sys_epoll_pwait(epfd, events, maxevents, micros_to_millis(micros), mask);
  };
  // Nothing tracked is registered anywhere: the kernel answers alone.
  if (!epoll_watching() || maxevents <= 0) return kernel(timespec_micros(timeout), true);
  return wait_on_queues(
      timespec_micros(timeout),
      [&](bool *held) { return scan_epoll(epfd, events, maxevents, held); }, kernel);
}
