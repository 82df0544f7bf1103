// Golden trace lines: every replaced entry point and branch, run in a client
// with the library preloaded. Expected lines are rebuilt from the addresses
// and descriptors the client reports; {P} stands for a pointer the client
// cannot see (the library's own locals and buffers), {N} for a number.
#include "driver_util.h"

using driver::fmt;
using driver::lines_are;
using Lines = std::vector<std::string>;

namespace {

// In seconds. A call that blocks where it should return, such as the select without a timeout,
// then fails its test instead of hanging the whole run.
constexpr double kClientTimeout = 20.0;

// Each test gets a fresh fixture, calls start() once and then checks two views of the same run:
// trace lines by section from stderr, and reported values by key from stdout.
struct Golden : ::testing::Test {
  driver::Run run;
  std::map<std::string, Lines> part;

  // Must return void, because the ASSERT macros leave the function with a plain return. The trace
  // is split into sections only after the client has ended in time with status 0. Each env entry
  // has the form NAME=value.
  void start(const char *scenario, std::vector<std::string> env = {}) {
    run = driver::run({TRACE_CLIENT, scenario}, env, kClientTimeout);
    ASSERT_FALSE(run.timed_out) << run.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    part = driver::sections(run.err);
  }
  // The pointer leads into run.values and holds until run is replaced. A missing key fails the
  // test but still yields a string, "?", so the caller can go on formatting and n() gives 0.
  const char *v(const char *key) {
    auto it = run.values.find(key);
    EXPECT_NE(it, run.values.end()) << "client did not report " << key << "\n" << run.out;
    return it == run.values.end() ? "?" : it->second.c_str();
  }
  int n(const char *key) { return atoi(v(key)); }
};

// The two lines of a grant; queue and max as given, result as a pattern.
Lines grant(const std::string &queue, size_t max, int flags, const std::string &result) {
  // The third argument stays a pattern because it points to something inside the library. The
  // flags are the recv flags as a number: 2 for MSG_PEEK, 64 for MSG_DONTWAIT, 66 for both.
  return {fmt("        >> ratelim_get(%s, {P}, %zu, %d)...", queue.c_str(), max, flags),
          "            >> ratelim_get(...) = " + result};
}
// What a grant shows when nothing is queued: no bytes and no record.
const char *kEmptyGrant = "0 {r=(nil) r->pos=0 r->len=0}";

// Flattens the pieces in the order given. It lets single lines in braces stand next to the two
// lines that grant() returns.
Lines join(std::initializer_list<Lines> pieces) {
  Lines all;
  for (const Lines &p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A peek of count bytes on an empty queue: the kernel read brings `bytes`,
// which are queued and shown, none consumed.
Lines peek_from_kernel(int fd, const char *buf, const std::string &queue, size_t count,
                       const std::string &bytes) {
  // May be smaller than count. With count 64 and ten bytes waiting, the request lines show 64,
  // while the put and the second result show 10.
  const size_t n = bytes.size();
  // The order is the check: the queue is asked first and is empty, the kernel read fills the
  // caller's buffer, the bytes are queued, and the same request is made again. The position stays
  // at 0 in the second result because a peek consumes nothing.
  return join({{fmt("    >> intercepted recv(%d, %s, %zu, 2(MSG_PEEK,)", fd, buf, count)},
               grant(queue, count, 2, kEmptyGrant),
               {fmt("        >> syscall(SYS_READ, %d, %s, %zu)", fd, buf, count),
                fmt("      >> ratelim_put(len=%zu)", n)},
               grant(queue, count, 2, fmt("%zu {r={P} r->pos=0 r->len=%zu}", n, n)),
               {fmt("recv()ed %zu bytes: %s", n, bytes.c_str())}});
}

// The numbers in the lines are Linux constants: families 1, 2 and 10 are AF_UNIX, AF_INET and
// AF_INET6, and types 1 and 2 are stream and datagram. A call that is not tracked, whether for its
// family or because it failed, shows its domain in place of the tracking line.
TEST_F(Golden, SocketTracksInternetFamiliesOnly) {
  start("socket");
  int inet = n("inet"), unix_fd = n("unix"), inet6 = n("inet6"), dgram = n("dgram");
  EXPECT_TRUE(lines_are(part["inet"], {fmt("    >> intercepted socket(2, 1, 0) = %d", inet),
                                       fmt("        >> tracking socket %d", inet)}));
  EXPECT_TRUE(lines_are(part["unix"],
                        {fmt("    >> intercepted socket(1, 1, 0) = %d", unix_fd), "domain = 1"}));
  EXPECT_TRUE(
      lines_are(part["failed"], {"    >> intercepted socket(2, 12345, 0) = -1", "domain = 2"}));
  EXPECT_STREQ(v("failed_errno"), "22");
  EXPECT_TRUE(lines_are(part["inet6"], {fmt("    >> intercepted socket(10, 1, 0) = %d", inet6),
                                        fmt("        >> tracking socket %d", inet6)}));
  EXPECT_TRUE(lines_are(part["dgram"], {fmt("    >> intercepted socket(2, 2, 0) = %d", dgram),
                                        fmt("        >> tracking socket %d", dgram)}));
  // In the order inet, unix, inet6, dgram. The unix socket's record keeps 0, which is also what a
  // closed socket's record goes back to.
  EXPECT_STREQ(v("domains"), "2,0,10,2");
  EXPECT_TRUE(lines_are(part["close-tracked"],
                        {fmt("    >> intercepted close(%d)", inet), "        >> it's a socket"}));
  EXPECT_STREQ(v("closed"), "0");
  EXPECT_STREQ(v("domain_after"), "0");
  // Without the "it's a socket" line, which belongs to tracked descriptors.
  EXPECT_TRUE(lines_are(part["close-untracked"], {fmt("    >> intercepted close(%d)", unix_fd)}));
  EXPECT_STREQ(v("closed_untracked"), "0");
}

TEST_F(Golden, FcntlFormsAndTheNonBlockingMark) {
  start("fcntl");
  int s = n("s"), p = n("pipe");
  // Kept in a variable because fcntl64 must give the very same lines. Command 4 is F_SETFL and
  // 2048 is O_NONBLOCK. The second line belongs to calls that set that flag, so turning it off is
  // expected to show one line.
  const Lines setfl_on = {fmt("    >> intercepted fcntl(%d, 4, 2048)", s),
                          fmt("      >> fcntl(%d, F_SETFL, &O_NONBLOCK)", s)};
  EXPECT_TRUE(lines_are(part["setfl-on"], setfl_on));
  EXPECT_STREQ(v("nonblocking"), "1");
  EXPECT_TRUE(lines_are(part["setfl-off"], {fmt("    >> intercepted fcntl(%d, 4, 0)", s)}));
  EXPECT_STREQ(v("nonblocking_off"), "0");
  EXPECT_TRUE(lines_are(part["getfl"], {fmt("    >> intercepted fcntl(%d, 3)", s)}));
  EXPECT_STREQ(v("getfl_rdwr"), "1");
  // F_GETFD is called with two arguments; the third one shown is whatever was there.
  EXPECT_TRUE(lines_are(part["getfd"], {fmt("    >> intercepted fcntl(%d, 1, {I})", s)}));
  EXPECT_STREQ(v("getfd"), "0");
  EXPECT_TRUE(lines_are(part["setfd"], {fmt("    >> intercepted fcntl(%d, 2, 0x1)", s)}));
  EXPECT_STREQ(v("cloexec"), "1");
  EXPECT_TRUE(lines_are(part["dupfd"], {fmt("    >> intercepted fcntl(%d, 0)", s)}));
  // A lower bound only, since number 10 itself may already be taken in the client.
  EXPECT_GE(n("dup"), 10);
  EXPECT_STREQ(v("dup_tracked"), "0");
  EXPECT_TRUE(lines_are(part["pipe-setfl"], {fmt("    >> intercepted fcntl(%d, 4, 2048)", p),
                                             fmt("      >> fcntl(%d, F_SETFL, &O_NONBLOCK)", p)}));
  // The mark is kept by descriptor number even for a pipe, which has no tracked domain.
  EXPECT_STREQ(v("pipe_nonblocking"), "1");
  EXPECT_TRUE(lines_are(part["fcntl64"], setfl_on));
  EXPECT_STREQ(v("nonblocking64"), "1");
  // Both lines appear although the kernel refuses the call with EBADF (9), so they say what was
  // asked for and not that it worked.
  EXPECT_TRUE(lines_are(part["bad-fd"], {"    >> intercepted fcntl(-1, 4, 2048)",
                                         "      >> fcntl(-1, F_SETFL, &O_NONBLOCK)"}));
  EXPECT_STREQ(v("badfd"), "-1");
  EXPECT_STREQ(v("badfd_errno"), "9");
  // Confirms that the number was reused. Without that, the next check would look at a record that
  // was never marked.
  EXPECT_EQ(n("again"), s);
  EXPECT_STREQ(v("nonblocking_again"), "0");
}

// One trace section of a scenario and the lines it must hold.
struct Section {
  const char *name;
  Lines lines;
};

// One value the client reported and what it must be.
struct Reported {
  // Kept as text, so that numbers, strings and values such as "0,(nil)" go through one comparison.
  const char *key;
  std::string value;
};

TEST_F(Golden, TrackedSocketCallsWithoutCap) {
  start("io", {"KARVEL_BPS=0"});
  const int c = n("client"), lone = n("lone");
  const std::string b = v("buf"), rq = v("rq"), wq = v("wq"), e = v("entry");
  const char *cb = b.c_str();
  // The request made by a plain 64-byte read that finds nothing queued.
  const Lines empty_queue = grant(rq, 64, 0, kEmptyGrant);

  // The entries depend on each other, because the queue carries over from step to step: a change
  // to one count in the client shifts pos in later lines. Ten bytes are queued first, then pos
  // goes 3, 3, 3, 5, 5, 10. Poll and select test the queue with a one-byte peek (max 1, flags 2),
  // which is why pos stays at 3 for both. When the queue has data the lines show no SYS_READ and
  // no kernel poll. The send, sendto and recvfrom entries have no grant lines, unlike write and
  // read.
  const Section expected[] = {
      {"peek-kernel", peek_from_kernel(c, cb, rq, 64, "0123456789")},
      {"read-queued", join({{fmt("    >> intercepted read(%d, %s, 3)", c, cb)},
                            grant(rq, 3, 0, "3 {r={P} r->pos=3 r->len=10}"),
                            {"012", "    << done with read()..."}})},
      {"poll-queued", join({{"    >> intercepted poll({P}, 1, 0)"},
                            grant(rq, 1, 2, "1 {r={P} r->pos=3 r->len=10}"),
                            {"      >> do_poll({P}, 1, 0) = 1"}})},
      {"select-queued",
       join({{fmt("    >> intercepted select(%d, %s, (nil), (nil), (nil))", c + 1, v("rset"))},
             grant(rq, 1, 2, "1 {r={P} r->pos=3 r->len=10}")})},
      {"recv-dontwait", join({{fmt("    >> intercepted recv(%d, %s, 2, 64(MSG_DONTWAIT,)", c, cb)},
                              grant(rq, 2, 64, "2 {r={P} r->pos=5 r->len=10}"),
                              {"recv()ed 2 bytes: 34"}})},
      {"recv-peek-dontwait",
       join({{fmt("    >> intercepted recv(%d, %s, 1, 66(MSG_PEEK,MSG_DONTWAIT,)", c, cb)},
             grant(rq, 1, 66, "1 {r={P} r->pos=5 r->len=10}"),
             {"recv()ed 1 bytes: 5"}})},
      {"recv-plain", join({{fmt("    >> intercepted recv(%d, %s, 64, 0()", c, cb)},
                           grant(rq, 64, 0, "5 {r={P} r->pos=10 r->len=10}"),
                           {"recv()ed 5 bytes: 56789"}})},
      // The kernel read of a "do not wait" call does not wait, and EAGAIN
      // shows no result line.
      {"recv-empty-dontwait",
       join({{fmt("    >> intercepted recv(%d, %s, 64, 64(MSG_DONTWAIT,)", c, cb)},
             grant(rq, 64, 64, kEmptyGrant),
             {fmt("        >> syscall(SYS_READ, %d, %s, 64)", c, cb),
              "read returned -1, errno=11 (EAGAIN=11)"}})},
      {"poll-empty", join({{fmt("    >> intercepted poll(%s, 1, 0)", e.c_str())},
                           grant(rq, 1, 2, kEmptyGrant),
                           {fmt("      >> do_poll(%s, 1, 0) = 0", e.c_str()),
                            fmt("      >> poll(%s, 1, 0) = 0", e.c_str())}})},
      {"select-empty", join({{fmt("    >> intercepted select(%d, %s, (nil), (nil), %s)", c + 1,
                                  v("rset"), v("tv"))},
                             grant(rq, 1, 2, kEmptyGrant)})},
      {"read-zero", join({{fmt("    >> intercepted read(%d, %s, 0)", c, cb)},
                          grant(rq, 0, 0, kEmptyGrant),
                          {fmt("        >> syscall(SYS_READ, %d, %s, 0)", c, cb), "",
                           "    << done with read()..."}})},
      // errno left at EAGAIN by an earlier call does not stop the kernel read.
      {"stale-eagain", join({{fmt("    >> intercepted read(%d, %s, 64)", c, cb)},
                             empty_queue,
                             {fmt("        >> syscall(SYS_READ, %d, %s, 64)", c, cb),
                              "      >> ratelim_put(len=2)"},
                             grant(rq, 64, 0, "2 {r={P} r->pos=2 r->len=2}"),
                             {"xy", "    << done with read()..."}})},
      {"write", join({{fmt("    >> intercepted write(%d, %s, 5)", c, v("hello")), "hello",
                       "      >> ratelim_put(len=5)"},
                      grant(wq, 5, 0, "5 {r={P} r->pos=5 r->len=5}")})},
      {"write-zero", join({{fmt("    >> intercepted write(%d, %s, 0)", c, v("hello")), "",
                            "      >> ratelim_put(len=0)"},
                           grant(wq, 0, 0, kEmptyGrant)})},
      {"send", {fmt("    >> intercepted send(%d, %s, 4, 0)", c, v("ping")), "ping"}},
      {"sendto",
       {fmt("    >> intercepted sendto(%d, %s, 4, 0, (nil), 0)", c, v("pong")),
        "sendto()ed 4 bytes: pong"}},
      {"recvfrom",
       {fmt("    >> intercepted recvfrom(%d, %s, 64, 0, (nil), (nil))", c, cb),
        "recvfrom()ed 3 bytes: ..."}},
      {"read-error",
       join({{fmt("    >> intercepted socket(2, 1, 0) = %d", lone),
              fmt("        >> tracking socket %d", lone),
              fmt("    >> intercepted read(%d, %s, 16)", lone, cb)},
             grant(v("lone_rq"), 16, 0, kEmptyGrant),
             {fmt("        >> syscall(SYS_READ, %d, %s, 16)", lone, cb),
              "read returned -1, errno=107 (EAGAIN=11)", "", "    << done with read()..."}})},
      {"close", {fmt("    >> intercepted close(%d)", c), "        >> it's a socket"}},
  };
  // Indexing part with a name the client never marked yields an empty list, so a misspelled
  // section shows up as missing lines. EXPECT lets the loop go on and report all sections that
  // differ.
  for (const Section &s : expected) {
    EXPECT_TRUE(lines_are(part[s.name], s.lines)) << "section " << s.name;
  }

  // Results as the calling program sees them, which the trace lines do not always show. For
  // example, the empty recv must give -1 with errno 11 (EAGAIN), and the read on the unconnected
  // socket -1 with 107 (ENOTCONN).
  const Reported reported[] = {
      {"peek", "10"},
      {"poll", "1"},
      {"revents", "1"},
      {"select", "1"},
      {"isset", "1"},
      {"queue_empty", "1"},
      {"empty_dontwait", "-1"},
      {"empty_errno", "11"},
      {"select_empty", "0"},
      {"read_zero", "0"},
      {"stale", "2"},
      {"write", "5"},
      {"write_queue_empty", "1"},
      {"peer_got", "hello"},
      {"write_zero", "0"},
      {"peer_got2", "pingpong"},
      {"recvfrom", "3"},
      {"read_error", "-1"},
      {"error_errno", "107"},
      {"queued_before_close", "1"},
      {"close", "0"},
      {"after_close", "0,(nil)"},
  };
  for (const Reported &r : reported) {
    // v() returns a C string. Wrapping it makes this a comparison of text and not of addresses.
    EXPECT_EQ(std::string(v(r.key)), r.value) << "reported " << r.key;
  }
}

// None of the expected sections holds a ratelim line: for a descriptor without a tracked domain
// the queues are not consulted. A section shows the call, its payload or result, and for read the
// closing line.
TEST_F(Golden, UntrackedDescriptorsGoStraightToTheKernel) {
  start("untracked");
  const int rd = n("rd"), wr = n("wr"), u0 = n("u0");
  const std::string b = v("buf"), word = v("word");
  // Points into b, which must stay alive and unchanged while cb is in use.
  const char *cb = b.c_str();
  EXPECT_TRUE(lines_are(part["write"],
                        {fmt("    >> intercepted write(%d, %s, 5)", wr, word.c_str()), "pipe!"}));
  EXPECT_STREQ(v("write"), "5");
  EXPECT_TRUE(lines_are(part["read"], {fmt("    >> intercepted read(%d, %s, 64)", rd, cb), "pipe!",
                                       "    << done with read()..."}));
  EXPECT_STREQ(v("read"), "5");
  // Flags reach the kernel on an untracked socket: a peek does not consume.
  EXPECT_TRUE(lines_are(
      part["recv-peek"],
      {fmt("    >> intercepted recv(%d, %s, 64, 2(MSG_PEEK,)", u0, cb), "recv()ed 4 bytes: peek"}));
  EXPECT_TRUE(lines_are(
      part["read-after-peek"],
      {fmt("    >> intercepted read(%d, %s, 64)", u0, cb), "peek", "    << done with read()..."}));
  EXPECT_STREQ(v("read_after_peek"), "4");
  // One line only: a recv that ends in EAGAIN shows no result line, just as on a tracked socket.
  EXPECT_TRUE(lines_are(part["recv-dontwait"],
                        {fmt("    >> intercepted recv(%d, %s, 64, 64(MSG_DONTWAIT,)", u0, cb)}));
  EXPECT_STREQ(v("recv_dontwait"), "-1");
  EXPECT_STREQ(v("dontwait_errno"), "11");
  // A failed read still shows a payload line, which is empty, and the closing line.
  EXPECT_TRUE(lines_are(part["negative-fd"], {fmt("    >> intercepted read(-1, %s, 4)", cb), "",
                                              "    << done with read()..."}));
  EXPECT_STREQ(v("read_negative"), "-1");
  EXPECT_STREQ(v("negative_errno"), "9");
  // The payload is shown although the write fails with EBADF, so its presence does not mean that
  // any byte was sent.
  EXPECT_TRUE(lines_are(part["large-fd"],
                        {fmt("    >> intercepted write(5000, %s, 5)", word.c_str()), "pipe!"}));
  EXPECT_STREQ(v("write_large"), "-1");
  EXPECT_STREQ(v("large_errno"), "9");
  EXPECT_STREQ(v("record_large"), "(nil)");
  EXPECT_STREQ(v("record_negative"), "(nil)");
  const std::string e = v("entries");
  // The two counts differ on purpose. do_poll gives 0 because no entry has queued data, then the
  // kernel's poll reports 2: the readable pipe and the descriptor that is not open.
  EXPECT_TRUE(lines_are(part["poll-pipe"], {fmt("    >> intercepted poll(%s, 3, 0)", e.c_str()),
                                            fmt("      >> do_poll(%s, 3, 0) = 0", e.c_str()),
                                            fmt("      >> poll(%s, 3, 0) = 2", e.c_str())}));
  EXPECT_STREQ(v("poll"), "2");
  // 0 for the skipped negative entry, 1 for POLLIN on the pipe, 32 for POLLNVAL on 5000.
  EXPECT_STREQ(v("revents"), "0,1,32");
}

// The lines name read, recv and poll without the checked suffix, and the extra buffer size does
// not appear in them.
TEST_F(Golden, FortifiedNamesTraceAsThePlainOnes) {
  start("aliases", {"KARVEL_BPS=0"});
  const int c = n("client"), rd = n("rd");
  const std::string b = v("buf"), rq = v("rq"), e = v("entry");
  const char *cb = b.c_str();
  EXPECT_TRUE(lines_are(part["read-chk"], {fmt("    >> intercepted read(%d, %s, 64)", rd, cb),
                                           "chk", "    << done with read()..."}));
  // Ten bytes were sent, but the peek asks for four, so only "0123" is read and queued.
  EXPECT_TRUE(lines_are(part["recv-chk"], peek_from_kernel(c, cb, rq, 4, "0123")));
  EXPECT_TRUE(
      lines_are(part["poll-chk"], join({{fmt("    >> intercepted poll(%s, 1, 0)", e.c_str())},
                                        grant(rq, 1, 2, "1 {r={P} r->pos=0 r->len=4}"),
                                        {fmt("      >> do_poll(%s, 1, 0) = 1", e.c_str())}})));
  // The queue still has four bytes, so the request for 64 is served from it alone. No SYS_READ
  // line is expected, and the six bytes left in the kernel are not fetched.
  EXPECT_TRUE(
      lines_are(part["read-tracked-chk"], join({{fmt("    >> intercepted read(%d, %s, 64)", c, cb)},
                                                grant(rq, 64, 0, "4 {r={P} r->pos=4 r->len=4}"),
                                                {"0123", "    << done with read()..."}})));
  EXPECT_STREQ(v("read_tracked_chk"), "4");
}

TEST_F(Golden, TraceNeverGoesIntoASocketOnDescriptorTwo) {
  start("stderr-socket");
  EXPECT_STREQ(v("fd"), "2");
  EXPECT_STREQ(v("sent"), "4");
  EXPECT_STREQ(v("sent2"), "4");
  // Only the payloads, none of the trace lines that mention them.
  EXPECT_STREQ(v("peer_got"), "datamore");
  // The trace goes on to the error stream the program started with.
  const std::vector<std::string> &after = part["close-stderr"];
  ASSERT_GE(after.size(), 3u);
  EXPECT_TRUE(lines_are({after[0], after[1], after[2]},
                        {"    >> intercepted close(2)", "    >> intercepted socket(2, 1, 0) = 2",
                         "        >> tracking socket 2"}));
}

}  // namespace
