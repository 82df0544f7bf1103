// Real programs from Debian, unmodified, download a file from a small HTTP
// server on 127.0.0.1 (run by this test, not preloaded) with the library
// preloaded: the file must arrive byte for byte and the trace must show the
// connection tracked and its bytes passing through the read queue. Event-loop
// clients (asyncio, node) download from a server that keeps the connection
// open, so that only the library's own readiness can end their waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "driver_util.h"
#include "http_util.h"

namespace {

constexpr double kProgramTimeout = 45.0;
constexpr size_t kFileSize = 50000;
constexpr int kAcceptPollMillis = 100;

// Answers every GET on a connection with one body and keeps the connection
// open for the next request until the client closes it.
class KeepAliveServer {
 public:
  // With a piece size, the reply goes out in pieces of that many bytes, one
  // every kPieceMillis, as from a slow peer.
  explicit KeepAliveServer(std::string body, size_t piece = 0)
      : body_(std::move(body)), piece_(piece) {
    listener_ = http::listen_loopback(8, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return driver::fmt("http://127.0.0.1:%d/file.bin", port_); }
  int requests() const { return requests_; }

 private:
  // Waits up to one poll period for fd to become readable.
  bool readable(int fd) {
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, kAcceptPollMillis) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char chunk[2048];
      while (!stop_) {
        if (!readable(conn)) continue;
        ssize_t n = recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        request.erase(0, end + 4);
        ++requests_;
        std::string reply = driver::fmt(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %zu\r\nConnection: keep-alive\r\n\r\n",
            body_.size());
        reply += body_;
        size_t sent = 0;
        while (sent < reply.size()) {
          size_t len = reply.size() - sent;
          if (piece_ > 0 && len > piece_) len = piece_;
          ssize_t k = send(conn, reply.data() + sent, len, MSG_NOSIGNAL);
          if (k <= 0) break;
          sent += static_cast<size_t>(k);
          if (piece_ > 0) usleep(kPieceMillis * 1000);
        }
      }
      close(conn);
    }
  }

  static constexpr int kPieceMillis = 50;
  std::string body_;
  size_t piece_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// curl, wget and Python's urllib from the shared list of clients.
std::vector<http::Client> debian_programs() {
  std::vector<http::Client> picked;
  for (const http::Client &c : http::clients())
    for (const char *name : {"curl", "wget", "python3_urllib"})
      if (std::string(c.name) == name) picked.push_back(c);
  return picked;
}

class RealProgram : public ::testing::TestWithParam<http::Client> {};

TEST_P(RealProgram, DownloadsByteExactThroughTheReadQueue) {
  for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  const std::string body = http::binary_body(kFileSize);
  http::Server server(body);
  const std::string out = driver::fmt("/tmp/ratewall-download-%d-%s", getpid(), GetParam().name);
  driver::Run run =
      driver::run(GetParam().argv(server.url(), out), {"KARVEL_BPS=16384"}, kProgramTimeout);
  const std::string got = driver::slurp(out);
  unlink(out.c_str());
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the file differs from what the server sent";
  EXPECT_GE(driver::lines_matching(run.err, "        >> tracking socket {N}"), 1u);
  EXPECT_GE(driver::lines_matching(run.err, "      >> ratelim_put(len={N})"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Debian, RealProgram, ::testing::ValuesIn(debian_programs()),
                         [](const ::testing::TestParamInfo<http::Client> &c) {
                           return std::string(c.param.name);
                         });

// Event-loop clients on a keep-alive connection: each one's wait for the
// rest of the body can only end through the library's readiness, since the
// kernel holds nothing more and the server keeps the connection open.
struct EventClient {
  const char *name;
  std::vector<std::string> (*argv)(const std::string &url, const std::string &out);
};

const EventClient kAsyncio = {
    "asyncio", [](const std::string &url, const std::string &out) {
      return std::vector<std::string>{
          "/usr/bin/python3", "-c",
          "import asyncio, sys, urllib.parse\n"
          "async def main():\n"
          "    u = urllib.parse.urlparse(sys.argv[1])\n"
          "    r, w = await asyncio.open_connection(u.hostname, u.port)\n"
          "    w.write(f'GET {u.path} HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'.encode())\n"
          "    head = await r.readuntil(b'\\r\\n\\r\\n')\n"
          "    n = [int(l.split(b':')[1]) for l in head.split(b'\\r\\n')\n"
          "         if l.lower().startswith(b'content-length')][0]\n"
          "    body = await r.readexactly(n)\n"
          "    open(sys.argv[2], 'wb').write(body)\n"
          "    w.close()\n"
          "asyncio.run(main())\n",
          url, out};
    }};

const EventClient kNodeHttp = {
    "node_http_get", [](const std::string &url, const std::string &out) {
      return std::vector<std::string>{
          "/usr/bin/node", "-e",
          "const http = require('http'), fs = require('fs');\n"
          "const agent = new http.Agent({keepAlive: true});\n"
          "http.get(process.argv[1], {agent}, res => {\n"
          "  const parts = [];\n"
          "  res.on('data', d => parts.push(d));\n"
          "  res.on('end', () => { fs.writeFileSync(process.argv[2], Buffer.concat(parts));\n"
          "                        agent.destroy(); });\n"
          "}).on('error', e => { console.log('error=' + e.code); process.exit(1); });\n",
          url, out};
    }};

const EventClient kNodeSocket = {
    "node_net_socket", [](const std::string &url, const std::string &out) {
      return std::vector<std::string>{
          "/usr/bin/node", "-e",
          "const net = require('net'), fs = require('fs');\n"
          "const u = new URL(process.argv[1]);\n"
          "const s = net.connect(+u.port, u.hostname,\n"
          "  () => s.write(`GET ${u.pathname} HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n`));\n"
          "let got = Buffer.alloc(0);\n"
          "s.on('data', d => {\n"
          "  got = Buffer.concat([got, d]);\n"
          "  const end = got.indexOf('\\r\\n\\r\\n');\n"
          "  if (end < 0) return;\n"
          "  const n = +/content-length: *(\\d+)/i.exec(got.slice(0, end).toString())[1];\n"
          "  if (got.length < end + 4 + n) return;\n"
          "  fs.writeFileSync(process.argv[2], got.slice(end + 4, end + 4 + n));\n"
          "  s.destroy();\n"
          "});\n"
          "s.on('error', e => { console.log('error=' + e.code); process.exit(1); });\n",
          url, out};
    }};

struct KeepAlive {
  EventClient client;
  const char *bps;
};

void PrintTo(const KeepAlive &k, std::ostream *os) { *os << k.client.name << "_" << k.bps; }

class KeepAliveDownload : public ::testing::TestWithParam<KeepAlive> {};

constexpr size_t kKeepAliveBody = 20000;
constexpr double kEventClientTimeout = 25.0;

TEST_P(KeepAliveDownload, FinishesByteExact) {
  const KeepAlive &k = GetParam();
  const std::string body = http::binary_body(kKeepAliveBody);
  KeepAliveServer server(body);
  const std::string out =
      driver::fmt("/tmp/ratewall-keepalive-%d-%s-%s", getpid(), k.client.name, k.bps);
  unlink(out.c_str());
  driver::Run run = driver::run(k.client.argv(server.url(), out),
                                {std::string("KARVEL_BPS=") + k.bps}, kEventClientTimeout);
  const std::string got = driver::slurp(out);
  unlink(out.c_str());
  ASSERT_FALSE(run.timed_out) << "hung with " << got.size() << " bytes written";
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the file differs from what the server sent";
  EXPECT_GE(driver::lines_matching(run.err, "        >> tracking socket {N}"), 1u);
  EXPECT_GE(driver::lines_matching(run.err, "      >> ratelim_put(len={N})"), 1u);
}

INSTANTIATE_TEST_SUITE_P(EventLoops, KeepAliveDownload,
                         ::testing::Values(KeepAlive{kAsyncio, "0"}, KeepAlive{kAsyncio, "4096"},
                                           KeepAlive{kAsyncio, "65536"}, KeepAlive{kNodeHttp, "0"},
                                           KeepAlive{kNodeHttp, "4096"},
                                           KeepAlive{kNodeHttp, "65536"},
                                           KeepAlive{kNodeSocket, "0"},
                                           KeepAlive{kNodeSocket, "4096"},
                                           KeepAlive{kNodeSocket, "65536"}),
                         [](const ::testing::TestParamInfo<KeepAlive> &c) {
                           return std::string(c.param.client.name) + "_bps" + c.param.bps;
                         });

// asyncio's sockets are non-blocking through ioctl, not fcntl: a read the
// budget refuses must fail with EAGAIN, never sleep inside the event loop.
// A 50 ms ticker runs beside a download from a peer that sends in pieces.
TEST(EventLoopBlocking, AsyncioTickerKeepsTicking) {
  const std::string body = http::binary_body(kKeepAliveBody);
  KeepAliveServer server(body, 10000);
  const std::string out = driver::fmt("/tmp/ratewall-ticker-%d", getpid());
  unlink(out.c_str());
  driver::Run run =
      driver::run({"/usr/bin/python3", "-c",
                   "import asyncio, sys, time, urllib.parse\n"
                   "gaps = []\n"
                   "async def ticker():\n"
                   "    last = time.monotonic()\n"
                   "    while True:\n"
                   "        await asyncio.sleep(0.05)\n"
                   "        now = time.monotonic(); gaps.append(now - last); last = now\n"
                   "async def main():\n"
                   "    t = asyncio.ensure_future(ticker())\n"
                   "    u = urllib.parse.urlparse(sys.argv[1])\n"
                   "    r, w = await asyncio.open_connection(u.hostname, u.port)\n"
                   "    w.write(f'GET {u.path} HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'.encode())\n"
                   "    head = await r.readuntil(b'\\r\\n\\r\\n')\n"
                   "    n = [int(l.split(b':')[1]) for l in head.split(b'\\r\\n')\n"
                   "         if l.lower().startswith(b'content-length')][0]\n"
                   "    open(sys.argv[2], 'wb').write(await r.readexactly(n))\n"
                   "    w.close(); t.cancel()\n"
                   "    print('max_gap_ms=%d ticks=%d' % (max(gaps) * 1000, len(gaps)))\n"
                   "asyncio.run(main())\n",
                   server.url(), out},
                  {"KARVEL_BPS=4096"}, kEventClientTimeout);
  const std::string got = driver::slurp(out);
  unlink(out.c_str());
  ASSERT_FALSE(run.timed_out) << "hung with " << got.size() << " bytes written";
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(got == body);
  EXPECT_GT(driver::num(run, "ticks"), 10);
  EXPECT_LT(driver::num(run, "max_gap_ms"), 400) << "the event loop stalled in a read";
}

// wget started with its error stream closed opens its output file on
// descriptor 2: not one trace line may end up in it.
TEST(ClosedErrorStream, WgetOutputHoldsTheBodyAlone) {
  for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  const std::string body = http::binary_body(65536);
  http::Server server(body);
  const std::string out = driver::fmt("/tmp/ratewall-wget-closed-%d", getpid());
  driver::Run run = driver::run({"/usr/bin/wget", "-q", "--no-proxy", "-O", out, server.url()},
                                {"KARVEL_BPS=65536"}, kProgramTimeout, true);
  const std::string got = driver::slurp(out);
  unlink(out.c_str());
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the file differs from what the server sent";
}

}  // namespace
