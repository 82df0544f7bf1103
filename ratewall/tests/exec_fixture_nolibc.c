/* A program for the exec tests that is dynamically linked but not against
 * the C library: it makes its own system calls from _start. It stands for a
 * Go program where there is no Go toolchain. */
void _start(void) {
  static const char text[] = "fixture ran\n";
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "0"(1L), "D"(1L), "S"(text), "d"(sizeof text - 1)
                   : "rcx", "r11", "memory");
  __asm__ volatile("syscall" : : "a"(60L), "D"(0L) : "rcx", "r11", "memory");
  for (;;) {
  }
}
