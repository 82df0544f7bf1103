// Test client for the stream pace: reads and writes on tracked loopback
// sockets with the library preloaded (argv[1] names the scenario), timing
// every call, and checks the bytes handed out against the budget over every
// interval of calls. Results go to stdout as key=value.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/uio.h>

#include <string>
#include <thread>
#include <vector>

#include "client_util.h"

using namespace client;

// The library enters the kernel through syscall(): this program's own
// definition comes first, so the kernel calls the library makes on its
// behalf can be counted by number.
namespace {
long g_syscalls[512];
bool g_counting = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) {
  using Real = long (*)(long, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &x : a) x = va_arg(args, long);
  va_end(args);
  if (g_counting && number >= 0 && number < 512)
    __atomic_add_fetch(&g_syscalls[number], 1, __ATOMIC_RELAXED);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

// One call that moved bytes: when it began, when it returned, how many.
struct Call {
  double begin;
  double end;
  size_t bytes;
};

// The largest amount by which the bytes of calls i..j exceed
// budget * (end of j - begin of i) + budget, over all i <= j (negative when
// the bound holds everywhere). Linear: the best i for each j is carried.
double worst_excess(const std::vector<Call> &calls, double budget) {
  double worst = -1e18, best_start = -1e18, before = 0;
  for (const Call &c : calls) {
    // Starting at this call: budget * begin - bytes before it.
    best_start = std::max(best_start, budget * c.begin - before);
    before += static_cast<double>(c.bytes);
    worst = std::max(worst, before - budget * c.end + best_start - budget);
  }
  return worst;
}

void set_nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) die("fcntl");
}

void wait_readable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  if (poll(&entry, 1, 5000) < 0) die("poll");
}

// One read of up to count bytes through the given path: read, recv,
// recvfrom, recvmsg or readv (the last two into two halves of buf).
ssize_t read_by(int path, int fd, char *buf, size_t count) {
  switch (path) {
    case 1:
      return recv(fd, buf, count, 0);
    case 2:
      return recvfrom(fd, buf, count, 0, nullptr, nullptr);
    case 3:
    case 4: {
      iovec parts[2] = {{buf, count / 2}, {buf + count / 2, count - count / 2}};
      if (path == 4) return readv(fd, parts, 2);
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      return recvmsg(fd, &msg, 0);
    }
    default:
      return read(fd, buf, count);
  }
}

// Reads total bytes from a fast sender in reads of count, through read()
// alone or every read path in turn ("mixed"); a non-blocking socket waits in
// poll after EAGAIN.
int scenario_bound(double budget, size_t total, size_t count, bool nonblocking,
                   const std::string &path) {
  Pair p = loopback_pair();
  const std::string data = pattern(total, 21);
  std::thread sender([&] { raw_write_all(p.peer, data.data(), total); });
  if (nonblocking) set_nonblocking(p.client);
  std::vector<char> buf(count);
  std::vector<Call> calls;
  calls.reserve(total + 16);
  std::string got;
  int refusals = 0;
  const double deadline = now_seconds() + 30;
  for (unsigned i = 0; got.size() < total && now_seconds() < deadline; ++i) {
    const int by = path == "mixed" ? static_cast<int>(i % 5) : 0;
    double begin = now_seconds();
    ssize_t n = read_by(by, p.client, buf.data(), count);
    double end = now_seconds();
    if (n > 0) {
      calls.push_back({begin, end, static_cast<size_t>(n)});
      got.append(buf.data(), static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN && nonblocking) {
      ++refusals;
      wait_readable(p.client);
    } else {
      die("read");
    }
  }
  sender.join();
  const double elapsed = calls.empty() ? 0 : calls.back().end - calls.front().begin;
  out("intact=%d received=%zu reads=%zu refusals=%d", got == data ? 1 : 0, got.size(), calls.size(),
      refusals);
  out("elapsed=%.3f excess=%.3f", elapsed, worst_excess(calls, budget));
  return 0;
}

// Writes total bytes in writes of count; the peer reads them all.
int scenario_write(double budget, size_t total, size_t count, bool nonblocking) {
  Pair p = loopback_pair();
  const std::string data = pattern(total, 22);
  std::string got;
  std::thread reader([&] { got = raw_read_exact(p.peer, total); });
  if (nonblocking) set_nonblocking(p.client);
  std::vector<Call> calls;
  size_t sent = 0;
  int refusals = 0;
  const double deadline = now_seconds() + 30;
  while (sent < total && now_seconds() < deadline) {
    size_t len = std::min(count, total - sent);
    double begin = now_seconds();
    ssize_t n = write(p.client, data.data() + sent, len);
    double end = now_seconds();
    if (n > 0) {
      calls.push_back({begin, end, static_cast<size_t>(n)});
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN && nonblocking) {
      ++refusals;
    } else {
      die("write");
    }
  }
  reader.join();
  const double elapsed = calls.empty() ? 0 : calls.back().end - calls.front().begin;
  out("intact=%d sent=%zu writes=%zu refusals=%d first=%zu", got == data ? 1 : 0, sent,
      calls.size(), refusals, calls.empty() ? 0 : calls.front().bytes);
  out("elapsed=%.3f excess=%.3f", elapsed, worst_excess(calls, budget));
  return 0;
}

// One call of the named way out sending up to len bytes of bytes: send,
// sendto, sendmsg, writev (both in two halves), sendfile (from file, at
// *offset) or splice (through pipe_fds, filled first). Returns the count.
ssize_t send_by(const std::string &how, int fd, const char *bytes, size_t len, int file,
                off_t *offset, const int *pipe_fds) {
  if (how == "send") return send(fd, bytes, len, 0);
  if (how == "sendto") return sendto(fd, bytes, len, 0, nullptr, 0);
  if (how == "write") return write(fd, bytes, len);
  if (how == "sendmsg" || how == "writev") {
    iovec parts[2] = {{const_cast<char *>(bytes), len / 2},
                      {const_cast<char *>(bytes) + len / 2, len - len / 2}};
    if (how == "writev") return writev(fd, parts, 2);
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    return sendmsg(fd, &msg, 0);
  }
  if (how == "sendfile") return sendfile(fd, file, offset, len);
  if (how == "splice") {
    // The pipe holds the next bytes; what splice does not take stays there.
    static size_t in_pipe = 0;
    if (in_pipe == 0) {
      size_t n = std::min<size_t>(len, 16384);
      raw_write_all(pipe_fds[1], bytes, n);
      in_pipe = n;
    }
    ssize_t n = splice(pipe_fds[0], nullptr, fd, nullptr, in_pipe, 0);
    if (n > 0) in_pipe -= static_cast<size_t>(n);
    return n;
  }
  die("unknown way out");
}

// Sends total bytes through one way out, in calls of up to 65536 bytes; the
// peer reads them as they come and times every read, which is checked
// against the budget over every interval.
int scenario_send(const std::string &how, double budget, size_t total, bool nonblocking) {
  Pair p = loopback_pair();
  const std::string data = pattern(total, 27);
  std::vector<Call> arrivals;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < total) {
      double begin = now_seconds();
      ssize_t n = raw_read(p.peer, buf, sizeof buf);
      if (n <= 0) break;
      arrivals.push_back({begin, now_seconds(), static_cast<size_t>(n)});
      got.append(buf, static_cast<size_t>(n));
    }
  });
  char path[] = "/tmp/ratewall-send-XXXXXX";
  int file = mkstemp(path);
  if (file < 0) die("mkstemp");
  unlink(path);
  raw_write_all(file, data.data(), total);
  off_t offset = 0;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) die("pipe");
  if (nonblocking) set_nonblocking(p.client);
  size_t sent = 0;
  int calls = 0, refusals = 0;
  const double begin = now_seconds(), deadline = begin + 30;
  while (sent < total && now_seconds() < deadline) {
    ssize_t n = send_by(how, p.client, data.data() + sent, std::min<size_t>(65536, total - sent),
                        file, &offset, pipe_fds);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      ++calls;
    } else if (n < 0 && errno == EAGAIN && nonblocking) {
      ++refusals;
      pollfd entry = {p.client, POLLOUT, 0};
      poll(&entry, 1, 1000);
    } else {
      die("send");
    }
  }
  const double done = now_seconds();
  reader.join();
  const double span = arrivals.size() > 1 ? arrivals.back().end - arrivals.front().begin : 0;
  out("intact=%d sent=%zu calls=%d refusals=%d", got == data ? 1 : 0, sent, calls, refusals);
  out("elapsed=%.3f span=%.3f excess=%.3f", done - begin, span, worst_excess(arrivals, budget));
  return 0;
}

// Datagrams of 1000 bytes sent on a tracked UDP socket at 4096 bytes a
// second: each arrives whole, and they go at the budget.
int scenario_datagram_send(const std::string &how) {
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(peer, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    die("bind");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
  const std::string datagram = pattern(1000, 28);
  const double begin = now_seconds();
  int whole = 0;
  for (int i = 0; i < 12; ++i) {
    ssize_t n = send_by(how, fd, datagram.data(), datagram.size(), -1, nullptr, nullptr);
    char buf[4096];
    ssize_t m = raw_read(peer, buf, sizeof buf);
    if (n == 1000 && m == 1000) ++whole;
  }
  out("whole=%d elapsed=%.3f", whole, now_seconds() - begin);
  return 0;
}

// Reads of 1000 bytes from a fast sender with the budget to spare (blocking
// or not): the kernel calls the library makes per read, by kind.
int scenario_syscalls(bool nonblocking) {
  Pair p = loopback_pair();
  const size_t total = 200 * 1000;
  const std::string data = pattern(total, 29);
  std::thread sender([&] { raw_write_all(p.peer, data.data(), total); });
  if (nonblocking) set_nonblocking(p.client);
  sleep_ms(200);  // the budget fills
  char buf[1000];
  size_t got = 0;
  int reads = 0;
  g_counting = true;
  for (int i = 0; i < 100000 && got < total; ++i) {
    ssize_t n = read(p.client, buf, sizeof buf);
    if (n > 0) {
      got += static_cast<size_t>(n);
      ++reads;
    } else if (!(n < 0 && errno == EAGAIN)) {
      die("read");
    }
  }
  g_counting = false;
  sender.join();
  out("reads=%d got=%zu fstat=%ld fcntl=%ld kernel_reads=%ld", reads, got, g_syscalls[SYS_fstat],
      g_syscalls[SYS_fcntl], g_syscalls[SYS_read] + g_syscalls[SYS_recvfrom]);
  return 0;
}

// A fast download read as curl reads one: non-blocking, poll, then one read
// of 100 KB, until total bytes came. Counts the wakes (polls that reported
// the socket) and the kernel reads the library made meanwhile, and checks
// the bound over every interval of reads.
int scenario_fast_flow(double budget, size_t total) {
  Pair p = loopback_pair();
  const std::string data = pattern(total, 33);
  std::thread sender([&] { raw_write_all(p.peer, data.data(), total); });
  set_nonblocking(p.client);
  std::vector<char> buf(100 * 1000);
  std::vector<Call> calls;
  std::string got;
  int wakes = 0;
  g_counting = true;
  const double deadline = now_seconds() + 30;
  while (got.size() < total && now_seconds() < deadline) {
    pollfd entry = {p.client, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) die("poll");
    ++wakes;
    const double begin = now_seconds();
    const ssize_t n = read(p.client, buf.data(), buf.size());
    if (n > 0) {
      calls.push_back({begin, now_seconds(), static_cast<size_t>(n)});
      got.append(buf.data(), static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EAGAIN)) {
      die("read");
    }
  }
  g_counting = false;
  sender.join();
  out("intact=%d wakes=%d kernel_reads=%ld excess=%.3f", got == data ? 1 : 0, wakes,
      g_syscalls[SYS_read] + g_syscalls[SYS_recvfrom], worst_excess(calls, budget));
  return 0;
}

// threads sockets read at the same time by as many threads, each from its
// own fast sender, in blocking reads of 16 KiB: when each was done.
int scenario_fair(size_t threads, size_t each) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < threads; ++i) pairs.push_back(loopback_pair());
  std::vector<std::string> data;
  for (size_t i = 0; i < threads; ++i) data.push_back(pattern(each, 30 + static_cast<unsigned>(i)));
  std::vector<std::thread> senders, readers;
  for (size_t i = 0; i < threads; ++i)
    senders.emplace_back([&, i] { raw_write_all(pairs[i].peer, data[i].data(), each); });
  std::vector<double> done(threads, 0);
  std::vector<int> intact(threads, 0);
  const double begin = now_seconds();
  for (size_t i = 0; i < threads; ++i) {
    readers.emplace_back([&, i] {
      std::string got;
      std::vector<char> buf(16384);
      const double deadline = begin + 60;
      while (got.size() < each && now_seconds() < deadline) {
        ssize_t n = read(pairs[i].client, buf.data(), buf.size());
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      done[i] = now_seconds() - begin;
      intact[i] = got == data[i] ? 1 : 0;
    });
  }
  for (std::thread &t : readers) t.join();
  for (std::thread &t : senders) t.join();
  double first = done[0], last = done[0];
  int all = 1;
  for (size_t i = 0; i < threads; ++i) {
    first = std::min(first, done[i]);
    last = std::max(last, done[i]);
    all &= intact[i];
  }
  out("intact=%d first_done=%.3f last_done=%.3f", all, first, last);
  return 0;
}

// Two sockets read at the same time by two threads, each from its own fast
// sender; the calls of both are checked together against one budget.
int scenario_shared(double budget, size_t each) {
  Pair a = loopback_pair();
  Pair b = loopback_pair();
  const std::string da = pattern(each, 23), db = pattern(each, 24);
  std::thread sa([&] { raw_write_all(a.peer, da.data(), each); });
  std::thread sb([&] { raw_write_all(b.peer, db.data(), each); });
  std::string ga, gb;
  double end_a = 0, end_b = 0;
  const double begin = now_seconds();
  auto reader = [](int fd, size_t want, std::string *got, double *end) {
    char buf[4096];
    while (got->size() < want) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) die("read");
      got->append(buf, static_cast<size_t>(n));
    }
    *end = now_seconds();
  };
  std::thread ra(reader, a.client, each, &ga, &end_a);
  std::thread rb(reader, b.client, each, &gb, &end_b);
  ra.join();
  rb.join();
  sa.join();
  sb.join();
  const double elapsed = std::max(end_a, end_b) - begin;
  out("intact=%d elapsed=%.3f first_done=%.3f", ga == da && gb == db ? 1 : 0, elapsed,
      std::min(end_a, end_b) - begin);
  out("excess=%.3f", static_cast<double>(2 * each) - budget * elapsed - budget);
  return 0;
}

// Waits up to five seconds (or without limit) for fd to become readable,
// through the named wait; returns its result.
int wait_by(const std::string &how, int fd) {
  if (how == "epoll" || how == "epoll-rdnorm") {
    int ep = epoll_create1(0);
    epoll_event event{};
    // An event loop may ask for EPOLLRDNORM beside EPOLLIN, as curl asks poll.
    event.events = how == "epoll-rdnorm" ? EPOLLIN | EPOLLRDNORM : EPOLLIN;
    event.data.u64 = 77;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll");
    epoll_event got_event{};
    int result = epoll_wait(ep, &got_event, 1, 5000);
    if (result == 1 && got_event.data.u64 != 77) die("epoll data");
    close(ep);
    return result;
  }
  if (how == "ppoll") {
    pollfd entry = {fd, POLLIN, 0};
    timespec limit = {5, 0};
    return ppoll(&entry, 1, &limit, nullptr);
  }
  if (how == "select") {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval limit = {5, 0};
    return select(fd + 1, &readable, nullptr, nullptr, &limit);
  }
  // curl's way: readability asked as POLLIN and POLLRDNORM at once.
  const short events = how == "poll-rdnorm" ? POLLIN | POLLRDNORM : POLLIN;
  pollfd entry = {fd, events, 0};
  return poll(&entry, 1, how == "poll-forever" ? -1 : 5000);
}

// Bytes queued while the budget is spent: how long a wait for them lasts,
// and how much the read after it gets.
int scenario_wake(const std::string &how) {
  Pair p = loopback_pair();
  const std::string data = pattern(40000, 25);
  raw_write_all(p.peer, data.data(), data.size());
  sleep_ms(50);
  set_nonblocking(p.client);
  char buf[8192];
  std::string got;
  // Early in a second, so that a wait to the next second would be long.
  start_of_next_second();
  // Take what the budget allows until it refuses with bytes left over.
  for (int i = 0; i < 100; ++i) {
    ssize_t n = read(p.client, buf, sizeof buf);
    if (n > 0)
      got.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EAGAIN)
      break;
    else
      die("read");
  }
  double begin = now_seconds();
  int result = wait_by(how, p.client);
  double waited = now_seconds() - begin;
  ssize_t n = read(p.client, buf, sizeof buf);
  out("result=%d waited_ms=%.1f next=%zd before=%zu", result, waited * 1000, n, got.size());
  return 0;
}

// A poll entry that asks only for writability on a socket whose queue the
// budget holds: the wait leaves its requested events as they were.
int scenario_events_kept() {
  Pair p = loopback_pair();
  const std::string data = pattern(40000, 31);
  raw_write_all(p.peer, data.data(), data.size());
  sleep_ms(50);
  set_nonblocking(p.client);
  char buf[8192];
  for (int i = 0; i < 100; ++i) {
    ssize_t n = read(p.client, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) die("read");
  }
  pollfd in = {p.client, POLLIN, 0};
  int first = poll(&in, 1, 0);  // the budget is short: the bytes go to the queue
  pollfd both[2] = {{p.client, POLLOUT, 0}, {p.client, POLLIN, 0}};
  int result = poll(both, 2, 10);
  out("first=%d queued=%d result=%d out_events=%d in_events=%d out_revents=%d", first,
      record(p.client)->read_queue != nullptr ? 1 : 0, result, both[0].events, both[1].events,
      both[0].revents);
  return 0;
}

// Bytes that arrive in the kernel while the budget is short and nothing is
// queued: the wait reports them when the budget allows a useful read (the
// 512-byte quantum, 31 ms at 16384 bytes a second), not at once.
int scenario_wake_fresh(const std::string &how) {
  Pair p = loopback_pair();
  set_nonblocking(p.client);
  raw_write_all(p.peer, "0123456789", 10);
  sleep_ms(1100);  // the budget fills
  char buf[8192];
  ssize_t first = read(p.client, buf, sizeof buf);
  const std::string more = pattern(40000, 26);
  std::thread sender([&] { raw_write_all(p.peer, more.data(), more.size()); });
  sleep_ms(20);
  // What the budget holds goes now; then it refuses.
  size_t drained = 0;
  for (int i = 0; i < 100; ++i) {
    ssize_t n = read(p.client, buf, sizeof buf);
    if (n > 0)
      drained += static_cast<size_t>(n);
    else if (n < 0 && errno == EAGAIN)
      break;
    else
      die("read");
  }
  double begin = now_seconds();
  int result = wait_by(how, p.client);
  double waited = now_seconds() - begin;
  ssize_t n = read(p.client, buf, sizeof buf);
  out("first=%zd drained=%zu result=%d waited_ms=%.1f next=%zd", first, drained, result,
      waited * 1000, n);
  // The rest, so that the sender is done.
  size_t rest = drained + (n > 0 ? static_cast<size_t>(n) : 0);
  while (rest < more.size()) {
    ssize_t m = raw_read(p.client, buf, sizeof buf);
    if (m <= 0) break;
    rest += static_cast<size_t>(m);
  }
  sender.join();
  return 0;
}

// Where the trace file's descriptor is (the one open on the file KARVEL_LOG
// names), and that the program never meets it.
int scenario_log_descriptor() {
  const char *log = getenv("KARVEL_LOG");
  char wanted[4096] = "";
  if (log && !realpath(log, wanted)) wanted[0] = '\0';
  int trace_fd = -1;
  std::vector<bool> open_fds(8192, false);
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) die("opendir");
  const int listing = dirfd(dir);
  for (dirent *e = readdir(dir); e; e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == listing) continue;
    if (fd >= 0 && fd < 8192) open_fds[fd] = true;
    char link[4096];
    std::string at = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n > 0 && wanted[0]) {
      link[n] = '\0';
      if (strcmp(link, wanted) == 0) trace_fd = fd;
    }
  }
  closedir(dir);
  int lowest = 0;
  while (open_fds[lowest]) ++lowest;
  // The listing's own descriptor is closed again, so the lowest is free.
  int first = open("/dev/null", O_RDONLY);
  out("first_open_is_lowest=%d trace_fd=%d", first == lowest ? 1 : 0, trace_fd);
  if (trace_fd >= 0) {
    long flags = syscall(SYS_fcntl, trace_fd, F_GETFD);
    errno = 0;
    int closed = close(trace_fd);
    out("cloexec=%d close=%d close_errno=%d", (flags & FD_CLOEXEC) ? 1 : 0, closed, errno);
  }
  // Some traffic, so that the trace has lines after the close.
  Pair p = loopback_pair();
  raw_write_all(p.peer, "hello", 5);
  char buf[16];
  ssize_t n = read(p.client, buf, sizeof buf);
  out("read=%zd", n);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("usage: pace_client <scenario> [args]");
  std::string name = argv[1];
  auto arg = [&](int i) { return i < argc ? strtoul(argv[i], nullptr, 10) : 0; };
  auto text = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (name == "bound")
    return scenario_bound(static_cast<double>(arg(2)), arg(3), arg(4), text(5) == "nonblocking",
                          text(6));
  if (name == "write")
    return scenario_write(static_cast<double>(arg(2)), arg(3), arg(4), text(5) == "nonblocking");
  if (name == "send")
    return scenario_send(text(2), static_cast<double>(arg(3)), arg(4), text(5) == "nonblocking");
  if (name == "datagram-send") return scenario_datagram_send(text(2));
  if (name == "events-kept") return scenario_events_kept();
  if (name == "syscalls") return scenario_syscalls(text(2) == "nonblocking");
  if (name == "fair") return scenario_fair(arg(2), arg(3));
  if (name == "shared") return scenario_shared(static_cast<double>(arg(2)), arg(3));
  if (name == "wake") return scenario_wake(text(2));
  if (name == "fast-flow") return scenario_fast_flow(static_cast<double>(arg(2)), arg(3));
  if (name == "wake-fresh") return scenario_wake_fresh(text(2));
  if (name == "log-descriptor") return scenario_log_descriptor();
  die("unknown scenario");
}
