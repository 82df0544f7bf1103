// Helpers shared by the fuzz targets: a reader that takes the input apart
// front to back (an exhausted input reads as zeros, so every byte string is
// a valid program), and the one way a target reports a wrong result: it
// prints what it expected and what it got, then aborts, which libFuzzer
// records as a finding with the input that led there.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fuzz {

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint8_t peek_u8() const { return pos_ < size_ ? data_[pos_] : 0; }
  bool flag() { return (u8() & 1) != 0; }
  uint16_t u16() {
    uint16_t v = u8();
    return static_cast<uint16_t>(v | (u8() << 8));
  }
  uint32_t u32() {
    uint32_t v = u16();
    return v | (static_cast<uint32_t>(u16()) << 16);
  }
  // Any bit pattern, NaNs and infinities included.
  float f32() {
    const uint32_t bits = u32();
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Up to n bytes as they stand in the input; fewer at its end.
  const uint8_t *bytes(size_t n, size_t *got) {
    const size_t k = n < left() ? n : left();
    const uint8_t *p = data_ + pos_;
    pos_ += k;
    *got = k;
    return p;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// True when FUZZ_TRACE is set: the targets then print each call they make,
// to read a finding step by step.
inline bool tracing() {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  return on;
}

// Context printed with every mismatch: the step of the input being run.
inline char *context() {
  static char text[256];
  return text;
}

inline void set_context(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void set_context(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(context(), 256, format, args);
  va_end(args);
}

[[noreturn]] inline void mismatch(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] inline void mismatch(const char *file, int line, const char *format, ...) {
  fprintf(stderr, "\n=== MISMATCH at %s:%d\n=== during: %s\n=== ", file, line, context());
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
  fflush(stderr);
  abort();
}

}  // namespace fuzz

#define FUZZ_TRACE(...)                                  \
  do {                                                   \
    if (::fuzz::tracing()) fprintf(stderr, __VA_ARGS__); \
  } while (0)

// Checks that the library's value equals the reference's; prints both.
#define FUZZ_EXPECT_EQ(actual, expected, what)                                                     \
  do {                                                                                             \
    const long long fuzz_a_ = static_cast<long long>(actual);                                      \
    const long long fuzz_e_ = static_cast<long long>(expected);                                    \
    if (fuzz_a_ != fuzz_e_)                                                                        \
      ::fuzz::mismatch(__FILE__, __LINE__, "%s: expected %lld, got %lld", what, fuzz_e_, fuzz_a_); \
  } while (0)

#define FUZZ_EXPECT(condition, ...)                                      \
  do {                                                                   \
    if (!(condition)) ::fuzz::mismatch(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#endif  // FUZZ_SUPPORT_H
