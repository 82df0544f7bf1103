// Test client for what the kernel's calls do under the library (preloaded,
// usually KARVEL_PACE=stream): a descriptor closed while another thread
// waits in a paced call, signals and time limits during paced waits, fork
// with budgets in use, the meaning of recv's flags, and where the trace goes.
// argv[1] names the case; results go to stdout as key=value.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "client_util.h"

using namespace client;

// The library enters the kernel through syscall(): this program's own
// definition comes first, so the largest send the library hands the kernel
// can be seen.
namespace {
size_t g_largest_send = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) {
  using Real = long (*)(long, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &x : a) x = va_arg(args, long);
  va_end(args);
  if (number == SYS_sendto && static_cast<size_t>(a[2]) > g_largest_send)
    g_largest_send = static_cast<size_t>(a[2]);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

void handle(int sig, bool restart) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = count_signal;
  action.sa_flags = restart ? SA_RESTART : 0;
  sigemptyset(&action.sa_mask);
  if (sigaction(sig, &action, nullptr) != 0) die("sigaction");
}

// A real-time interval timer: first after first_ms, then every interval_ms
// (0: once).
void timer(long first_ms, long interval_ms) {
  struct itimerval t;
  t.it_value.tv_sec = first_ms / 1000;
  t.it_value.tv_usec = (first_ms % 1000) * 1000;
  t.it_interval.tv_sec = interval_ms / 1000;
  t.it_interval.tv_usec = (interval_ms % 1000) * 1000;
  if (setitimer(ITIMER_REAL, &t, nullptr) != 0) die("setitimer");
}

void stop_timer() { timer(0, 0); }

// Reads everything the peer end gets until it has total bytes or the
// tracked end closes, on a thread of its own that never takes SIGALRM; the
// count is kept in *got.
std::thread drain(int fd, size_t total, size_t *got) {
  return std::thread([fd, total, got] {
    // The timer's signals are for the thread under test.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::vector<char> buf(65536);
    while (*got < total) {
      ssize_t n = raw_read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      *got += static_cast<size_t>(n);
    }
  });
}

void set_timeout(int fd, int option, long ms) {
  timeval t = {ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) != 0) die("setsockopt timeout");
}

/* --- close while another thread waits ---------------------------------- */

// One thread waits in a paced recv for bytes queued under an empty budget;
// another ends the descriptor 100 ms later (how: close, dup2, close_range,
// shutdown). The waiter must come back with an answer, and the memory of the
// queue it waited on must stay valid until it does.
int close_waiting(const char *how) {
  Pair p = loopback_pair();
  raw_write_all(p.peer, std::string(400, 'q').data(), 400);
  sleep_ms(50);
  ssize_t result = -2;
  int error = 0;
  double took = 0;
  std::thread waiter([&] {
    char buf[1000];
    const double start = now_seconds();
    result = recv(p.client, buf, sizeof buf, 0);
    error = errno;
    took = now_seconds() - start;
  });
  sleep_ms(100);
  if (strcmp(how, "close") == 0) {
    close(p.client);
  } else if (strcmp(how, "dup2") == 0) {
    int other = open("/dev/null", O_RDONLY);
    dup2(other, p.client);
    close(other);
  } else if (strcmp(how, "close_range") == 0) {
    close_range(static_cast<unsigned>(p.client), static_cast<unsigned>(p.client), 0);
  } else if (strcmp(how, "shutdown") == 0) {
    shutdown(p.client, SHUT_RDWR);
  } else {
    die("unknown way to end");
  }
  // A new socket may take the number while the waiter still waits.
  int again = socket(AF_INET, SOCK_STREAM, 0);
  waiter.join();
  out("result=%zd errno=%d took=%.3f renumbered=%d", result, result < 0 ? error : 0, took,
      again == p.client ? 1 : 0);
  return 0;
}

/* --- signals and time limits in paced sends and receives ---------------- */

// A blocking send of total bytes that the budget paces over several seconds,
// with a signal (or SO_SNDTIMEO) cutting in: mode is norestart (SIGALRM
// from 1 s on, handler without SA_RESTART), restart (a 2 ms SA_RESTART timer
// throughout), or sndtimeo (500 ms). Reports the count and how long it took.
int send_cut(const char *mode, size_t total) {
  Pair p = loopback_pair();
  size_t got = 0;
  std::thread peer = drain(p.peer, total, &got);
  if (strcmp(mode, "norestart") == 0) {
    // Every 37 ms from 1 s on, out of step with the pace's 100 ms grants: a
    // signal that comes while the library is between its kernel calls, not
    // waiting, is handled without ending the call; the next one then does.
    handle(SIGALRM, false);
    timer(1000, 37);
  } else if (strcmp(mode, "restart") == 0) {
    handle(SIGALRM, true);
    timer(2, 2);
  } else if (strcmp(mode, "sndtimeo") == 0) {
    set_timeout(p.client, SO_SNDTIMEO, 500);
  } else {
    die("unknown mode");
  }
  std::string data(total, 's');
  const double start = now_seconds();
  ssize_t n = send(p.client, data.data(), total, 0);
  const int error = errno;
  const double took = now_seconds() - start;
  stop_timer();
  shutdown(p.client, SHUT_WR);
  peer.join();
  out("sent=%zd errno=%d elapsed=%.3f signals=%d arrived=%zu", n, n < 0 ? error : 0, took,
      static_cast<int>(g_signals), got);
  return 0;
}

// A blocking recv with SO_RCVTIMEO of 300 ms while the peer's bytes wait for
// the budget: every call comes back by the time limit, with bytes or EAGAIN.
int recv_timeout() {
  Pair p = loopback_pair();
  raw_write_all(p.peer, std::string(3000, 'r').data(), 3000);
  sleep_ms(50);
  set_timeout(p.client, SO_RCVTIMEO, 300);
  double longest = 0;
  size_t got = 0;
  int timeouts = 0;
  for (int i = 0; i < 8; ++i) {
    char buf[4096];
    const double start = now_seconds();
    ssize_t n = recv(p.client, buf, sizeof buf, 0);
    const double took = now_seconds() - start;
    if (took > longest) longest = took;
    if (n > 0) got += static_cast<size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++timeouts;
  }
  out("longest=%.3f received=%zu timeouts=%d", longest, got, timeouts);
  return 0;
}

/* --- fork ------------------------------------------------------------- */

// Three threads use the process-scope budget as fast as they can while the
// main thread forks; every child uses the budget once and leaves. A child
// that does not leave within two seconds inherited a held lock.
int fork_busy() {
  Pair pairs[3] = {loopback_pair(), loopback_pair(), loopback_pair()};
  bool stop = false;
  std::vector<std::thread> users;
  for (Pair &p : pairs)
    users.emplace_back([&p, &stop] {
      char byte;
      while (!__atomic_load_n(&stop, __ATOMIC_RELAXED)) recv(p.client, &byte, 1, MSG_DONTWAIT);
    });
  int forks = 0, stuck = 0;
  const double start = now_seconds();
  while (forks < 400 && stuck == 0 && now_seconds() - start < 4.0) {
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
      char byte;
      recv(pairs[0].client, &byte, 1, MSG_DONTWAIT);
      _exit(0);
    }
    ++forks;
    int status = 0;
    const double began = now_seconds();
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (now_seconds() - began > 2.0) {
        ++stuck;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      sleep_ms(1);
    }
  }
  __atomic_store_n(&stop, true, __ATOMIC_RELAXED);
  for (std::thread &t : users) t.join();
  out("forks=%d stuck=%d", forks, stuck);
  return 0;
}

// Reads fd until end of stream (or give_up seconds); the bytes it got.
size_t read_to_end(int fd, double give_up) {
  size_t got = 0;
  const double start = now_seconds();
  char buf[4096];
  while (now_seconds() - start < give_up) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Parent and child read one socket after fork, each to end of stream, and
// the parent reports what both got and when the later one finished. With
// queued=1 the parent first takes bytes into the library's queue (a poll
// under a short budget does) and reads 500 of them before the fork.
int fork_readers(size_t total, bool queued) {
  Pair p = loopback_pair();
  std::string data = pattern(total, 7);
  raw_write_all(p.peer, data.data(), total);
  close(p.peer);
  sleep_ms(50);
  size_t before = 0;
  if (queued) {
    pollfd one = {p.client, POLLIN, 0};
    poll(&one, 1, 100);
    char buf[500];
    before = static_cast<size_t>(recv(p.client, buf, sizeof buf, 0));
  }
  int counts[2];
  if (pipe(counts) != 0) die("pipe");
  const double start = now_seconds();
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    size_t got = read_to_end(p.client, 15.0);
    raw_write(counts[1], &got, sizeof got);
    _exit(0);
  }
  size_t mine = read_to_end(p.client, 15.0);
  size_t theirs = 0;
  if (raw_read(counts[0], &theirs, sizeof theirs) != sizeof theirs) die("child count");
  int status;
  waitpid(child, &status, 0);
  out("before=%zu parent=%zu child=%zu both=%zu elapsed=%.3f", before, mine, theirs,
      before + mine + theirs, now_seconds() - start);
  return 0;
}

/* --- flags ------------------------------------------------------------- */

// MSG_WAITALL waits grant after grant for the whole count.
int waitall(size_t total) {
  Pair p = loopback_pair();
  std::string data = pattern(total, 3);
  raw_write_all(p.peer, data.data(), total);
  std::string buf(total, '\0');
  const double start = now_seconds();
  ssize_t n = recv(p.client, &buf[0], total, MSG_WAITALL);
  out("received=%zd intact=%d elapsed=%.3f", n, n == static_cast<ssize_t>(total) && buf == data,
      now_seconds() - start);
  return 0;
}

// MSG_TRUNC with a null buffer discards bytes of a stream: the next read
// starts after them.
int trunc_null() {
  Pair p = loopback_pair();
  raw_write_all(p.peer, std::string(1000, 'd').data(), 1000);
  sleep_ms(50);
  ssize_t n = recv(p.client, nullptr, 1000, MSG_TRUNC);
  const int error = errno;
  raw_write_all(p.peer, "after", 5);
  sleep_ms(50);
  char buf[64] = {0};
  ssize_t next = recv(p.client, buf, sizeof buf - 1, MSG_DONTWAIT);
  out("discarded=%zd errno=%d next=%zd next_is_after=%d", n, n < 0 ? error : 0, next,
      next == 5 && strcmp(buf, "after") == 0);
  return 0;
}

// MSG_PEEK takes no budget: after a second of filling, peeks of all that is
// there leave the whole second's worth for the read that follows.
int peek_free() {
  Pair p = loopback_pair();
  raw_write_all(p.peer, std::string(1000, 'p').data(), 1000);
  sleep_ms(1100);
  char buf[1000];
  int peeked = 0;
  for (int i = 0; i < 5; ++i)
    if (recv(p.client, buf, sizeof buf, MSG_PEEK) == 1000) ++peeked;
  const double start = now_seconds();
  ssize_t n = recv(p.client, buf, sizeof buf, MSG_DONTWAIT);
  out("peeked=%d read=%zd elapsed=%.3f", peeked, n, now_seconds() - start);
  return 0;
}

// MSG_ERRQUEUE reads the error queue, not the stream: a send with software
// transmit time stamps leaves one there.
int errqueue() {
  Pair p = loopback_pair();
  int stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                 SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
  if (setsockopt(p.client, SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping) != 0)
    die("SO_TIMESTAMPING");
  raw_write_all(p.peer, "stream bytes", 12);
  if (send(p.client, "x", 1, 0) != 1) die("send");
  sleep_ms(100);
  int stamps = 0;
  ssize_t n = -1;
  for (int i = 0; i < 20 && stamps == 0; ++i) {
    char data[64];
    char control[512];
    iovec iov = {data, sizeof data};
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = recvmsg(p.client, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n >= 0)
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) ++stamps;
    if (stamps == 0) sleep_ms(20);
  }
  char buf[64];
  ssize_t stream = recv(p.client, buf, sizeof buf, MSG_DONTWAIT);
  out("stamps=%d stream=%zd", stamps, stream);
  return 0;
}

/* --- budgets shared and given back --------------------------------------- */

// With the process's budget full, a send on an unconnected socket takes a
// grant and fails; the grant goes back, so a send on another socket right
// after gets the whole budget at once.
int give_back(size_t budget) {
  Pair p = loopback_pair();
  sleep_ms(1100);
  int lone = socket(AF_INET, SOCK_STREAM, 0);
  std::string data(budget, 'g');
  ssize_t failed = send(lone, data.data(), budget, MSG_NOSIGNAL);
  const int error = errno;
  const double start = now_seconds();
  ssize_t sent = send(p.client, data.data(), budget, MSG_DONTWAIT);
  out("failed=%zd errno=%d sent=%zd elapsed=%.3f", failed, failed < 0 ? error : 0, sent,
      now_seconds() - start);
  return 0;
}

// MSG_DONTWAIT on a blocking socket: EAGAIN without waiting while the budget
// is empty; once it holds a second's worth, one grant at once.
int dontwait_send(size_t budget) {
  Pair p = loopback_pair();
  std::string data(5 * budget, 'w');
  double start = now_seconds();
  ssize_t first = send(p.client, data.data(), data.size(), MSG_DONTWAIT);
  const int error = errno;
  const double first_took = now_seconds() - start;
  sleep_ms(1100);
  start = now_seconds();
  ssize_t second = send(p.client, data.data(), data.size(), MSG_DONTWAIT);
  out("first=%zd errno=%d first_took=%.3f second=%zd second_took=%.3f", first,
      first < 0 ? error : 0, first_took, second, now_seconds() - start);
  return 0;
}

// A sendmsg that the budget sends in several grants, with a control message
// asking for a transmit time stamp: the control data goes once, so one time
// stamp comes back.
int sendmsg_control(size_t total) {
  Pair p = loopback_pair();
  int reporting = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
  if (setsockopt(p.client, SOL_SOCKET, SO_TIMESTAMPING, &reporting, sizeof reporting) != 0)
    die("SO_TIMESTAMPING");
  std::string data(total, 'c');
  iovec iov = {&data[0], total};
  char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SO_TIMESTAMPING;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int generate = SOF_TIMESTAMPING_TX_SOFTWARE;
  memcpy(CMSG_DATA(c), &generate, sizeof generate);
  ssize_t sent = sendmsg(p.client, &msg, 0);
  sleep_ms(100);
  int stamps = 0;
  for (int i = 0; i < 100; ++i) {
    char buf[64];
    char back[512];
    iovec one = {buf, sizeof buf};
    msghdr err;
    memset(&err, 0, sizeof err);
    err.msg_iov = &one;
    err.msg_iovlen = 1;
    err.msg_control = back;
    err.msg_controllen = sizeof back;
    if (recvmsg(p.client, &err, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr *h = CMSG_FIRSTHDR(&err); h; h = CMSG_NXTHDR(&err, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPING) ++stamps;
  }
  std::string got = raw_read_exact(p.peer, total);
  out("sent=%zd stamps=%d", sent, stamps);
  return 0;
}

// A blocking send from a budget idle for over a second: every kernel write
// is at most one turn, however much the budget holds.
int idle_send(size_t total) {
  Pair p = loopback_pair();
  size_t got = 0;
  std::thread peer = drain(p.peer, total, &got);
  sleep_ms(1100);
  std::string data(total, 'i');
  g_largest_send = 0;
  ssize_t sent = send(p.client, data.data(), total, 0);
  const size_t largest = g_largest_send;
  shutdown(p.client, SHUT_WR);
  peer.join();
  out("sent=%zd largest_write=%zu", sent, largest);
  return 0;
}

// A blocking send while another thread opens and closes sockets every
// 20 ms: the transfer keeps its rate.
int send_while_opening(size_t total) {
  Pair p = loopback_pair();
  size_t got = 0;
  std::thread peer = drain(p.peer, total, &got);
  bool done = false;
  int opened = 0;
  std::thread opener([&] {
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE) && opened < 500) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0) close(fd);
      ++opened;
      sleep_ms(20);
    }
  });
  std::string data(total, 'o');
  const double start = now_seconds();
  ssize_t sent = send(p.client, data.data(), total, 0);
  const double took = now_seconds() - start;
  __atomic_store_n(&done, true, __ATOMIC_RELEASE);
  opener.join();
  shutdown(p.client, SHUT_WR);
  peer.join();
  out("sent=%zd elapsed=%.3f opened=%d", sent, took, opened);
  return 0;
}

// The peer sends 5000 bytes; a poll under the empty budget takes them all
// into the library's queue, the program reads 1000 and sends 300.
int read_some() {
  Pair p = loopback_pair();
  raw_write_all(p.peer, std::string(5000, 'r').data(), 5000);
  sleep_ms(50);
  pollfd one = {p.client, POLLIN, 0};
  poll(&one, 1, 200);
  char buf[1000];
  ssize_t got = recv(p.client, buf, sizeof buf, MSG_WAITALL);
  ssize_t sent = send(p.client, std::string(300, 's').data(), 300, 0);
  out("got=%zd sent=%zd", got, sent);
  return 0;
}

/* --- the trace ----------------------------------------------------------- */

// Makes a tracked socket and a few traced calls on it.
void traced_calls() {
  Pair p = loopback_pair();
  raw_write_all(p.peer, "ping", 4);
  char buf[16];
  recv(p.client, buf, sizeof buf, 0);
  send(p.client, "pong", 4, 0);
  close(p.client);
  close(p.peer);
  close(p.listener);
}

// Closes descriptor 2, opens a data file that takes the number, makes traced
// calls, and reports what the data file holds besides its own line.
int data_on_stderr(const char *path) {
  close(2);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd != 2) die("the data file did not take descriptor 2");
  raw_write(fd, "data\n", 5);
  traced_calls();
  struct stat st;
  fstat(fd, &st);
  out("data_file_bytes=%ld", static_cast<long>(st.st_size));
  return 0;
}

// Many traced calls with the error stream a pipe nobody reads: the program
// goes on, its trace dropped once the pipe is full.
int full_pipe() {
  for (int i = 0; i < 400; ++i) traced_calls();
  out("finished=1");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("no case");
  const std::string what = argv[1];
  if (what == "close_waiting" && argc == 3) return close_waiting(argv[2]);
  if (what == "send_cut" && argc == 4) return send_cut(argv[2], strtoul(argv[3], nullptr, 10));
  if (what == "recv_timeout") return recv_timeout();
  if (what == "fork_busy") return fork_busy();
  if (what == "fork_readers" && argc == 4)
    return fork_readers(strtoul(argv[2], nullptr, 10), strcmp(argv[3], "queued") == 0);
  if (what == "waitall" && argc == 3) return waitall(strtoul(argv[2], nullptr, 10));
  if (what == "trunc_null") return trunc_null();
  if (what == "peek_free") return peek_free();
  if (what == "errqueue") return errqueue();
  if (what == "data_on_stderr" && argc == 3) return data_on_stderr(argv[2]);
  if (what == "traced_calls") {
    traced_calls();
    out("finished=1");
    return 0;
  }
  if (what == "full_pipe") return full_pipe();
  if (what == "read_some") return read_some();
  const size_t n = argc == 3 ? strtoul(argv[2], nullptr, 10) : 0;
  if (what == "give_back" && n) return give_back(n);
  if (what == "dontwait_send" && n) return dontwait_send(n);
  if (what == "sendmsg_control" && n) return sendmsg_control(n);
  if (what == "idle_send" && n) return idle_send(n);
  if (what == "send_while_opening" && n) return send_while_opening(n);
  die("unknown case");
}
