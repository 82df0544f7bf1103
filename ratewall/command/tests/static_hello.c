/* A statically linked program: the command must warn that it cannot limit
 * it, and still run it. */
#include <stdio.h>

int main(void) {
  puts("static program ran");
  return 0;
}
