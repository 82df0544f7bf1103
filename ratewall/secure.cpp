// Secure execution in libratewall: a set-user-ID or set-group-ID program, or
// one with file capabilities, runs with privileges its environment must not
// steer. The kernel says so in the auxiliary vector; the answer cannot
// change while the process lives.
#include "internal.h"

#include <sys/auxv.h>

bool secure_execution() { return getauxval(AT_SECURE) != 0; }
