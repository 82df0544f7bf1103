// Test client for the per-second budget: reads and writes on tracked loopback
// sockets (argv[1] names the scenario), timing each call and checking that
// the bytes arrive whole and in order. Results go to stdout as key=value.
#include <fcntl.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "client_util.h"

using namespace client;

#if !RATEWALL_SANITIZED
// Fault injection: while set, every malloc of the process fails (the
// library's buffers included). Not in the sanitizer lane, whose allocator
// must stay in charge.
extern "C" void *__libc_malloc(size_t size);
static volatile bool g_malloc_fails = false;
extern "C" void *malloc(size_t size) { return g_malloc_fails ? nullptr : __libc_malloc(size); }
#endif

namespace {

constexpr size_t kChunk = 4096;

void set_nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) die("fcntl");
}

// Reads with the client's read() until `want` bytes arrived or tries run out;
// EAGAIN on a non-blocking socket counts as a try.
std::string read_until(int fd, size_t want, size_t count, int tries) {
  std::string got;
  std::vector<char> buf(count);
  for (int i = 0; i < tries && got.size() < want; ++i) {
    ssize_t n = read(fd, buf.data(), count);
    if (n > 0)
      got.append(buf.data(), static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN)
      break;
  }
  return got;
}

// 1000 bytes queued by the peer, four reads of 4096 in quick succession.
int scenario_reads(bool nonblocking) {
  Pair p = loopback_pair();
  const std::string sent = pattern(1000, 1);
  raw_write_all(p.peer, sent.data(), sent.size());
  sleep_ms(50);
  if (nonblocking) set_nonblocking(p.client);
  start_of_next_second();
  std::string got;
  char buf[kChunk];
  const int reads = nonblocking ? 2 : 4;
  const long first_second = now_whole_second();
  for (int i = 1; i <= reads; ++i) {
    double start = now_seconds();
    errno = 0;
    ssize_t n = read(p.client, buf, sizeof buf);
    out("r%d=%zd d%d=%.0f e%d=%d", i, n, i, ms_since(start), i, errno);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  if (nonblocking) {
    // Tries every 20 ms until the budget comes back with the next second.
    for (int i = 0; i < 150; ++i) {
      ssize_t n = read(p.client, buf, sizeof buf);
      if (n > 0) {
        out("later=%zd later_second_changed=%d", n, now_whole_second() > first_second ? 1 : 0);
        got.append(buf, static_cast<size_t>(n));
        break;
      }
    }
  }
  out("intact=%d", got == sent.substr(0, got.size()) ? 1 : 0);
  out("received=%zu queue_empty=%d", got.size(), record(p.client)->read_queue == nullptr ? 1 : 0);
  return 0;
}

// One read of `count` after the peer sent `sent` bytes.
int scenario_first(size_t sent_len, size_t count) {
  Pair p = loopback_pair();
  const std::string sent = pattern(sent_len, 2);
  raw_write_all(p.peer, sent.data(), sent.size());
  sleep_ms(50);
  std::vector<char> buf(count);
  double start = now_seconds();
  ssize_t n = read(p.client, buf.data(), count);
  out("r1=%zd d1=%.0f", n, ms_since(start));
  out("intact=%d", n > 0 && std::string(buf.data(), static_cast<size_t>(n)) == sent.substr(0, n));
  return 0;
}

// Messages no larger than the budget, each read whole by one kernel read.
int scenario_messages() {
  Pair p = loopback_pair();
  char buf[kChunk];
  bool intact = true;
  double start = now_seconds();
  for (unsigned i = 0; i < 10; ++i) {
    const std::string msg = pattern(200, i);
    raw_write_all(p.peer, msg.data(), msg.size());
    sleep_ms(5);
    ssize_t n = read(p.client, buf, sizeof buf);
    intact = intact && n == 200 && std::string(buf, 200) == msg;
  }
  out("total_ms=%.0f intact=%d", ms_since(start), intact ? 1 : 0);
  return 0;
}

// A peek made while the window's budget is spent and bytes are queued.
int scenario_peek_spent(bool nonblocking) {
  Pair p = loopback_pair();
  raw_write_all(p.peer, "0123456789", 10);
  sleep_ms(50);
  if (nonblocking) set_nonblocking(p.client);
  start_of_next_second();
  char buf[64];
  ssize_t n = read(p.client, buf, sizeof buf);  // 4 granted, 6 stay queued
  out("first=%.*s", static_cast<int>(n > 0 ? n : 0), buf);
  double start = now_seconds();
  errno = 0;
  n = recv(p.client, buf, sizeof buf, MSG_PEEK);
  out("peek=%zd peek_errno=%d peek_ms=%.0f", n, errno, ms_since(start));
  if (n > 0) out("peeked=%.*s", static_cast<int>(n), buf);
  std::string next = read_until(p.client, 1, sizeof buf, 150);
  out("next=%s", next.c_str());
  return 0;
}

// A write of `total` bytes on a tracked socket at the budget.
int scenario_write(size_t total, bool nonblocking) {
  Pair p = loopback_pair();
  if (nonblocking) set_nonblocking(p.client);
  const std::string data = pattern(total, 3);
  size_t sent = 0;
  int calls = 0;
  double start = now_seconds();
  while (sent < total && calls < 50) {
    ssize_t n = write(p.client, data.data() + sent, total - sent);
    ++calls;
    if (calls == 1) out("w1=%zd", n);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n == 0 || errno != EAGAIN)
      break;
  }
  out("sent=%zu calls=%d write_ms=%.0f", sent, calls, ms_since(start));
  out("write_queue_empty=%d", record(p.client)->write_queue == nullptr ? 1 : 0);
  std::string got = raw_read_exact(p.peer, sent);
  // Nothing beyond what write reported may arrive.
  sleep_ms(50);
  char extra[16];
  ssize_t more = syscall(SYS_recvfrom, p.peer, extra, sizeof extra, MSG_DONTWAIT, nullptr, nullptr);
  out("intact=%d extra=%zd", got == data.substr(0, sent) ? 1 : 0, more);
  return 0;
}

// send and sendto pass straight through, whatever the budget.
int scenario_send(size_t total) {
  Pair p = loopback_pair();
  const std::string data = pattern(total, 6);
  double start = now_seconds();
  ssize_t a = send(p.client, data.data(), total, 0);
  ssize_t b = sendto(p.client, data.data(), total, 0, nullptr, 0);
  out("send=%zd sendto=%zd send_ms=%.0f", a, b, ms_since(start));
  std::string got = raw_read_exact(p.peer, 2 * total);
  out("intact=%d", got == data + data ? 1 : 0);
  return 0;
}

#if !RATEWALL_SANITIZED
int scenario_no_memory() {
  Pair p = loopback_pair();
  const std::string sent = pattern(1000, 4);
  raw_write_all(p.peer, sent.data(), sent.size());
  sleep_ms(50);
  char buf[kChunk];
  g_malloc_fails = true;
  ssize_t n = read(p.client, buf, sizeof buf);
  g_malloc_fails = false;
  out("read=%zd read_intact=%d", n, n == 1000 && std::string(buf, 1000) == sent ? 1 : 0);
  g_malloc_fails = true;
  ssize_t w = write(p.client, sent.data(), sent.size());
  g_malloc_fails = false;
  out("write=%zd", w);
  std::string got = raw_read_exact(p.peer, w > 0 ? static_cast<size_t>(w) : 0);
  out("write_intact=%d", got == sent ? 1 : 0);
  return 0;
}
#endif

// Several tracked sockets fed by fast senders; reads interleave across them,
// blocking, driven by poll on non-blocking sockets, or each preceded by a peek
// that must show the bytes the read then returns.
int scenario_integrity(int sockets, size_t bytes, size_t count, const std::string &mode) {
  std::vector<Pair> pairs;
  std::vector<std::string> data, got(sockets);
  std::vector<std::thread> senders;
  for (int i = 0; i < sockets; ++i) {
    pairs.push_back(loopback_pair());
    data.push_back(pattern(bytes, 10 + i));
    if (mode == "poll") set_nonblocking(pairs[i].client);
  }
  for (int i = 0; i < sockets; ++i)
    senders.emplace_back([&, i] { raw_write_all(pairs[i].peer, data[i].data(), bytes); });
  std::vector<char> buf(count);
  bool peeks_match = true;
  const double deadline = now_seconds() + 20.0;
  auto done = [&] {
    for (int i = 0; i < sockets; ++i)
      if (got[i].size() < bytes) return false;
    return true;
  };
  while (!done() && now_seconds() < deadline) {
    if (mode == "poll") {
      std::vector<pollfd> entries;
      for (int i = 0; i < sockets; ++i) entries.push_back({pairs[i].client, POLLIN, 0});
      if (poll(entries.data(), entries.size(), 200) < 0) die("poll");
      for (int i = 0; i < sockets; ++i) {
        if (!(entries[i].revents & POLLIN)) continue;
        ssize_t n = read(pairs[i].client, buf.data(), count);
        if (n > 0)
          got[i].append(buf.data(), static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN)
          die("read");
      }
      continue;
    }
    for (int i = 0; i < sockets; ++i) {
      if (got[i].size() >= bytes) continue;
      // Read sizes vary around the given one so that grants and kernel reads
      // do not line up.
      size_t want = count - (got[i].size() % 3) * (count / 4);
      char peeked[50];
      ssize_t k = 0;
      if (mode == "peek") k = recv(pairs[i].client, peeked, sizeof peeked, MSG_PEEK);
      ssize_t n = read(pairs[i].client, buf.data(), want);
      if (n <= 0) die("read");
      if (mode == "peek") {
        size_t common = static_cast<size_t>(k < n ? k : n);
        peeks_match = peeks_match && k > 0 && memcmp(peeked, buf.data(), common) == 0;
      }
      got[i].append(buf.data(), static_cast<size_t>(n));
    }
  }
  for (std::thread &t : senders) t.join();
  bool intact = true;
  for (int i = 0; i < sockets; ++i) intact = intact && got[i] == data[i];
  out("intact=%d complete=%d peeks_match=%d", intact ? 1 : 0, done() ? 1 : 0, peeks_match ? 1 : 0);
  return 0;
}

// A fast local sender and a blocking reader of `total` bytes in reads of
// `count`; prints the seconds from the first read to the last byte.
int scenario_accuracy(size_t total, size_t count) {
  Pair p = loopback_pair();
  const std::string data = pattern(total, 5);
  std::thread sender([&] { raw_write_all(p.peer, data.data(), total); });
  sleep_ms(100);  // the sender fills the socket buffers first
  std::vector<char> buf(count);
  std::string got;
  double start = now_seconds();
  while (got.size() < total) {
    ssize_t n = read(p.client, buf.data(), count);
    if (n <= 0) die("read");
    got.append(buf.data(), static_cast<size_t>(n));
  }
  double seconds = now_seconds() - start;
  sender.join();
  out("seconds=%.6f intact=%d", seconds, got == data ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("usage: budget_client <scenario> [args]");
  std::string name = argv[1];
  auto arg = [&](int i) { return i < argc ? strtoul(argv[i], nullptr, 10) : 0; };
  if (name == "reads-blocking") return scenario_reads(false);
  if (name == "reads-nonblocking") return scenario_reads(true);
  if (name == "first") return scenario_first(arg(2), arg(3));
  if (name == "messages") return scenario_messages();
  if (name == "peek-spent-blocking") return scenario_peek_spent(false);
  if (name == "peek-spent-nonblocking") return scenario_peek_spent(true);
  if (name == "write-blocking") return scenario_write(arg(2), false);
  if (name == "write-nonblocking") return scenario_write(arg(2), true);
  if (name == "send") return scenario_send(arg(2));
#if !RATEWALL_SANITIZED
  if (name == "no-memory") return scenario_no_memory();
#endif
  if (name == "accuracy") return scenario_accuracy(arg(2), arg(3));
  if (name == "integrity" && argc >= 6)
    return scenario_integrity(static_cast<int>(arg(2)), arg(3), arg(4), argv[5]);
  die("unknown scenario");
}
