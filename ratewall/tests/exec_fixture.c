/* A program for the exec tests, built static, static-pie and 32-bit: the
 * library can reach none of those. It only says that it ran. */
#include <stdio.h>

int main(void) {
  puts("fixture ran");
  return 0;
}
