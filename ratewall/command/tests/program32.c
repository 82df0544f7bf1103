/* A 32-bit program, linked dynamically: its loader cannot load the x86-64
 * library, and the command must say so alone. */
#include <stdio.h>

int main(void) {
  puts("32-bit program ran");
  return 0;
}
