// Runs a delivered program to completion with its output captured, for the
// tests that check graphdrill and graphsketch from the outside.
#ifndef GRAPHPROGRAMS_TESTS_RUN_PROGRAM_H
#define GRAPHPROGRAMS_TESTS_RUN_PROGRAM_H

#include <string>
#include <vector>

struct ProgramRun {
  int exit_status = -1;  // the status passed to exit, or -1 when killed or not started
  std::string
      out;  // standard output (or what the pipe's reader read), or both streams in write order
  std::string err;  // the error stream; empty when it went to out
};

// How the child's two output streams are captured.
enum class Streams { kSeparate, kOneFile };

// Where the child's standard output leads: a captured file, nowhere (the
// descriptor closed, as the shell's >&-), /dev/full, where every write fails
// with ENOSPC, or a pipe whose reader goes away: before the child starts (as
// in `program | true`) or once it has read the first line (`program | head
// -1`; the pipe holds one page, so a longer output cannot all fit in before
// the reader leaves). The error stream is captured in every case, and the
// child starts with the default action for SIGPIPE whatever this process does
// with it.
enum class Stdout { kCaptured, kClosed, kFullDevice, kPipeReaderGone, kPipeFirstLineRead };

// Starts argv[0] (a path) with argv, waits for it and returns what it wrote.
ProgramRun run_program(const std::vector<std::string>& argv, Streams streams = Streams::kSeparate,
                       Stdout stdout_target = Stdout::kCaptured);

// Splits text into lines at '\n'; a last piece without a newline is a line too.
std::vector<std::string> split_lines(const std::string& text);

#endif  // GRAPHPROGRAMS_TESTS_RUN_PROGRAM_H
