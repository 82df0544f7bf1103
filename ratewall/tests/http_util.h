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
#include <ctype.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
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
  // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free port. The caller
  // owns the returned descriptor and closes it.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname comes last because the kernel's choice of port exists only after bind. Once listen
  // has succeeded a client can connect before anyone calls accept: the connection waits in the
  // backlog.
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      listen(listener, backlog) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    *port = ntohs(addr.sin_port);
  return listener;
}

// One thread accepts, and each connection gets its own thread. body_ does not change after
// construction and needs no lock; mutex_ guards transfers_ alone; connections_ belongs to the
// accepting thread until the destructor has joined it.
class Server {
 public:
  explicit Server(std::string body) : body_(std::move(body)) {
    // The listener must exist before the thread starts, because accept_loop polls listener_
    // without a lock.
    listener_ = listen_loopback(32, &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Once the acceptor is joined, connections_ can no longer grow, so the loop
  // over it is free of races. The listener is closed last because accept_loop polls it until it
  // ends.
  ~Server() {
    stop_ = true;
    acceptor_.join();
    for (std::thread &t : connections_) t.join();
    close(listener_);
  }
  // The name does not choose the content, since every GET gets the same body. It is the key under
  // which transfer_seconds later finds the timing, so transfers to be told apart need different
  // names.
  std::string url(const std::string &name = "file.bin") const {
    return driver::fmt("http://127.0.0.1:%d/%s", port_, name.c_str());
  }
  // Counts requests that start with "GET ", before their reply is sent; atomic, so it can be read
  // while transfers run.
  int requests() const { return requests_; }
  // Seconds from the accept to the client's close, for the GET of /name; 0
  // when there was none or the client did not close.
  double transfer_seconds(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The keys are paths as they stand in the request line, with the leading slash: "file.bin" is
    // looked up as "/file.bin".
    auto it = transfers_.find("/" + name);
    return it == transfers_.end() ? 0 : it->second;
  }

 private:
  // Also the longest the destructor waits for the acceptor to notice stop_.
  static constexpr int kAcceptPollMillis = 100;
  // With 2048 bytes a read, a request may be at most 204800 bytes before reading stops.
  static constexpr int kRequestReads = 100;
  static constexpr int kClosePollMillis = 100;
  static constexpr int kClosePolls = 3000;  // five minutes at most

  void accept_loop() {
    while (!stop_) {
      pollfd entry = {listener_, POLLIN, 0};
      // A plain accept would block without ever looking at stop_; the timed poll brings the loop
      // back to its condition every 100 ms.
      if (poll(&entry, 1, kAcceptPollMillis) <= 0) continue;
      int conn = accept(listener_, nullptr, nullptr);
      // conn is captured by value, as the variable ends with this iteration; serve then owns the
      // descriptor and closes it.
      if (conn >= 0) connections_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(int conn) {
    // Taken before the request is read, so the measured time includes the client's sending of it.
    const double accepted = driver::monotonic_seconds();
    std::string request;
    char chunk[2048];
    // The whole request is searched after each read because the blank line that ends the headers
    // may be split between two reads.
    for (int i = 0; i < kRequestReads && request.find("\r\n\r\n") == std::string::npos; ++i) {
      ssize_t n = recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    // rfind at position 0 is a test for a prefix. Any other method is neither counted nor
    // answered: the connection is just closed.
    if (request.rfind("GET ", 0) == 0) {
      ++requests_;
      std::string reply = driver::fmt(
          "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: %zu\r\nConnection: close\r\n\r\n",
          body_.size());
      // Headers and body share one buffer, so a single offset carries the loop below through
      // partial sends.
      reply += body_;
      size_t sent = 0;
      while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return. Without it SIGPIPE could
        // end the whole calling process, tests included.
        ssize_t n = send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // The client reads to the end and closes; its close ends the transfer.
      shutdown(conn, SHUT_WR);
      bool closed = false;
      // Ends with the client's close, after kClosePolls rounds, or within one poll of the
      // destructor setting stop_.
      for (int i = 0; i < kClosePolls && !closed && !stop_; ++i) {
        pollfd entry = {conn, POLLIN, 0};
        // A round without news still counts towards kClosePolls: 3000 rounds of 100 ms are 300
        // seconds.
        if (poll(&entry, 1, kClosePollMillis) <= 0) continue;
        ssize_t n = recv(conn, chunk, sizeof chunk, 0);
        // Both an orderly close (0) and a reset (-1) end the transfer; bytes that still arrive are
        // dropped and the wait goes on.
        closed = n <= 0;
      }
      // In "GET /file.bin HTTP/1.0" the path starts at 4 and the next space is at 13, so 9
      // characters are taken: "/file.bin".
      const std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::lock_guard<std::mutex> lock(mutex_);
      // A later transfer of the same path replaces the earlier one. The 0 for a client that did
      // not close reads the same as no entry at all.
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
  // Appended to by the accepting thread only, and joined by the destructor after that thread has
  // ended.
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::map<std::string, double> transfers_;
};

// Every byte value, in an order that repeats only after the whole body.
inline std::string binary_body(size_t size) {
  std::string body(size, '\0');
  // The seed is fixed, so equal sizes give equal bodies and a shorter body is a prefix of a longer
  // one. A test can rebuild the expected bytes instead of keeping them.
  unsigned x = 12345;
  for (char &c : body) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on.
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte comes from bits 23
    // to 30. The first step gives x = 3554416254; shifted it is 423, and the cast keeps 167.
    c = static_cast<char>(x >> 23);
  }
  return body;
}

struct Client {
  const char *name;
  // A plain function pointer, so the lambdas in the table must capture nothing; all they need
  // comes in as arguments.
  std::vector<std::string> (*argv)(const std::string &url, const std::string &out);
};

// curl, wget, Python's urllib, requests, asyncio, httpx and aiohttp, and
// node's http.get, each saving the body to a file.
inline const std::vector<Client> &clients() {
  // Built once on the first call and kept until the program ends, so references to its elements
  // stay valid.
  static const std::vector<Client> all = {
      {"curl",
       [](const std::string &url, const std::string &out) {
         // --noproxy "*" keeps curl off any proxy named in the environment, which would otherwise
         // stand between client and server and spoil the timing. -sS hides the progress meter but
         // still prints errors.
         return std::vector<std::string>{"/usr/bin/curl", "-sS", "--noproxy", "*", "-o", out, url};
       }},
      {"wget",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{"/usr/bin/wget", "-q", "--no-proxy", "-O", out, url};
       }},
      {"python3_urllib",
       [](const std::string &url, const std::string &out) {
         // With -c, sys.argv[0] is "-c" itself, so the url is argv[1]. urlopen follows the proxy
         // variables and nothing here turns that off; drop_proxies removes them from the
         // environment.
         return std::vector<std::string>{"/usr/bin/python3", "-c",
                                         "import sys, urllib.request\n"
                                         "data = urllib.request.urlopen(sys.argv[1]).read()\n"
                                         "open(sys.argv[2], 'wb').write(data)\n",
                                         url, out};
       }},
      {"python3_requests",
       [](const std::string &url, const std::string &out) {
         // trust_env = False makes requests ignore the proxy variables.
         return std::vector<std::string>{"/usr/bin/python3", "-c",
                                         "import sys, requests\n"
                                         "s = requests.Session(); s.trust_env = False\n"
                                         "data = s.get(sys.argv[1]).content\n"
                                         "open(sys.argv[2], 'wb').write(data)\n",
                                         url, out};
       }},
      {"python3_asyncio",
       [](const std::string &url, const std::string &out) {
         // Speaks HTTP by hand: r.read() returns only at end of stream, so it depends on the
         // server's half-close. The split is limited to one because the binary body may itself
         // contain the separator. The doubled backslashes leave the escapes for Python to
         // interpret.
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
      {"python3_httpx",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import sys, httpx\n"
             "data = httpx.Client(trust_env=False).get(sys.argv[1]).content\n"
             "open(sys.argv[2], 'wb').write(data)\n",
             url, out};
       }},
      {"python3_aiohttp",
       [](const std::string &url, const std::string &out) {
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import asyncio, sys, aiohttp\n"
             "async def main(url, out):\n"
             "    async with aiohttp.ClientSession(trust_env=False) as s:\n"
             "        async with s.get(url) as r:\n"
             "            open(out, 'wb').write(await r.read())\n"
             "asyncio.run(main(sys.argv[1], sys.argv[2]))\n",
             url, out};
       }},
      {"node_http_get",
       [](const std::string &url, const std::string &out) {
         // With -e there is no script path in process.argv, so the url is argv[1], not argv[2].
         // The exit waits for the file's 'finish' event, as leaving earlier could cut the saved
         // body short.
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

// GoogleTest finds this through the argument's namespace, so it must stay in http beside Client.
inline void PrintTo(const Client &c, std::ostream *os) { *os << c.name; }

// Takes one upload on 127.0.0.1 and times its body as it arrives: an HTTP
// PUT or POST (the body after the headers, Content-Length long, answered
// with 200), or raw bytes up to the client's close. The rate is the body's
// bytes after the first read over the time from the first read to the last.
class Sink {
 public:
  Sink() {
    listener_ = listen_loopback(4, &port_);
    thread_ = std::thread([this] { take(); });
  }
  // take looks at stop_ between polls of 100 ms, so the join is short even when no client came.
  // The listener is closed only once the thread has stopped using it.
  ~Sink() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::string url() const { return driver::fmt("http://127.0.0.1:%d/upload", port_); }
  // Waits for the upload to end (at most timeout seconds); false when it did not.
  bool wait(double timeout) {
    const double end = driver::monotonic_seconds() + timeout;
    while (!done_ && driver::monotonic_seconds() < end) usleep(10000);
    // take sets done_ after its last write to the results. The accessors below read plain fields
    // without a lock, so call them only after this has returned true.
    return done_;
  }
  // Body bytes only: the headers of an HTTP upload are not counted.
  size_t body() const { return body_; }
  double rate() const {
    // The first piece arrived before the clock started, so its bytes are left out. With 1000000
    // bytes, 200000 of them in the first piece, and 2 seconds between first and last read, the
    // rate is 400000 bytes a second. A body that came in one read has no duration and gives 0.
    return last_ > first_ ? static_cast<double>(body_ - first_chunk_) / (last_ - first_) : 0;
  }
  const std::string &digest_input() const { return bytes_; }

 private:
  static constexpr int kPollMillis = 100;
  static constexpr int kPolls = 3000;  // five minutes at most

  // Runs on thread_ and serves a single connection: wait for it, tell HTTP from raw bytes by the
  // first piece, strip the headers, collect and time the body, answer if it was HTTP, then publish
  // with done_.
  void take() {
    int conn = -1;
    for (int i = 0; i < kPolls && conn < 0 && !stop_; ++i) {
      pollfd entry = {listener_, POLLIN, 0};
      if (poll(&entry, 1, kPollMillis) > 0) conn = accept(listener_, nullptr, nullptr);
    }
    // done_ stays false here, so wait reports that no upload came.
    if (conn < 0) return;
    std::string head;
    // SIZE_MAX marks the length as not yet known, which keeps incoming pieces going to the header
    // search.
    size_t expected = SIZE_MAX;
    bool http = false;
    char chunk[65536];
    // Reads use up rounds as well as idle polls, so this limits the number of rounds rather than
    // the time.
    for (int i = 0; i < kPolls * 10 && !stop_; ++i) {
      pollfd entry = {conn, POLLIN, 0};
      if (poll(&entry, 1, kPollMillis) <= 0) continue;
      ssize_t n = recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      // Taken right after recv, so that copying and parsing the piece do not count as transfer
      // time.
      const double now = driver::monotonic_seconds();
      std::string piece(chunk, static_cast<size_t>(n));
      // Only the first piece can decide: afterwards either head or bytes_ holds something.
      if (!http && head.empty() && bytes_.empty() &&
          (piece.rfind("PUT ", 0) == 0 || piece.rfind("POST ", 0) == 0))
        http = true;
      if (http && expected == SIZE_MAX) {
        head += piece;
        // Searched in all of head, since the blank line may be split between reads.
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        expected = content_length(head.substr(0, end));
        // The four bytes of the blank line are skipped; what follows them in the same read is
        // already body.
        piece = head.substr(end + 4);
        // Headers that came alone must not start the clock: first_ belongs to the first body
        // bytes.
        if (piece.empty()) continue;
      }
      if (bytes_.empty()) {
        first_ = now;
        first_chunk_ = piece.size();
      }
      last_ = now;
      bytes_ += piece;
      body_ = bytes_.size();
      // An HTTP client keeps the connection open while it waits for the reply, so its end has to
      // come from Content-Length. Raw bytes end at the client's close.
      if (http && body_ >= expected) break;
    }
    if (http) {
      const char *reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(conn, reply, strlen(reply), MSG_NOSIGNAL);
    }
    close(conn);
    // Must stay the last step: it tells wait that the results are final.
    done_ = true;
  }

  static size_t content_length(const std::string &head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The search runs on a lower-case copy because header names ignore case. The copy has the same
    // length, so the offset holds in head too.
    size_t at = lower.find("content-length:");
    // 15 is the length of "content-length:". strtoul skips the space after it and stops at the
    // line's end, so "Content-Length: 1000" gives 1000.
    return at == std::string::npos ? SIZE_MAX : strtoul(head.c_str() + at + 15, nullptr, 10);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::string bytes_;
  size_t body_ = 0;
  size_t first_chunk_ = 0;
  double first_ = 0, last_ = 0;
};

// The upload counterpart of Client, with the same rule that argv's lambdas capture nothing.
struct Uploader {
  const char *name;
  // The command line that sends the file at path to the sink at port.
  std::vector<std::string> (*argv)(int port, const std::string &path);
};

// Builds one script holding every way to send; how is pasted in as a Python string literal, so it
// must contain no quote. An unknown how sends nothing and just closes. The calls that may send
// less than asked advance by the count they return. splice fills the pipe with 16384 bytes at a
// time and empties it before the next write, because the same thread does both and a full pipe
// would block it.
inline std::vector<std::string> python_upload(const char *how, int port, const std::string &path) {
  return {"/usr/bin/python3", "-c",
          std::string("import os, socket, sys\n"
                      "data = open(sys.argv[2], 'rb').read()\n"
                      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                      "how = '") +
              how +
              "'\n"
              "if how == 'sendall': s.sendall(data)\n"
              "elif how == 'sendmsg':\n"
              "    view = memoryview(data)\n"
              "    while view: view = view[s.sendmsg([view]):]\n"
              "elif how == 'writev':\n"
              "    view = memoryview(data)\n"
              "    while view:\n"
              "        half = len(view) // 2\n"
              "        view = view[os.writev(s.fileno(), [view[:half], view[half:]]):]\n"
              "elif how == 'sendfile': s.sendfile(open(sys.argv[2], 'rb'))\n"
              "elif how == 'os_sendfile':\n"
              "    f = open(sys.argv[2], 'rb'); at = 0\n"
              "    while at < len(data): at += os.sendfile(s.fileno(), f.fileno(), at, len(data) - "
              "at)\n"
              "elif how == 'splice':\n"
              "    r, w = os.pipe(); at = 0\n"
              "    while at < len(data):\n"
              "        piece = os.write(w, data[at:at + 16384])\n"
              "        while piece: piece -= os.splice(r, s.fileno(), piece)\n"
              "        at += 16384\n"
              "elif how == 'os_write':\n"
              "    view = memoryview(data)\n"
              "    while view: view = view[os.write(s.fileno(), view):]\n"
              "s.close()\n",
          std::to_string(port), path};
}

// Every way real programs upload: curl -T and --data-binary, Python's
// requests, urllib, httpx and aiohttp POST, asyncio's writer.write, wget --post-file, node's
// net.Socket.write in pieces and http.request with a body, and Python's
// socket.sendall, sendmsg, os.writev, socket.sendfile, os.sendfile, splice
// from a pipe and os.write.
inline const std::vector<Uploader> &uploaders() {
  static const std::vector<Uploader> all = {
      {"curl_T",
       [](int port, const std::string &path) {
         // -T sends a PUT. The empty "Expect:" stops curl from asking for "100 Continue", which
         // the sink never sends; curl would pause before the body.
         return std::vector<std::string>{"/usr/bin/curl",
                                         "-sS",
                                         "--noproxy",
                                         "*",
                                         "-H",
                                         "Expect:",
                                         "-T",
                                         path,
                                         driver::fmt("http://127.0.0.1:%d/upload", port)};
       }},
      {"python3_requests_post",
       [](int port, const std::string &path) {
         // Passing bytes gives the request a Content-Length, which the sink needs to find the end.
         // The exit status is 0 only for a 200 reply.
         return std::vector<std::string>{"/usr/bin/python3", "-c",
                                         "import sys, requests\n"
                                         "s = requests.Session(); s.trust_env = False\n"
                                         "r = s.post('http://127.0.0.1:%s/upload' % sys.argv[1], "
                                         "data=open(sys.argv[2], 'rb').read())\n"
                                         "sys.exit(0 if r.status_code == 200 else 2)\n",
                                         std::to_string(port), path};
       }},
      {"curl_data_binary",
       [](int port, const std::string &path) {
         // "@" makes curl read the file, and --data-binary sends it unchanged, where plain --data
         // would drop line breaks.
         return std::vector<std::string>{"/usr/bin/curl",
                                         "-sS",
                                         "--noproxy",
                                         "*",
                                         "-H",
                                         "Expect:",
                                         "--data-binary",
                                         "@" + path,
                                         driver::fmt("http://127.0.0.1:%d/upload", port)};
       }},
      {"python3_urllib_post",
       [](int port, const std::string &path) {
         // The empty ProxyHandler replaces the default one that reads the environment.
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import sys, urllib.request\n"
             "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
             "r = opener.open('http://127.0.0.1:%s/upload' % sys.argv[1], data=open(sys.argv[2], "
             "'rb').read())\n"
             "sys.exit(0 if r.status == 200 else 2)\n",
             std::to_string(port), path};
       }},
      {"python3_httpx_post",
       [](int port, const std::string &path) {
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import sys, httpx\n"
             "r = httpx.Client(trust_env=False).post('http://127.0.0.1:%s/upload' % sys.argv[1],\n"
             "                                       content=open(sys.argv[2], 'rb').read())\n"
             "sys.exit(0 if r.status_code == 200 else 2)\n",
             std::to_string(port), path};
       }},
      {"python3_aiohttp_post",
       [](int port, const std::string &path) {
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import asyncio, sys, aiohttp\n"
             "async def main(port, path):\n"
             "    async with aiohttp.ClientSession(trust_env=False) as s:\n"
             "        async with s.post('http://127.0.0.1:%d/upload' % port, data=open(path, "
             "'rb').read()) as r:\n"
             "            sys.exit(0 if r.status == 200 else 2)\n"
             "asyncio.run(main(int(sys.argv[1]), sys.argv[2]))\n",
             std::to_string(port), path};
       }},
      {"python3_asyncio_write",
       [](int port, const std::string &path) {
         // No HTTP here: the sink takes the bytes as raw and ends at the close. wait_closed keeps
         // the loop running until the buffered data is out.
         return std::vector<std::string>{
             "/usr/bin/python3", "-c",
             "import asyncio, sys\n"
             "async def main(port, path):\n"
             "    r, w = await asyncio.open_connection('127.0.0.1', port)\n"
             "    w.write(open(path, 'rb').read())\n"
             "    await w.drain()\n"
             "    w.close(); await w.wait_closed()\n"
             "asyncio.run(main(int(sys.argv[1]), sys.argv[2]))\n",
             std::to_string(port), path};
       }},
      {"wget_post_file",
       [](int port, const std::string &path) {
         return std::vector<std::string>{"/usr/bin/wget",
                                         "-q",
                                         "--no-proxy",
                                         "-O",
                                         "/dev/null",
                                         "--post-file=" + path,
                                         driver::fmt("http://127.0.0.1:%d/upload", port)};
       }},
      {"node_socket_write_pieces",
       [](int port, const std::string &path) {
         // The writes are queued without waiting for each other; s.end() closes only after they
         // are flushed, and the process exits on 'close'. subarray clamps its end, so the last
         // piece may be shorter.
         return std::vector<std::string>{
             "/usr/bin/node", "-e",
             "const net = require('net'), fs = require('fs');\n"
             "const data = fs.readFileSync(process.argv[2]);\n"
             "const s = net.connect(+process.argv[1], '127.0.0.1', () => {\n"
             "  for (let at = 0; at < data.length; at += 16384) s.write(data.subarray(at, at + "
             "16384));\n"
             "  s.end(); });\n"
             "s.on('close', () => process.exit(0));\n",
             std::to_string(port), path};
       }},
      {"python3_sendall",
       [](int port, const std::string &path) { return python_upload("sendall", port, path); }},
      {"python3_sendmsg",
       [](int port, const std::string &path) { return python_upload("sendmsg", port, path); }},
      {"python3_writev",
       [](int port, const std::string &path) { return python_upload("writev", port, path); }},
      {"python3_sendfile",
       [](int port, const std::string &path) { return python_upload("sendfile", port, path); }},
      {"python3_os_sendfile",
       [](int port, const std::string &path) { return python_upload("os_sendfile", port, path); }},
      {"python3_splice",
       [](int port, const std::string &path) { return python_upload("splice", port, path); }},
      {"python3_os_write",
       [](int port, const std::string &path) { return python_upload("os_write", port, path); }},
      {"node_http_request",
       [](int port, const std::string &path) {
         // The explicit Content-Length avoids chunked encoding, whose framing the sink would count
         // as body. res.resume() discards the reply; without a reader 'end' would not fire.
         return std::vector<std::string>{
             "/usr/bin/node", "-e",
             "const http = require('http'), fs = require('fs');\n"
             "const data = fs.readFileSync(process.argv[2]);\n"
             "const req = http.request({host: '127.0.0.1', port: +process.argv[1], method: "
             "'POST',\n"
             "  path: '/upload', headers: {'Content-Length': data.length}}, res => {\n"
             "  res.resume(); res.on('end', () => process.exit(0)); });\n"
             "req.on('error', e => { console.log('error=' + e.message); process.exit(2); });\n"
             "req.end(data);\n",
             std::to_string(port), path};
       }},
  };
  return all;
}

inline void PrintTo(const Uploader &u, std::ostream *os) { *os << u.name; }

// Changes the calling process's own environment, which the clients inherit. unsetenv is not safe
// beside threads that read the environment, so call this before starting any.
inline void drop_proxies() {
  for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    unsetenv(proxy);
}

}  // namespace http
