// graphdrill: puts an IdGraph through ten cycles of random insertions and
// deletions, checking it after every change. Narration goes to the error
// stream, dumps to standard output; exit status 0 when every check passed
// and all output was delivered, 255 otherwise. Answers --help and --version.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <boost/random/mersenne_twister.hpp>

#include "graph_drill.h"
#include "id_graph.h"
#include "program_options.h"

namespace {

// Flushes standard output and returns true when everything written to it
// arrived. Otherwise writes one line naming the error on the error stream,
// as the standard tools do, and returns false.
bool standard_output_delivered() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_error = errno;
  if (flushed && !std::ferror(stdout) && std::cout.good()) {
    return true;
  }
  std::cerr << "graphdrill: write error on standard output";
  if (flush_error != 0) {
    std::cerr << ": " << std::strerror(flush_error);
  }
  std::cerr << std::endl;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const int answered = graphprograms::answer_options(
      argc, argv, "graphdrill",
      "Puts a graph through ten cycles of random insertions and deletions, checking it after\n"
      "every change: narration on standard error, dumps on standard output; exit status 0\n"
      "when every check passed, 255 otherwise.");
  if (answered >= 0) {
    return answered;
  }
  // A reader that leaves early (`graphdrill | head -1`) is lost output like
  // any other: the writes fail with EPIPE and the run ends with the line
  // below and status 255, instead of the signal killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  IdGraph g;
  // Default-constructed, hence seeded with 5489: every run draws alike.
  boost::random::mt19937 gen;
  int result = graphdrill::drill_run(g, gen);
  // The stream library stays synchronised with libc's stdout, so this comes
  // after everything the drill wrote.
  std::printf("wuhooooo");
  if (!standard_output_delivered()) {
    result = graphdrill::kResultFailed;
  }
  return result;
}
