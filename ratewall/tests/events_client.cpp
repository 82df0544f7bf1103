// Test client for the waits and read paths event loops use: ppoll, pselect
// and the epoll family on tracked sockets with bytes queued, the kernel's
// blocking mode however it was set, every read path in stream order,
// descriptor numbers reused behind the library's back, a trace with the
// error stream closed, and datagrams. argv[1] names the scenario; results go
// to stdout as key=value. Every scenario arms an alarm, so a wait that hangs
// ends the client with a signal instead of holding the driver.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/uio.h>

#include <thread>
#include <vector>

#include "client_util.h"

using namespace client;

namespace {

constexpr unsigned kAlarmSeconds = 6;
constexpr uint64_t kDataTag = 0xabcd0000;  // epoll data the client registers: tag + fd

int epoll_for(int fd, uint32_t events) {
  int ep = epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = kDataTag + static_cast<uint64_t>(fd);
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  return ep;
}

// Waits once on p.client with the named call; timeout_ms negative: no limit.
// Prints the result, whether the client's descriptor came back readable (with
// the data it was registered with, for epoll) and the milliseconds taken.
void wait_once(const std::string &kind, const Pair &p, int ep, long timeout_ms) {
  timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
  timespec *tsp = timeout_ms < 0 ? nullptr : &ts;
  sigset_t mask;
  sigemptyset(&mask);
  int result = -2, readable = 0;
  double start = now_seconds();
  if (kind == "ppoll") {
    pollfd entry = {p.client, POLLIN, 0};
    result = ppoll(&entry, 1, tsp, &mask);
    readable = (entry.revents & POLLIN) ? 1 : 0;
  } else if (kind == "pselect") {
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(p.client, &rset);
    result = pselect(p.client + 1, &rset, nullptr, nullptr, tsp, &mask);
    readable = FD_ISSET(p.client, &rset) ? 1 : 0;
  } else {
    epoll_event got[4] = {};
    int t = static_cast<int>(timeout_ms);
    if (kind == "epoll_wait" || kind == "epoll_et")
      result = epoll_wait(ep, got, 4, t);
    else if (kind == "epoll_pwait")
      result = epoll_pwait(ep, got, 4, t, &mask);
    else if (kind == "epoll_pwait2")
      result = epoll_pwait2(ep, got, 4, tsp, &mask);
    else
      die("unknown wait");
    for (int i = 0; i < result; ++i)
      if ((got[i].events & EPOLLIN) &&
          got[i].data.u64 == kDataTag + static_cast<uint64_t>(p.client))
        readable = 1;
  }
  out("result=%d readable=%d ms=%.0f", result, readable, ms_since(start));
}

bool is_epoll(const std::string &kind) { return kind.rfind("epoll", 0) == 0; }

// The events a scenario registers for: EPOLLIN, edge-triggered for epoll_et.
uint32_t events_for(const std::string &kind) {
  uint32_t events = EPOLLIN;
  if (kind == "epoll_et") events |= EPOLLET;
  return events;
}

// Bytes queued with budget left, then one wait (registered before they came).
int scenario_queued(const std::string &kind, long timeout_ms) {
  Pair p = loopback_pair();
  int ep = is_epoll(kind) ? epoll_for(p.client, events_for(kind)) : -1;
  queue_by_peek(p, "queued");
  wait_once(kind, p, ep, timeout_ms);
  char buf[64];
  out("then_read=%zd", read(p.client, buf, sizeof buf));
  return 0;
}

// Bytes queued in a spent window, then a wait without limit.
int scenario_spent(const std::string &kind) {
  Pair p = loopback_pair();
  int ep = is_epoll(kind) ? epoll_for(p.client, events_for(kind)) : -1;
  queue_spent(p);
  wait_once(kind, p, ep, -1);
  char buf[64];
  out("then_read=%zd", read(p.client, buf, sizeof buf));
  return 0;
}

void on_signal(int) {}

// Bytes wait in a spent window and SIGUSR1 is blocked everywhere except in
// the wait's own mask; a signal 200 ms into the wait must end it with EINTR.
int scenario_mask(const std::string &kind) {
  Pair p = loopback_pair();
  int ep = is_epoll(kind) ? epoll_for(p.client, EPOLLIN) : -1;
  signal(SIGUSR1, on_signal);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  queue_spent(p);
  std::thread sender([] {
    sleep_ms(200);
    kill(getpid(), SIGUSR1);
  });
  sigset_t open_mask;
  sigemptyset(&open_mask);
  double start = now_seconds();
  int result = -2;
  if (kind == "ppoll") {
    pollfd entry = {p.client, POLLIN, 0};
    result = ppoll(&entry, 1, nullptr, &open_mask);
  } else if (kind == "pselect") {
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(p.client, &rset);
    result = pselect(p.client + 1, &rset, nullptr, nullptr, nullptr, &open_mask);
  } else if (kind == "epoll_pwait") {
    epoll_event got;
    result = epoll_pwait(ep, &got, 1, -1, &open_mask);
  } else if (kind == "epoll_pwait2") {
    epoll_event got;
    result = epoll_pwait2(ep, &got, 1, nullptr, &open_mask);
  }
  int err = errno;
  sender.join();
  out("result=%d errno=%d ms=%.0f", result, result < 0 ? err : 0, ms_since(start));
  return 0;
}

// Nothing queued: the wait is the kernel's, time limit included.
int scenario_nothing(const std::string &kind, long timeout_ms) {
  Pair p = loopback_pair();
  int ep = is_epoll(kind) ? epoll_for(p.client, EPOLLIN) : -1;
  wait_once(kind, p, ep, timeout_ms);
  return 0;
}

// An edge-triggered reader as event loops write it: wait, then read until
// EAGAIN, until `total` bytes arrived; the peer sends them all at once.
int scenario_edge_reader(size_t total) {
  Pair p = loopback_pair();
  int fl = fcntl(p.client, F_GETFL);
  fcntl(p.client, F_SETFL, fl | O_NONBLOCK);
  int ep = epoll_for(p.client, EPOLLIN | EPOLLET);
  const std::string data = pattern(total, 7);
  raw_write_all(p.peer, data.data(), data.size());
  std::string got;
  char buf[4096];
  int waits = 0;
  while (got.size() < total && waits < 200) {
    epoll_event ev;
    if (epoll_wait(ep, &ev, 1, 3000) != 1) break;
    ++waits;
    for (;;) {
      ssize_t n = read(p.client, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n <= 0) break;
    }
  }
  out("received=%zu intact=%d", got.size(), got == data ? 1 : 0);
  return 0;
}

// What epoll_ctl registered decides what queued bytes report: a
// registration made after the bytes were queued, one that was deleted, one
// changed to writability only, a one-shot one, two instances, and an
// instance closed and replaced by a new one on the same number.
int scenario_epoll_registrations() {
  Pair p = loopback_pair();
  queue_by_peek(p, "queued");
  const uint64_t tag = kDataTag + static_cast<uint64_t>(p.client);
  epoll_event got[4];
  auto reported = [&](int ep) {
    int n = epoll_wait(ep, got, 4, 0);
    int in = 0;
    for (int i = 0; i < n; ++i)
      if ((got[i].events & EPOLLIN) && got[i].data.u64 == tag) in = 1;
    return n < 0 ? -1 : in;
  };
  int late = epoll_for(p.client, EPOLLIN);
  int second = epoll_for(p.client, EPOLLIN);
  out("after_queueing=%d second_instance=%d", reported(late), reported(second));
  epoll_ctl(second, EPOLL_CTL_DEL, p.client, nullptr);
  out("deleted=%d", reported(second));
  epoll_event ev = {};
  ev.events = EPOLLOUT;
  ev.data.u64 = tag;
  epoll_ctl(late, EPOLL_CTL_MOD, p.client, &ev);
  int n = epoll_wait(late, got, 4, 0);
  out("writable_only=%d writable_events=%u", reported(late), n == 1 ? got[0].events : 0u);
  ev.events = EPOLLIN | EPOLLONESHOT;
  epoll_ctl(late, EPOLL_CTL_MOD, p.client, &ev);
  int first_shot = reported(late);
  out("one_shot=%d,%d", first_shot, reported(late));
  close(late);
  int fresh = epoll_create1(0);  // the lowest free number: late's
  out("reused_number=%d fresh_instance=%d", fresh == late ? 1 : 0, reported(fresh));
  char buf[64];
  out("then_read=%zd", read(p.client, buf, sizeof buf));
  return 0;
}

// The blocking mode as the kernel has it. how: fionbio or sock_nonblock make
// the socket non-blocking without fcntl; fcntl_on_ioctl_off sets O_NONBLOCK
// with fcntl and clears it with ioctl, leaving a blocking socket.
int scenario_mode(const std::string &how) {
  Pair p;
  if (how == "sock_nonblock") {
    // A client socket made with the flag in its type, connected by hand.
    p.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(p.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(p.listener, 1) != 0 ||
        getsockname(p.listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      die("listener");
    p.client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(p.client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);  // EINPROGRESS
    p.peer = accept(p.listener, nullptr, nullptr);
    pollfd w = {p.client, POLLOUT, 0};
    syscall(SYS_poll, &w, 1, 2000);
  } else {
    p = loopback_pair();
    int on = 1, off = 0;
    if (how == "fionbio") {
      if (ioctl(p.client, FIONBIO, &on) != 0) die("ioctl");
    } else if (how == "fcntl_on_ioctl_off") {
      if (fcntl(p.client, F_SETFL, O_NONBLOCK) != 0 || ioctl(p.client, FIONBIO, &off) != 0)
        die("mode");
    } else {
      die("unknown mode");
    }
  }
  queue_spent(p);
  char buf[64];
  errno = 0;
  double start = now_seconds();
  ssize_t n = read(p.client, buf, sizeof buf);
  out("second_read=%zd errno=%d ms=%.0f", n, n < 0 ? errno : 0, ms_since(start));
  return 0;
}

// Stream order across read paths: 1000 bytes sent and queued by a peek,
// read() takes 100 and leaves 900 queued, 1000 more sent; then the named path must continue at
// offset 100, and the whole stream must arrive in order.
int scenario_order(const std::string &path) {
  Pair p = loopback_pair();
  const std::string data = pattern(2000, 8);
  raw_write_all(p.peer, data.data(), 1000);
  sleep_ms(50);
  char buf[4096];
  if (recv(p.client, buf, sizeof buf, MSG_PEEK) != 1000) die("peek");
  if (read(p.client, buf, 100) != 100) die("first read");
  raw_write_all(p.peer, data.data() + 1000, 1000);
  sleep_ms(50);
  ssize_t n = -1;
  if (path == "recvfrom") {
    sockaddr_in from;
    socklen_t len = sizeof from;
    n = recvfrom(p.client, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
  } else if (path == "recvfrom_null") {
    n = recvfrom(p.client, buf, sizeof buf, 0, nullptr, nullptr);
  } else if (path == "recvmsg") {
    iovec iov[2] = {{buf, 50}, {buf + 50, sizeof buf - 50}};
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    n = recvmsg(p.client, &msg, 0);
  } else if (path == "readv") {
    iovec iov[3] = {{buf, 10}, {buf + 10, 300}, {buf + 310, sizeof buf - 310}};
    n = readv(p.client, iov, 3);
  } else {
    die("unknown path");
  }
  std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
  int offset = -1;
  if (n > 0) {
    for (size_t at = 0; at + got.size() <= data.size(); ++at)
      if (data.compare(at, got.size(), got) == 0) {
        offset = static_cast<int>(at);
        break;
      }
  }
  out("n=%zd offset=%d", n, offset);
  std::string all = data.substr(0, 100) + got;
  for (int i = 0; i < 50 && all.size() < data.size(); ++i) {
    ssize_t k = read(p.client, buf, sizeof buf);
    if (k <= 0) break;
    all.append(buf, static_cast<size_t>(k));
  }
  out("stream_intact=%d", all == data ? 1 : 0);
  return 0;
}

// A file that holds `text`, opened on the lowest free descriptor.
int open_file_with(const char *text) {
  char path[] = "/tmp/ratewall-events-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  raw_write_all(fd, text, strlen(text));
  unlink(path);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A tracked socket with bytes queued loses its descriptor number without the
// library's close; whatever gets the number next must read its own bytes.
int scenario_stale(const std::string &how) {
  Pair p = loopback_pair();
  queue_by_peek(p, "SOCKET-BYTES");
  const int number = p.client;
  int fd = -1;
  if (how == "fclose_fdopen") {
    FILE *f = fdopen(number, "r");
    if (!f) die("fdopen");
    fclose(f);
    fd = open_file_with("FILE-BYTES");
  } else if (how == "close_range") {
    if (close_range(static_cast<unsigned>(number), static_cast<unsigned>(number), 0) != 0)
      die("close_range");
    fd = open_file_with("FILE-BYTES");
  } else if (how == "dup2" || how == "dup3") {
    int file = open_file_with("FILE-BYTES");
    fd = how == "dup2" ? dup2(file, number) : dup3(file, number, O_CLOEXEC);
    close(file);
  } else {
    die("unknown way");
  }
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  out("same_number=%d read=%zd", fd == number ? 1 : 0, n);
  out("got=%s", n > 0 ? buf : "-");
  return 0;
}

// The error stream is closed when the program starts (the driver does it):
// a file opened now gets descriptor 2, and only the program's bytes may
// reach it.
int scenario_stderr_closed() {
  char path[] = "/tmp/ratewall-stderr-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  static const char data[] = "program-data";
  if (write(fd, data, strlen(data)) != static_cast<ssize_t>(strlen(data))) die("write");
  int s = socket(AF_INET, SOCK_STREAM, 0);
  close(s);
  char buf[4096] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  unlink(path);
  out("fd=%d size=%zd", fd, n);
  out("intact=%d", n == static_cast<ssize_t>(strlen(data)) && strcmp(buf, data) == 0 ? 1 : 0);
  return 0;
}

// A tracked UDP socket bound to a free loopback port; *addr gets its address.
int tracked_udp(int type_flags, sockaddr_in *addr) {
  int s = socket(AF_INET, SOCK_DGRAM | type_flags, 0);
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(s, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(addr), &len) != 0)
    die("bind");
  return s;
}

// A tracked UDP socket and a peer that the library does not see. The peer
// sends datagrams of the given sizes at once; the client reads each with
// the named path (read, recv or recvfrom) and reports sizes, times and
// whether each came whole, from the peer's address.
int scenario_datagrams(const std::string &path, const std::vector<size_t> &sizes,
                       bool nonblocking) {
  sockaddr_in addr = {};
  int s = tracked_udp(nonblocking ? SOCK_NONBLOCK : 0, &addr);
  int peer = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0));
  sockaddr_in peer_addr = {};
  peer_addr.sin_family = AF_INET;
  peer_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t peer_len = sizeof peer_addr;
  if (syscall(SYS_bind, peer, &peer_addr, sizeof peer_addr) != 0 ||
      syscall(SYS_getsockname, peer, &peer_addr, &peer_len) != 0)
    die("peer bind");
  std::vector<std::string> sent;
  start_of_next_second();
  for (size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(pattern(sizes[i], 20 + static_cast<unsigned>(i)));
    if (syscall(SYS_sendto, peer, sent[i].data(), sizes[i], 0, &addr, sizeof addr) !=
        static_cast<long>(sizes[i]))
      die("peer sendto");
  }
  std::vector<char> buf(65536);
  double begin = now_seconds();
  int eagain = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ssize_t n = -1;
    for (int tries = 0; tries < 200; ++tries) {
      sockaddr_in from = {};
      socklen_t from_len = sizeof from;
      if (path == "read")
        n = read(s, buf.data(), buf.size());
      else if (path == "recv")
        n = recv(s, buf.data(), buf.size(), 0);
      else
        n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (path == "recvfrom" && n > 0 && from.sin_port != peer_addr.sin_port) die("wrong source");
      if (n >= 0 || errno != EAGAIN) break;
      ++eagain;
    }
    out("d%zu=%zd whole%zu=%d at%zu=%.0f", i, n, i,
        n == static_cast<ssize_t>(sizes[i]) && std::string(buf.data(), sizes[i]) == sent[i] ? 1 : 0,
        i, ms_since(begin));
  }
  out("eagain=%d", eagain);
  // Nothing else arrives: no piece of a datagram is left behind.
  errno = 0;
  ssize_t extra = syscall(SYS_recvfrom, s, buf.data(), buf.size(), MSG_DONTWAIT, nullptr, nullptr);
  out("extra=%zd", extra);
  return 0;
}

// A datagram shorter reads truncate, as the kernel truncates; a peek first
// leaves it whole for the read that follows.
int scenario_datagram_short() {
  sockaddr_in addr = {};
  int s = tracked_udp(0, &addr);
  int peer = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0));
  const std::string a = pattern(300, 30), b = pattern(300, 31);
  syscall(SYS_sendto, peer, a.data(), a.size(), 0, &addr, sizeof addr);
  syscall(SYS_sendto, peer, b.data(), b.size(), 0, &addr, sizeof addr);
  char buf[1024];
  ssize_t peek = recv(s, buf, 10, MSG_PEEK);
  ssize_t first = read(s, buf, sizeof buf);
  bool first_whole = first == 300 && std::string(buf, 300) == a;
  ssize_t second = read(s, buf, 100);  // truncated: the rest of b is gone
  bool second_prefix = second == 100 && std::string(buf, 100) == b.substr(0, 100);
  errno = 0;
  ssize_t extra = recv(s, buf, sizeof buf, MSG_DONTWAIT);
  out("peek=%zd first=%zd first_whole=%d second=%zd second_prefix=%d extra=%zd", peek, first,
      first_whole ? 1 : 0, second, second_prefix ? 1 : 0, extra);
  return 0;
}

std::vector<size_t> sizes_from(int argc, char **argv, int from) {
  std::vector<size_t> sizes;
  for (int i = from; i < argc; ++i) sizes.push_back(strtoul(argv[i], nullptr, 10));
  return sizes;
}

// The read path's corners, one case each (argv[2] names it); results as
// key=value.
int scenario_corner(const std::string &which) {
  if (which == "accepted-reuse") {
    // A tracked socket with bytes queued is closed behind the library's
    // back; a connection accepted next gets its number and must read only
    // its own bytes.
    Pair p = loopback_pair();
    queue_by_peek(p, "OLD-BYTES");
    const int number = p.client;
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(p.listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) die("getsockname");
    int other = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
    syscall(SYS_close, number);
    if (connect(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
    int accepted = accept(p.listener, nullptr, nullptr);
    raw_write_all(other, "NEW-BYTES", 9);
    sleep_ms(50);
    char buf[64] = {};
    ssize_t n = read(accepted, buf, sizeof buf - 1);
    out("same_number=%d read=%zd", accepted == number ? 1 : 0, n);
    out("got=%s", n > 0 ? buf : "-");
    return 0;
  }
  if (which == "per-window") {
    // 1000 bytes queued with the budget of 256 untouched: reads of 100 get
    // 100, 100 and 56 in one window, and the fourth waits for the next one.
    Pair p = loopback_pair();
    const std::string data = pattern(1000, 40);
    raw_write_all(p.peer, data.data(), data.size());
    sleep_ms(50);
    char buf[1000];
    // The peek takes the bytes from the kernel and counts in no window.
    if (recv(p.client, buf, sizeof buf, MSG_PEEK) <= 0) die("peek");
    start_of_next_second();
    ssize_t r[4];
    double took[4];
    for (int i = 0; i < 4; ++i) {
      double begin = now_seconds();
      r[i] = read(p.client, buf, 100);
      took[i] = ms_since(begin);
    }
    out("r1=%zd r2=%zd r3=%zd r4=%zd", r[0], r[1], r[2], r[3]);
    out("first_three_ms=%.1f fourth_ms=%.1f", took[0] + took[1] + took[2], took[3]);
    return 0;
  }
  if (which == "dup2-self") {
    Pair p = loopback_pair();
    queue_by_peek(p, "KEPT");
    int result = dup2(p.client, p.client);
    char buf[64] = {};
    ssize_t n = recv(p.client, buf, sizeof buf - 1, MSG_DONTWAIT);
    out("dup2=%d tracked=%d read=%zd", result == p.client ? 1 : 0,
        record(p.client)->domain != 0 ? 1 : 0, n);
    out("got=%s", n > 0 ? buf : "-");
    return 0;
  }
  if (which == "write-fails-late") {
    // 12000 bytes at 4000 a second; the peer takes the first window's
    // bytes and goes away, so a later window's write fails.
    signal(SIGPIPE, SIG_IGN);
    Pair p = loopback_pair();
    const std::string data = pattern(12000, 41);
    std::thread peer([&] {
      raw_read_exact(p.peer, 4000);
      close(p.peer);
    });
    start_of_next_second();
    errno = 0;
    ssize_t n = write(p.client, data.data(), data.size());
    peer.join();
    out("write=%zd", n);
    return 0;
  }
  if (which == "select-nfds") {
    // The client (descriptor n) holds grantable bytes, but select(n, ...)
    // looks at descriptors below n only.
    Pair p = loopback_pair();
    queue_by_peek(p, "FOUR");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(p.client, &readable);
    timeval none = {0, 0};
    int result = select(p.client, &readable, nullptr, nullptr, &none);
    out("result=%d reported=%d", result, FD_ISSET(p.client, &readable) ? 1 : 0);
    return 0;
  }
  if (which == "close-range-last") {
    Pair p = loopback_pair();
    queue_by_peek(p, "GONE");
    int result = close_range(static_cast<unsigned>(p.listener), static_cast<unsigned>(p.client), 0);
    out("close_range=%d tracked=%d queued=%d", result, record(p.client)->domain != 0 ? 1 : 0,
        record(p.client)->read_queue != nullptr ? 1 : 0);
    return 0;
  }
  if (which == "reset") {
    // The peer resets the connection: recv fails, and its trace line says so.
    Pair p = loopback_pair();
    linger hard = {1, 0};
    setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(p.peer);
    sleep_ms(50);
    char buf[64];
    section("reset");
    ssize_t n = recv(p.client, buf, sizeof buf, 0);
    int error = errno;
    section("end");
    out("recv=%zd errno=%d", n, error);
    return 0;
  }
  die("unknown corner");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("usage: events_client <scenario> [args]");
  alarm(kAlarmSeconds);
  std::string name = argv[1];
  std::string a2 = argc > 2 ? argv[2] : "";
  long a3 = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
  if (name == "queued") return scenario_queued(a2, a3);
  if (name == "spent") return scenario_spent(a2);
  if (name == "nothing") return scenario_nothing(a2, a3);
  if (name == "mask") return scenario_mask(a2);
  if (name == "edge-reader") return scenario_edge_reader(strtoul(argv[2], nullptr, 10));
  if (name == "mode") return scenario_mode(a2);
  if (name == "epoll-registrations") return scenario_epoll_registrations();
  if (name == "order") return scenario_order(a2);
  if (name == "stale") return scenario_stale(a2);
  if (name == "corner") return scenario_corner(a2);
  if (name == "stderr-closed") return scenario_stderr_closed();
  if (name == "datagrams") return scenario_datagrams(a2, sizes_from(argc, argv, 3), false);
  if (name == "datagrams-nonblocking")
    return scenario_datagrams(a2, sizes_from(argc, argv, 3), true);
  if (name == "datagram-short") return scenario_datagram_short();
  die("unknown scenario");
}
