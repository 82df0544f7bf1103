/* A library the command's tests put in LD_PRELOAD themselves, to see that the
 * command keeps it there beside its own. */
int command_test_marker(void) { return 1; }
