/* ddprobe: shows that libhalvinedd is found and loaded at start-up and that
 * it creates a dictionary, by printing a banner and the new dictionary's
 * address. Takes no arguments; always exits with status 0. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include "halvinedd.h"

int main(void) {
  puts("Halvine Data Directory test by vexmoor 28.02.2012");
  dd_dictionary *dictionary = dd_new_dictionary();
  /* The dictionary is left to end with the process. */
  printf("dict: %.8" PRIxPTR "\n", (uintptr_t)dictionary);
  return 0;
}
