// Whether a program can be limited at all, read off its file before it
// runs (program_check.cpp). Plain C++ with the C library alone, so that the
// library and the ratewall command can share it: each supplies the two
// kernel calls, the library through its own helpers (never a function it
// replaces), the command through the C library's.
#pragma once

#include <stddef.h>

// Room for one reason (a script's names the interpreter too).
constexpr size_t kProgramReasonBytes = 512;

// Reads the ELF headers of the program at path (for a "#!" script, of its
// interpreter, up to 4 deep) and, when the library cannot limit it, writes
// why into why (a phrase to follow its name, "is statically linked") and
// returns true; *foreign (when not null) tells whether the reason is another
// architecture (32-bit, another machine), whose loader cannot load the
// library at all. False when it can be limited, or the file cannot be read
// as either. Opens one descriptor for the time of the call; allocates
// nothing.
bool program_unlimited(const char *path, char *why, size_t size, bool *foreign = nullptr);

// Supplied by the user of program_check.cpp: open(path, O_RDONLY with
// O_CLOEXEC, O_NOCTTY and O_NONBLOCK), -1 on failure; and close(fd).
int program_check_open(const char *path);
void program_check_close(int fd);
