// Whether a program can be limited at all: the library reaches only the
// socket calls a program makes through the C library's dynamic symbols, so
// a statically linked program (or one not linked against the C library, as
// a Go program without cgo) is never limited, and a 32-bit one cannot load
// the x86-64 library.
#pragma once

#include <string>

// Reads the ELF headers of the program at path (for a "#!" script, of its
// interpreter) and returns why it cannot be limited, as a phrase to follow
// its name ("is statically linked"), or "" when it can be, or when the file
// cannot be read as either. When foreign is not null, *foreign is set to
// whether that program is for another architecture (32-bit, another
// machine): its own loader could not load the library, and says so.
std::string why_not_limited(const std::string &path, bool *foreign = nullptr);
