// The command's look at a program before it starts it, through the reader
// the library uses for the programs of the job (program_check.h), so that
// both give the same reasons; nothing is mapped or run.
#include "elf_check.h"

#include <fcntl.h>
#include <unistd.h>

#include "program_check.h"

// The kernel calls of the shared reader, through the C library.
int program_check_open(const char *path) {
  return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

void program_check_close(int fd) { close(fd); }

std::string why_not_limited(const std::string &path, bool *foreign) {
  char why[kProgramReasonBytes];
  bool other = false;
  const bool unlimited = program_unlimited(path.c_str(), why, sizeof why, &other);
  if (foreign) *foreign = unlimited && other;
  return unlimited ? why : "";
}
