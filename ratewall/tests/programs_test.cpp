// Real programs from Debian, unmodified, download a file from a small HTTP
// server on 127.0.0.1 (run by this test, not preloaded) with the library
// preloaded: the file must arrive byte for byte and the trace must show the
// connection tracked and its bytes passing through the read queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "driver_util.h"

namespace {

constexpr double kProgramTimeout = 45.0;
constexpr size_t kFileSize = 50000;
constexpr int kAcceptPollMillis = 100;
constexpr int kRequestReads = 100;

// Serves one body to every GET until stopped; one connection at a time.
class HttpServer {
 public:
  explicit HttpServer(std::string body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return driver::fmt("http://127.0.0.1:%d/file.bin", port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry = {listener_, POLLIN, 0};
      if (poll(&entry, 1, kAcceptPollMillis) <= 0) continue;
      int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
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
      }
      close(conn);
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Every byte value, in an order that repeats only after the whole file.
std::string binary_body() {
  std::string body(kFileSize, '\0');
  unsigned x = 12345;
  for (char &c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return body;
}

struct Program {
  const char *name;
  std::vector<std::string> (*argv)(const std::string &url, const std::string &out);
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

class RealProgram : public ::testing::TestWithParam<Program> {};

TEST_P(RealProgram, DownloadsByteExactThroughTheReadQueue) {
  for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  const std::string body = binary_body();
  HttpServer server(body);
  const std::string out = driver::fmt("/tmp/ratewall-download-%d-%s", getpid(), GetParam().name);
  driver::Run run = driver::run(GetParam().argv(server.url(), out), {"KARVEL_BPS=16384"},
                                kProgramTimeout);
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

INSTANTIATE_TEST_SUITE_P(
    Debian, RealProgram,
    ::testing::Values(
        Program{"curl",
                [](const std::string &url, const std::string &out) {
                  return std::vector<std::string>{"/usr/bin/curl", "-sS", "--noproxy", "*", "-o",
                                                  out, url};
                }},
        Program{"wget",
                [](const std::string &url, const std::string &out) {
                  return std::vector<std::string>{"/usr/bin/wget", "-q", "--no-proxy", "-O", out,
                                                  url};
                }},
        Program{"python3_urllib",
                [](const std::string &url, const std::string &out) {
                  return std::vector<std::string>{
                      "/usr/bin/python3", "-c",
                      "import sys, urllib.request\n"
                      "data = urllib.request.urlopen(sys.argv[1]).read()\n"
                      "open(sys.argv[2], 'wb').write(data)\n",
                      url, out};
                }}),
    [](const ::testing::TestParamInfo<Program> &c) { return std::string(c.param.name); });

} // namespace
