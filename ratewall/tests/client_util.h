// Helpers of the test clients that run with libratewall preloaded: a
// connected loopback pair whose client end goes through the replaced socket()
// (tracked) and whose accepted end does not, peer I/O that bypasses the
// library, clocks, and the two outputs the drivers read: "@@ name" section
// markers on stderr (between trace lines) and key=value results on stdout.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ratewall.h"

namespace client {

// Aborts the client with a message; the driver then sees a non-zero status.
[[noreturn]] inline void die(const char *what) {
  fprintf(stdout, "error=%s errno=%d\n", what, errno);
  fflush(stdout);
  _exit(3);
}

// Starts a section of the trace; the driver splits stderr at these lines.
inline void section(const char *name) { fprintf(stderr, "@@ %s\n", name); }

// Prints one result line for the driver.
__attribute__((format(printf, 1, 2))) inline void out(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fputc('\n', stdout);
  fflush(stdout);
}

// Peer-side I/O through the kernel directly, so it is neither traced nor limited.
inline ssize_t raw_write(int fd, const void *buf, size_t len) {
  return syscall(SYS_write, fd, buf, len);
}
inline ssize_t raw_read(int fd, void *buf, size_t len) { return syscall(SYS_read, fd, buf, len); }

inline void raw_write_all(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = raw_write(fd, p, len);
    if (n <= 0) die("peer write");
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Reads exactly len bytes on the peer side (blocking).
inline std::string raw_read_exact(int fd, size_t len) {
  std::string got(len, '\0');
  size_t have = 0;
  while (have < len) {
    ssize_t n = raw_read(fd, &got[have], len - have);
    if (n <= 0) die("peer read");
    have += static_cast<size_t>(n);
  }
  return got;
}

// The preloaded library's record for fd, found at run time (the clients do
// not link the library; it is preloaded).
inline trackedsocket *record(int fd) {
  using Lookup = trackedsocket *(*)(int);
  static Lookup lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "trackedsocket_byfd"));
  if (!lookup) die("libratewall is not preloaded");
  return lookup(fd);
}

struct Pair {
  int listener;
  int client;  // made by the replaced socket(): tracked
  int peer;    // from accept(): untracked
};

// Connects a tracked client socket to an untracked peer on 127.0.0.1.
inline Pair loopback_pair() {
  Pair p;
  p.listener = socket(AF_INET, SOCK_STREAM, 0);
  if (p.listener < 0) die("listener socket");
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(p.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("bind");
  if (listen(p.listener, 8) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (getsockname(p.listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) die("getsockname");
  p.client = socket(AF_INET, SOCK_STREAM, 0);
  if (p.client < 0) die("client socket");
  if (connect(p.client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
  p.peer = accept(p.listener, nullptr, nullptr);
  if (p.peer < 0) die("accept");
  return p;
}

inline double now_seconds() {
  timeval t;
  gettimeofday(&t, nullptr);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

inline long now_whole_second() {
  timeval t;
  gettimeofday(&t, nullptr);
  return static_cast<long>(t.tv_sec);
}

// Waits for the start of the next second of the clock, so that the next few
// hundred milliseconds of work stay inside one budget window.
inline void start_of_next_second() {
  timeval t;
  gettimeofday(&t, nullptr);
  timespec wait = {0, static_cast<long>(1000000 - t.tv_usec) * 1000 + 20000000};
  nanosleep(&wait, nullptr);
}

inline void sleep_ms(long ms) {
  timespec wait = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&wait, nullptr);
}

inline double ms_since(double start) { return (now_seconds() - start) * 1000.0; }

// Bytes queued with the whole budget left: a peek takes them from the kernel
// without counting against the window.
inline void queue_by_peek(const Pair &p, const char *bytes) {
  raw_write_all(p.peer, bytes, strlen(bytes));
  sleep_ms(50);
  char buf[64];
  if (recv(p.client, buf, sizeof buf, MSG_PEEK) <= 0) die("peek");
}

// Bytes queued in a spent window (KARVEL_BPS=4): 4 of 10 granted early in a
// second, 6 left.
inline void queue_spent(const Pair &p) {
  raw_write_all(p.peer, "0123456789", 10);
  sleep_ms(50);
  start_of_next_second();
  char buf[64];
  if (read(p.client, buf, sizeof buf) != 4) die("first read");
}

// The same bytes every run: byte i of a stream of the given seed.
inline std::string pattern(size_t len, unsigned seed) {
  std::string s(len, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

}  // namespace client
