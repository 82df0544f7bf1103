// Test client for the golden trace lines: runs one scenario of replaced calls
// (argv[1]) with the library preloaded, marks each step on stderr and prints
// the values the driver needs to rebuild the expected lines (descriptors,
// buffer and queue addresses, results) on stdout.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/un.h>

#include "client_util.h"

// The C library's headers declare these checked names only for fortified builds, so the client
// declares them itself. C linkage keeps the symbol names plain, which is what lets the preloaded
// library stand in for them.
extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);
extern "C" ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags);
extern "C" int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);

using namespace client;

namespace {

// Static storage keeps one address for the whole run, so the value printed once in the setup step
// matches every later trace line that shows this pointer. The largest count the scenarios pass
// with it is 64.
char buf[128];

// Prints the addresses of the queue fields themselves, not of what they point to. Those addresses
// stay the same while the queues fill and drain, so one report serves all later ratelim_get lines.
// The client descriptor must have a record, because the result of record() is dereferenced here.
void print_pair(const Pair &p) {
  out("client=%d", p.client);
  out("buf=%p", static_cast<void *>(buf));
  out("rq=%p", static_cast<void *>(&record(p.client)->read_queue));
  out("wq=%p", static_cast<void *>(&record(p.client)->write_queue));
}

int scenario_socket() {
  section("inet");
  int inet = socket(AF_INET, SOCK_STREAM, 0);
  section("unix");
  int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  section("failed");
  // No socket type has this value, so the kernel answers EINVAL (22) although the family is one
  // the library tracks. This covers a failed call that must not be tracked.
  int failed = socket(AF_INET, 12345, 0);
  // Saved at once, since the calls that follow may overwrite errno.
  int failed_errno = errno;
  section("inet6");
  int inet6 = socket(AF_INET6, SOCK_STREAM, 0);
  section("dgram");
  int dgram = socket(AF_INET, SOCK_DGRAM, 0);
  out("inet=%d unix=%d failed=%d failed_errno=%d inet6=%d dgram=%d", inet, unix_fd, failed,
      failed_errno, inet6, dgram);
  out("domains=%d,%d,%d,%d", record(inet)->domain, record(unix_fd)->domain, record(inet6)->domain,
      record(dgram)->domain);
  section("close-tracked");
  int closed = close(inet);
  // The record is looked up by number after the close. No descriptor is opened in between, so the
  // 0 expected here comes from the close and not from a new owner of the number.
  out("closed=%d domain_after=%d", closed, record(inet)->domain);
  section("close-untracked");
  closed = close(unix_fd);
  out("closed_untracked=%d", closed);
  section("end");
  return 0;
}

int scenario_fcntl() {
  section("open");
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) die("pipe");
  out("s=%d pipe=%d", s, pipe_fds[0]);
  section("setfl-on");
  int r1 = fcntl(s, F_SETFL, O_NONBLOCK);
  out("setfl_on=%d nonblocking=%d", r1, record(s)->nonblocking);
  section("setfl-off");
  int r2 = fcntl(s, F_SETFL, 0);
  out("setfl_off=%d nonblocking_off=%d", r2, record(s)->nonblocking);
  section("getfl");
  int fl = fcntl(s, F_GETFL);
  // Only the access mode is compared, so other status bits may differ between systems without
  // changing the result.
  out("getfl_rdwr=%d", (fl & O_ACCMODE) == O_RDWR ? 1 : 0);
  section("getfd");
  int fd_flags = fcntl(s, F_GETFD);
  out("getfd=%d", fd_flags);
  section("setfd");
  int r3 = fcntl(s, F_SETFD, FD_CLOEXEC);
  // Asks the kernel directly: a call to fcntl here would add another intercepted line to the
  // section.
  out("setfd=%d cloexec=%d", r3, (syscall(SYS_fcntl, s, F_GETFD) & FD_CLOEXEC) ? 1 : 0);
  section("dupfd");
  // The kernel gives the lowest free number that is at least 10. The duplicate refers to the same
  // socket, yet its own record is expected to keep domain 0.
  int dup = fcntl(s, F_DUPFD, 10);
  out("dup=%d dup_tracked=%d", dup, record(dup)->domain);
  section("pipe-setfl");
  int r4 = fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  out("pipe_setfl=%d pipe_nonblocking=%d", r4, record(pipe_fds[0])->nonblocking);
  section("fcntl64");
  int r5 = fcntl64(s, F_SETFL, O_NONBLOCK);
  out("fcntl64=%d nonblocking64=%d", r5, record(s)->nonblocking);
  section("bad-fd");
  int r6 = fcntl(-1, F_SETFL, O_NONBLOCK);
  out("badfd=%d badfd_errno=%d", r6, errno);
  section("reopen");
  // The kernel hands out the lowest free number, so the next socket gets the number of s again.
  // The mark was last set to 1 through fcntl64 and must read 0 for the new socket.
  close(s);
  int again = socket(AF_INET, SOCK_STREAM, 0);
  out("again=%d nonblocking_again=%d", again, record(again)->nonblocking);
  section("end");
  return 0;
}

// Calls on a connected tracked socket with no per-second cap (KARVEL_BPS=0),
// so that every line is the same on every run.
int scenario_io() {
  section("setup");
  Pair p = loopback_pair();
  print_pair(p);
  raw_write_all(p.peer, "0123456789", 10);
  // Gives loopback time to deliver all ten bytes, so that the single kernel read in the next step
  // finds them together.
  sleep_ms(50);

  section("peek-kernel");
  // Moves all ten bytes from the kernel into the read queue and consumes none. The steps up to
  // recv-plain live off that queue: the position goes from 0 to 3 after the read, to 5 after the
  // two-byte recv, stays at 5 for the peek and ends at 10.
  out("peek=%zd", recv(p.client, buf, 64, MSG_PEEK));
  section("read-queued");
  out("read=%zd", read(p.client, buf, 3));
  section("poll-queued");
  pollfd entry = {p.client, POLLIN, 0};
  // Seven bytes are left in the library's queue and none in the kernel, so only a look at the
  // queue can report the descriptor as readable.
  int ready = poll(&entry, 1, 0);
  out("poll=%d revents=%d", ready, entry.revents);
  section("select-queued");
  fd_set rset;
  FD_ZERO(&rset);
  FD_SET(p.client, &rset);
  out("rset=%p", static_cast<void *>(&rset));
  // With a null timeout the kernel's select would wait without end here, as the remaining bytes
  // are no longer in the kernel.
  ready = select(p.client + 1, &rset, nullptr, nullptr, nullptr);
  out("select=%d isset=%d", ready, FD_ISSET(p.client, &rset) ? 1 : 0);
  section("recv-dontwait");
  out("recv_dontwait=%zd", recv(p.client, buf, 2, MSG_DONTWAIT));
  section("recv-peek-dontwait");
  out("recv_both=%zd", recv(p.client, buf, 1, MSG_PEEK | MSG_DONTWAIT));
  section("recv-plain");
  // Asks for 64 bytes but gets the five that are queued, without waiting for more.
  out("recv_plain=%zd", recv(p.client, buf, 64, 0));
  out("queue_empty=%d", record(p.client)->read_queue == nullptr ? 1 : 0);

  section("recv-empty-dontwait");
  errno = 0;
  ssize_t r = recv(p.client, buf, 64, MSG_DONTWAIT);
  out("empty_dontwait=%zd empty_errno=%d", r, errno);
  section("poll-empty");
  // Still holds POLLIN from the earlier poll.
  entry.revents = 0;
  out("entry=%p", static_cast<void *>(&entry));
  ready = poll(&entry, 1, 0);
  out("poll_empty=%d", ready);
  section("select-empty");
  // A zero timeout makes select return at once, since nothing will arrive.
  timeval zero = {0, 0};
  FD_ZERO(&rset);
  FD_SET(p.client, &rset);
  out("tv=%p", static_cast<void *>(&zero));
  out("select_empty=%d", select(p.client + 1, &rset, nullptr, nullptr, &zero));
  section("read-zero");
  out("read_zero=%zd", read(p.client, buf, 0));
  section("stale-eagain");
  raw_write_all(p.peer, "xy", 2);
  sleep_ms(50);
  // Set after the helper and the sleep, which could change errno, so that the read really starts
  // with the stale value.
  errno = EAGAIN;
  out("stale=%zd", read(p.client, buf, 64));

  section("write");
  static const char hello[] = "hello";
  out("hello=%p", static_cast<const void *>(hello));
  out("write=%zd", write(p.client, hello, 5));
  out("write_queue_empty=%d", record(p.client)->write_queue == nullptr ? 1 : 0);
  out("peer_got=%s", raw_read_exact(p.peer, 5).c_str());
  section("write-zero");
  out("write_zero=%zd", write(p.client, hello, 0));
  section("send");
  static const char ping[] = "ping";
  out("ping=%p", static_cast<const void *>(ping));
  out("send=%zd", send(p.client, ping, 4, 0));
  section("sendto");
  static const char pong[] = "pong";
  out("pong=%p", static_cast<const void *>(pong));
  out("sendto=%zd", sendto(p.client, pong, 4, 0, nullptr, 0));
  // TCP keeps the order of bytes but not the borders between sends, so both four-byte payloads are
  // read as one piece of eight.
  out("peer_got2=%s", raw_read_exact(p.peer, 8).c_str());
  section("recvfrom");
  raw_write_all(p.peer, "abc", 3);
  sleep_ms(50);
  out("recvfrom=%zd", recvfrom(p.client, buf, 64, 0, nullptr, nullptr));

  section("read-error");
  // Never connected, so the read fails with ENOTCONN (107), an error other than EAGAIN.
  int lone = socket(AF_INET, SOCK_STREAM, 0);
  out("lone=%d", lone);
  out("lone_rq=%p", static_cast<void *>(&record(lone)->read_queue));
  errno = 0;
  r = read(lone, buf, 16);
  out("read_error=%zd error_errno=%d", r, errno);

  section("close-queued");
  raw_write_all(p.peer, "left", 4);
  sleep_ms(50);
  // The peek leaves four bytes in the read queue, so the close below has a queue to drop.
  recv(p.client, buf, 64, MSG_PEEK);
  out("queued_before_close=%d", record(p.client)->read_queue != nullptr ? 1 : 0);
  section("close");
  out("close=%d", close(p.client));
  out("after_close=%d,%p", record(p.client)->domain,
      static_cast<void *>(record(p.client)->read_queue));
  section("end");
  return 0;
}

// Descriptors that the library does not track: a pipe and a socket pair of
// the local family (socketpair is not replaced).
int scenario_untracked() {
  section("setup");
  int pipe_fds[2];
  int pair[2];
  if (pipe(pipe_fds) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("setup");
  out("rd=%d wr=%d u0=%d u1=%d buf=%p", pipe_fds[0], pipe_fds[1], pair[0], pair[1],
      static_cast<void *>(buf));
  static const char word[] = "pipe!";
  out("word=%p", static_cast<const void *>(word));
  section("write");
  out("write=%zd", write(pipe_fds[1], word, 5));
  section("read");
  out("read=%zd", read(pipe_fds[0], buf, 64));
  raw_write_all(pair[1], "peek", 4);
  section("recv-peek");
  out("recv_peek=%zd", recv(pair[0], buf, 64, MSG_PEEK));
  section("read-after-peek");
  out("read_after_peek=%zd", read(pair[0], buf, 64));
  section("recv-dontwait");
  errno = 0;
  // The read before it took the four peeked bytes, so the kernel has nothing left and reports
  // EAGAIN.
  ssize_t r = recv(pair[0], buf, 64, MSG_DONTWAIT);
  out("recv_dontwait=%zd dontwait_errno=%d", r, errno);
  section("negative-fd");
  errno = 0;
  r = read(-1, buf, 4);
  out("read_negative=%zd negative_errno=%d", r, errno);
  section("large-fd");
  errno = 0;
  r = write(5000, word, 5);
  out("write_large=%zd large_errno=%d", r, errno);
  out("record_large=%p record_negative=%p", static_cast<void *>(record(5000)),
      static_cast<void *>(record(-1)));
  section("poll-pipe");
  raw_write_all(pipe_fds[1], "z", 1);
  // Poll skips a negative descriptor and clears its revents, which starts at 77 to make that
  // visible. The pipe has one byte to read, and 5000 is not open and yields POLLNVAL (32), so two
  // entries count as ready.
  pollfd entries[3] = {{-1, POLLIN, 77}, {pipe_fds[0], POLLIN, 0}, {5000, POLLIN, 0}};
  out("entries=%p", static_cast<void *>(entries));
  int ready = poll(entries, 3, 0);
  out("poll=%d revents=%d,%d,%d", ready, entries[0].revents, entries[1].revents,
      entries[2].revents);
  section("end");
  return 0;
}

// The fortified and large-file names behave as the plain ones.
int scenario_aliases() {
  section("setup");
  Pair p = loopback_pair();
  print_pair(p);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) die("pipe");
  out("rd=%d", pipe_fds[0]);
  raw_write_all(pipe_fds[1], "chk", 3);
  raw_write_all(p.peer, "0123456789", 10);
  sleep_ms(50);
  section("read-chk");
  out("read_chk=%zd", __read_chk(pipe_fds[0], buf, 64, sizeof buf));
  section("recv-chk");
  // Queues only the four bytes asked for, and the other six stay in the kernel. The 64-byte read
  // at the end therefore returns 4.
  out("recv_chk=%zd", __recv_chk(p.client, buf, 4, sizeof buf, MSG_PEEK));
  section("poll-chk");
  pollfd entry = {p.client, POLLIN, 0};
  out("entry=%p", static_cast<void *>(&entry));
  out("poll_chk=%d", __poll_chk(&entry, 1, 0, sizeof entry));
  section("read-tracked-chk");
  out("read_tracked_chk=%zd", __read_chk(p.client, buf, 64, sizeof buf));
  section("end");
  return 0;
}

// A host that closed its error stream gets descriptor 2 from socket(): the
// trace must not go into that socket.
int scenario_stderr_socket() {
  section("setup");
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which lets the kernel pick a free one. getsockname then stores
  // the chosen port for the connect.
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    die("listener");
  section("close-stderr");
  // With 0 and 1 still open, the next socket gets number 2. No section marker may follow, because
  // markers are written to stderr and would land in that socket.
  close(2);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
  int peer = accept(listener, nullptr, nullptr);
  ssize_t sent = write(s, "data", 4);
  fcntl(s, F_SETFL, O_NONBLOCK);
  ssize_t sent2 = send(s, "more", 4, 0);
  // Closing before the reading loop gives the peer an end of stream after the two payloads, which
  // is what ends the loop.
  close(s);
  out("fd=%d sent=%zd sent2=%zd", s, sent, sent2);
  std::string got;
  char chunk[256];
  for (int i = 0; i < 100; ++i) {
    ssize_t n = raw_read(peer, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  out("peer_got=%s", got.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("usage: trace_client <scenario>");
  // A std::string makes the comparisons below compare text rather than pointers. The names must
  // match those the driver passes to start().
  std::string name = argv[1];
  if (name == "socket") return scenario_socket();
  if (name == "fcntl") return scenario_fcntl();
  if (name == "io") return scenario_io();
  if (name == "untracked") return scenario_untracked();
  if (name == "aliases") return scenario_aliases();
  if (name == "stderr-socket") return scenario_stderr_socket();
  die("unknown scenario");
}
