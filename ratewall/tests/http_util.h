// A small HTTP server on 127.0.0.1 (one thread per connection, one body for
// every GET, "Connection: close") and the command lines of real HTTP
// clients from Debian that download from it. The server times each
// transfer by its path, from the accept to the client's own close after the
// whole body (the server half-closes first), which leaves out the client's
// start-up and exit. Shared by the tests and the
// benchmarks of the stream pace; the server runs in the calling process,
// which is never preloaded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"

namespace http {

// A TCP listener on a free port of 127.0.0.1; *port gets its number, and
// stays as it was when the socket cannot be bound or cannot listen.
inline int listen_loopback(int backlog, int *port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      listen(listener, backlog) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    *port = ntohs(addr.sin_port);
  return listener;
}

class Server {
 public:
  explicit Server(std::string body) : body_(std::move(body)) {
    listener_ = listen_loopback(32, &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stop_ = true;
    acceptor_.join();
    for (std::thread &t : connections_) t.join();
    close(listener_);
  }
  std::string url(const std::string &name = "file.bin") const {
    return driver::fmt("http://127.0.0.1:%d/%s", port_, name.c_str());
  }
  int requests() const { return requests_; }
  // Seconds from the accept to the client's close, for the GET of /name; 0
  // when there was none or the client did not close.
  double transfer_seconds(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transfers_.find("/" + name);
    return it == transfers_.end() ? 0 : it->second;
  }

 private:
  static constexpr int kAcceptPollMillis = 100;
  static constexpr int kRequestReads = 100;
  static constexpr int kClosePollMillis = 100;
  static constexpr int kClosePolls = 3000;  // five minutes at most

  void accept_loop() {
    while (!stop_) {
      pollfd entry = {listener_, POLLIN, 0};
      if (poll(&entry, 1, kAcceptPollMillis) <= 0) continue;
      int conn = accept(listener_, nullptr, nullptr);
      if (conn >= 0) connections_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(int conn) {
    const double accepted = driver::monotonic_seconds();
    std::string request;
    char chunk[2048];
    for (int i = 0; i < kRequestReads && request.find("\r\n\r\n") == std::string::npos; ++i) {
      ssize_t n = recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    if (request.rfind("GET ", 0) == 0) {
      ++requests_;
      std::string reply = driver::fmt(
          "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: %zu\r\nConnection: close\r\n\r\n",
          body_.size());
      reply += body_;
      size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // The client reads to the end and closes; its close ends the transfer.
      shutdown(conn, SHUT_WR);
      bool closed = false;
      for (int i = 0; i < kClosePolls && !closed && !stop_; ++i) {
        pollfd entry = {conn, POLLIN, 0};
        if (poll(&entry, 1, kClosePollMillis) <= 0) continue;
        ssize_t n = recv(conn, chunk, sizeof chunk, 0);
        closed = n <= 0;
      }
      const std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::lock_guard<std::mutex> lock(mutex_);
      transfers_[path] = closed ? driver::monotonic_seconds() - accepted : 0;
    }
    close(conn);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::map<std::string, double> transfers_;
};

// Every byte value, in an order that repeats only after the whole body.
inline std::string binary_body(size_t size) {
  std::string body(size, '\0');
  unsigned x = 12345;
  for (char &c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return body;
}

struct Client {
  const char *name;
  std::vector<std::string> (*argv)(const std::string &url, const std::string &out);
};

// curl, wget, Python's urllib, requests and asyncio, and node's http.get,
// each saving the body to a file.
inline const std::vector<Client> &clients() {
  static const std::vector<Client> all = {
      {"curl",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{"/usr/bin/curl", "-sS", "--noproxy", "*", "-o", out, url};
       }},
      {"wget",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{"/usr/bin/wget", "-q", "--no-proxy", "-O", out, url};
       }},
      {"python3_urllib",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{"/usr/bin/python3", "-c",
                                         "import sys, urllib.request\n"
                                         "data = urllib.request.urlopen(sys.argv[1]).read()\n"
                                         "open(sys.argv[2], 'wb').write(data)\n",
                                         url, out};
       }},
      {"python3_requests",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{"/usr/bin/python3", "-c",
                                         "import sys, requests\n"
                                         "s = requests.Session(); s.trust_env = False\n"
                                         "data = s.get(sys.argv[1]).content\n"
                                         "open(sys.argv[2], 'wb').write(data)\n",
                                         url, out};
       }},
      {"python3_asyncio",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import asyncio, sys, urllib.parse\n"
             "async def main(url, out):\n"
             "    u = urllib.parse.urlsplit(url)\n"
             "    r, w = await asyncio.open_connection(u.hostname, u.port)\n"
             "    w.write(b'GET ' + u.path.encode() + b' HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n')\n"
             "    await w.drain()\n"
             "    data = await r.read()\n"
             "    w.close()\n"
             "    open(out, 'wb').write(data.split(b'\\r\\n\\r\\n', 1)[1])\n"
             "asyncio.run(main(sys.argv[1], sys.argv[2]))\n",
             url, out};
       }},
      {"node_http_get",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{
             "/usr/bin/node", "-e",
             "const http = require('http'), fs = require('fs');\n"
             "http.get(process.argv[1], res => {\n"
             "  const f = fs.createWriteStream(process.argv[2]);\n"
             "  res.pipe(f); f.on('finish', () => process.exit(0));\n"
             "}).on('error', e => { console.log('error=' + e.message); process.exit(2); });\n",
             url, out};
       }},
  };
  return all;
}

inline void PrintTo(const Client &c, std::ostream *os) { *os << c.name; }

inline void drop_proxies() {
  for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    unsetenv(proxy);
}

} // namespace http
