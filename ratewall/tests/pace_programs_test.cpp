// Real programs from Debian, unmodified, download 256 KiB from a local HTTP
// server with the library preloaded in the stream pace at 65536 bytes per
// second: whatever their read sizes, the download takes the four seconds the
// budget asks for (from an empty budget), byte for byte.
#include "driver_util.h"
#include "http_util.h"

namespace {

constexpr double kProgramTimeout = 40.0;
constexpr size_t kBody = 256 * 1024;
constexpr double kBudget = 65536;

class StreamProgram : public ::testing::TestWithParam<http::Client> {};

TEST_P(StreamProgram, DownloadTakesTheTimeTheBudgetAsksFor) {
  http::drop_proxies();
  const std::string body = http::binary_body(kBody);
  http::Server server(body);
  const std::string out = driver::fmt("/tmp/ratewall-pace-%d-%s", getpid(), GetParam().name);
  driver::Run run = driver::run(GetParam().argv(server.url(), out),
                                {"KARVEL_PACE=stream", "KARVEL_BPS=65536"}, kProgramTimeout);
  const std::string got = driver::slurp(out);
  unlink(out.c_str());
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes, not the body";
  EXPECT_GE(run.seconds, 3.0);
  EXPECT_LE(static_cast<double>(kBody) / (kBudget * run.seconds), 1.10);
  EXPECT_GE(driver::lines_matching(run.err, "        >> tracking socket {N}"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Debian, StreamProgram, ::testing::ValuesIn(http::clients()),
    [](const ::testing::TestParamInfo<http::Client> &c) { return std::string(c.param.name); });

} // namespace
