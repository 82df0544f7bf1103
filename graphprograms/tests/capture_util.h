// Captures what code under test writes to std::cout and std::cerr: each
// stream on its own, or both into one log the way a file behind a fully
// buffered standard output would receive them.
#ifndef GRAPHPROGRAMS_TESTS_STREAM_CAPTURE_H
#define GRAPHPROGRAMS_TESTS_STREAM_CAPTURE_H

#include <iostream>
#include <sstream>
#include <string>

class StreamCapture {
 public:
  StreamCapture()
      : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~StreamCapture() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

// Both streams into one log. What std::cout gets reaches the log only when
// std::cout is flushed; what std::cerr gets reaches it at once, and std::cerr
// no longer flushes std::cout first. The log then shows where a writer forgot
// to flush standard output before narrating.
class FlushedOrderCapture {
 public:
  FlushedOrderCapture()
      : out_buf_(log_, true),
        err_buf_(log_, false),
        old_out_(std::cout.rdbuf(&out_buf_)),
        old_err_(std::cerr.rdbuf(&err_buf_)),
        old_tie_(std::cerr.tie(nullptr)) {}
  ~FlushedOrderCapture() {
    std::cerr.tie(old_tie_);
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  FlushedOrderCapture(const FlushedOrderCapture&) = delete;
  FlushedOrderCapture& operator=(const FlushedOrderCapture&) = delete;

  const std::string& log() const { return log_; }

 private:
  // Appends to the log at once, or, when held, only at a flush.
  class LogBuf : public std::streambuf {
   public:
    LogBuf(std::string& log, bool held) : log_(log), held_(held) {}

   protected:
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        (held_ ? pending_ : log_).push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      (held_ ? pending_ : log_).append(s, static_cast<std::size_t>(n));
      return n;
    }
    int sync() override {
      log_ += pending_;
      pending_.clear();
      return 0;
    }

   private:
    std::string& log_;
    std::string pending_;
    bool held_;
  };

  std::string log_;
  LogBuf out_buf_;
  LogBuf err_buf_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
  std::ostream* old_tie_;
};

#endif  // GRAPHPROGRAMS_TESTS_STREAM_CAPTURE_H
