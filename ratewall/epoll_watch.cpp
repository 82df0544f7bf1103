// The epoll registrations of tracked descriptors in libratewall: what
// epoll_ctl registered for them (events and data, in up to kMaxEpollSets
// instances each), so that epoll waits can report queued bytes with the
// caller's data, and can take EPOLLIN (and EPOLLRDNORM, the same
// readability) out of the kernel's view of a socket whose queue its budget
// holds.
#include "internal.h"

namespace {

constexpr int kMaxEpollSets = 4;  // epoll instances one tracked descriptor can be seen in
// Readability, however a registration asks for it.
constexpr uint32_t kEpollReadable = EPOLLIN | EPOLLRDNORM;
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

}  // namespace

// Reports the tracked descriptors registered in epfd for readability whose
// queues could grant a byte now, with the data they were registered with
// and the readable events they asked for.
int scan_epoll(int epfd, struct epoll_event *events, int maxevents, bool *held) {
  *held = false;
  int count = 0;
  for (int w = 0; w < kTableWords && count < maxevents; ++w) {
    for (unsigned long bits = Watched[w]; bits != 0 && count < maxevents; bits &= bits - 1) {
      const int fd = w * kBitsPerWord + __builtin_ctzl(bits);
      epoll_watch &watch = Watch[fd];
      for (int i = 0; i < watch.count; ++i) {
        epoll_registration &reg = watch.regs[i];
        if (reg.epfd != epfd || !(reg.events & kEpollReadable)) continue;
        const epoll_data_t data = reg.data;
        const bool one_shot = (reg.events & kEpollOneShot) != 0;
        if (can_grant_now(fd, held, true)) {
          events[count].events = reg.events & kEpollReadable;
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

void epoll_hide_held(int epfd, bool hide) {
  if (Pace != kPaceStream) return;
  for (int w = 0; w < kTableWords; ++w) {
    for (unsigned long bits = Watched[w]; bits != 0; bits &= bits - 1) {
      const int fd = w * kBitsPerWord + __builtin_ctzl(bits);
      if (!queue_holds(fd)) continue;
      epoll_watch &watch = Watch[fd];
      for (int i = 0; i < watch.count; ++i) {
        epoll_registration &reg = watch.regs[i];
        if (reg.epfd != epfd || !(reg.events & kEpollReadable)) continue;
        struct epoll_event event;
        event.events = hide ? reg.events & ~kEpollReadable : reg.events;
        event.data = reg.data;
        sys_epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &event);
      }
    }
  }
}

bool epoll_watching() { return WatchedCount > 0; }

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
