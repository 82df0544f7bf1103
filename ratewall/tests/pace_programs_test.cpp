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

INSTANTIATE_TEST_SUITE_P(Debian, StreamProgram, ::testing::ValuesIn(http::clients()),
                         [](const ::testing::TestParamInfo<http::Client> &c) {
                           return std::string(c.param.name);
                         });

class StreamUpload : public ::testing::TestWithParam<http::Uploader> {};

// 64 KiB uploaded at 16384 bytes a second in the stream pace: the body
// arrives at the budget (first to last byte at the peer), whole.
TEST_P(StreamUpload, BodyArrivesAtTheBudget) {
  http::drop_proxies();
  const size_t size = 64 * 1024;
  const std::string body = http::binary_body(size);
  const std::string path = driver::fmt("/tmp/ratewall-up-%d-%s", getpid(), GetParam().name);
  {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
  }
  http::Sink sink;
  driver::Run run =
      driver::run(GetParam().argv(sink.port(), path),
                  {"KARVEL_PACE=stream", "KARVEL_BPS=16384", "KARVEL_LOG=off"}, kProgramTimeout);
  sink.wait(5);
  unlink(path.c_str());
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(sink.digest_input() == body) << "got " << sink.body() << " bytes, not the body";
  EXPECT_GT(sink.rate(), 0.0);
  EXPECT_LE(sink.rate() / 16384, 1.10);
  EXPECT_GE(sink.rate() / 16384, 0.80);
}

INSTANTIATE_TEST_SUITE_P(Debian, StreamUpload, ::testing::ValuesIn(http::uploaders()),
                         [](const ::testing::TestParamInfo<http::Uploader> &u) {
                           return std::string(u.param.name);
                         });

}  // namespace
