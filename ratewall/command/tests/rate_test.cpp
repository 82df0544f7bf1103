// RATE arguments: the suffixes and decimals users write, and everything else
// refused with the value left alone.
#include <gtest/gtest.h>

#include "rate.h"

namespace {

// One row of the table. In a refused row the rate is only a filler 0: the test never compares it,
// since the output must then still hold its preset.
struct RateCase {
  const char *text;
  bool valid;
  uint64_t rate;
};

// GoogleTest finds this by argument-dependent lookup and prints the text instead of the struct's
// raw bytes. The quotes make the empty string and the rows with a leading or trailing space
// readable.
void PrintTo(const RateCase &c, std::ostream *os) { *os << '\'' << c.text << '\''; }

class RateParsing : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateParsing, GivesTheRateOrRefuses) {
  const RateCase &c = GetParam();
  // No valid row of the table expects 12345, so a parser that writes anything before refusing,
  // even 0, is noticed.
  uint64_t rate = 12345;
  EXPECT_EQ(parse_rate(c.text, &rate), c.valid) << "'" << c.text << "'";
  EXPECT_EQ(rate, c.valid ? c.rate : 12345u) << "'" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateParsing,
    ::testing::Values(
        RateCase{"64k", true, 65536}, RateCase{"64K", true, 65536}, RateCase{"1.5m", true, 1572864},
        RateCase{"2g", true, 2147483648ull}, RateCase{"0.5k", true, 512},
        RateCase{"100", true, 100}, RateCase{"0", true, 0}, RateCase{"0k", true, 0},
        RateCase{"0.0", true, 0}, RateCase{"1.9999", true, 1},  // rounded down to whole bytes
        RateCase{"18446744073709551615", true, UINT64_MAX},
        RateCase{"18446744073709551616", false, 0},  // 2^64
        RateCase{"17179869184g", false, 0},          // 2^64 after the suffix
        RateCase{"99999999999999999999999", false, 0}, RateCase{"12x", false, 0},
        RateCase{"64kb", false, 0}, RateCase{"-5", false, 0}, RateCase{"+5", false, 0},
        RateCase{"", false, 0}, RateCase{" 5", false, 0}, RateCase{"5 ", false, 0},
        RateCase{"k", false, 0}, RateCase{".5k", false, 0}, RateCase{"1.", false, 0},
        RateCase{"1.5.2", false, 0}, RateCase{"0.1", false, 0},  // below a byte per second
        // Below a byte however many digits it takes to say so.
        RateCase{"0.0000000000000000001g", false, 0},
        RateCase{"0.00000000000000000000000000001", false, 0},
        RateCase{"0.000000001g", true, 1},  // 1.07 B/s
        RateCase{"0.0000000000000000000", true, 0},
        // 2^-30 exactly, in 30 decimals: one byte per second.
        RateCase{"0.000000000931322574615478515625g", true, 1}, RateCase{"1e3", false, 0}),
    [](const ::testing::TestParamInfo<RateCase> &param_info) {
      std::string name = std::to_string(param_info.index) + "_";
      for (const char *p = param_info.param.text; *p; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
