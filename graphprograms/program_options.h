// The two options both graph programs answer, --help and --version, as the
// first argument. Any other argument is ignored: the programs take none.
#pragma once

#include <cstdio>
#include <cstring>

#ifndef GRAPHPROGRAMS_VERSION
#error "the build gives GRAPHPROGRAMS_VERSION, the project version"
#endif

namespace graphprograms {

// Writes the usage or the version line on standard output when argv[1] is
// --help or --version and returns the exit status to end with (0, or 1 when
// the text could not be written); returns -1 when the program is to run.
inline int answer_options(int argc, char **argv, const char *name, const char *about) {
  if (argc < 2) {
    return -1;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: %s [--help | --version]\n"
        "%s\n"
        "It takes no arguments; any other argument is ignored.\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n",
        name, about);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (karvel components) %s\n", name, GRAPHPROGRAMS_VERSION);
  } else {
    return -1;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace graphprograms
