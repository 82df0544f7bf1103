// Test client for readiness: poll and select on tracked loopback sockets with
// bytes queued in a window with budget left, in a spent window, or nothing
// queued, under the timeouts the driver names. Reports results, returned
// events and elapsed milliseconds as key=value lines on stdout.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>

#include <thread>

#include "client_util.h"

using namespace client;

namespace {

int scenario_queued() {
  Pair p = loopback_pair();
  queue_by_peek(p, "queued");
  pollfd entry = {p.client, POLLIN, 0};
  double start = now_seconds();
  int r = poll(&entry, 1, 0);
  out("result=%d revents=%d ms=%.0f", r, entry.revents, ms_since(start));
  return 0;
}

// Nothing queued; the peer sends one byte after send_after ms (never when negative).
int scenario_timeout(int timeout, long send_after) {
  Pair p = loopback_pair();
  std::thread sender([&] {
    if (send_after < 0) return;
    sleep_ms(send_after);
    raw_write_all(p.peer, "x", 1);
  });
  pollfd entry = {p.client, POLLIN, 0};
  double start = now_seconds();
  int r = poll(&entry, 1, timeout);
  out("result=%d revents=%d ms=%.0f", r, entry.revents, ms_since(start));
  sender.join();
  return 0;
}

int scenario_spent(int timeout) {
  Pair p = loopback_pair();
  queue_spent(p);
  pollfd entry = {p.client, POLLIN, 0};
  double start = now_seconds();
  int r = poll(&entry, 1, timeout);
  out("result=%d revents=%d ms=%.0f", r, entry.revents, ms_since(start));
  return 0;
}

// Two tracked sockets with grantable bytes, one asking only for writability,
// a negative entry and a regular file that the kernel would call readable.
int scenario_mixed() {
  Pair a = loopback_pair(), b = loopback_pair(), w = loopback_pair();
  queue_by_peek(a, "aaa");
  queue_by_peek(b, "bbb");
  queue_by_peek(w, "www");
  int file = open("/proc/self/exe", O_RDONLY);
  pollfd entries[5] = {{a.client, POLLIN, 0},
                       {w.client, POLLOUT, 0},
                       {-1, POLLIN, 0},
                       {file, POLLIN, 0},
                       {b.client, POLLIN, 0}};
  int r = poll(entries, 5, 0);
  out("mixed=%d revents=%d,%d,%d,%d,%d", r, entries[0].revents, entries[1].revents,
      entries[2].revents, entries[3].revents, entries[4].revents);
  // Nothing readable from queues: the kernel answers for every entry.
  pollfd writable = {w.client, POLLOUT, 0};
  r = poll(&writable, 1, 0);
  out("writable=%d writable_revents=%d", r, writable.revents);
  return 0;
}

int scenario_select_queued() {
  Pair p = loopback_pair();
  queue_by_peek(p, "queued");
  fd_set rset, wset;
  FD_ZERO(&rset);
  FD_ZERO(&wset);
  FD_SET(p.client, &rset);
  FD_SET(p.client, &wset);
  double start = now_seconds();
  int r = select(p.client + 1, &rset, &wset, nullptr, nullptr);
  out("result=%d isset=%d wset=%d ms=%.0f", r, FD_ISSET(p.client, &rset) ? 1 : 0,
      FD_ISSET(p.client, &wset) ? 1 : 0, ms_since(start));
  return 0;
}

// Bytes in a spent window and a select without limit (timeout_ms negative)
// or with one.
int scenario_select_spent(long timeout_ms) {
  Pair p = loopback_pair();
  queue_spent(p);
  fd_set rset;
  FD_ZERO(&rset);
  FD_SET(p.client, &rset);
  timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  double start = now_seconds();
  int r = select(p.client + 1, &rset, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
  out("result=%d isset=%d ms=%.0f", r, FD_ISSET(p.client, &rset) ? 1 : 0, ms_since(start));
  if (timeout_ms >= 0) out("left_us=%ld", limit.tv_sec * 1000000L + limit.tv_usec);
  char buf[64];
  ssize_t n = read(p.client, buf, sizeof buf);
  out("then_read=%zd", n);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("usage: poll_client <scenario> [args]");
  std::string name = argv[1];
  auto arg = [&](int i) { return i < argc ? strtol(argv[i], nullptr, 10) : 0; };
  if (name == "queued") return scenario_queued();
  if (name == "timeout") return scenario_timeout(static_cast<int>(arg(2)), arg(3));
  if (name == "spent") return scenario_spent(static_cast<int>(arg(2)));
  if (name == "mixed") return scenario_mixed();
  if (name == "select-queued") return scenario_select_queued();
  if (name == "select-spent") return scenario_select_spent(arg(2));
  die("unknown scenario");
}
