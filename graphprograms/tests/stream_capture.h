// Captures what code under test writes to std::cout and std::cerr, each
// stream on its own or both into one buffer in write order.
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

#endif  // GRAPHPROGRAMS_TESTS_STREAM_CAPTURE_H
