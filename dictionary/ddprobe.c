/* ddprobe: shows that libhalvinedd is found and loaded at start-up and that
 * it creates a dictionary, by printing a banner and the new dictionary's
 * address. Takes no arguments, and ignores any but --help and --version as
 * the first; exits with status 0 (1 when --help or --version cannot write). */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "halvinedd.h"
#include "halvinedd_version.h"

/* Writes the usage or the version line when argv[1] asks for one, and
 * returns the exit status to end with; -1 when the probe is to run. */
static int answer_options(int argc, char **argv) {
  if (argc < 2) {
    return -1;
  }
  if (strcmp(argv[1], "--help") == 0) {
    fputs(
        "Usage: ddprobe [--help | --version]\n"
        "Shows that the dictionary library libhalvinedd loads: creates one dictionary and\n"
        "prints a banner and the dictionary's address.\n"
        "It takes no arguments; any other argument is ignored.\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n",
        stdout);
  } else if (strcmp(argv[1], "--version") == 0) {
    printf("ddprobe (karvel components) %s\n", HALVINEDD_VERSION_STRING);
  } else {
    return -1;
  }
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

int main(int argc, char **argv) {
  const int answered = answer_options(argc, argv);
  if (answered >= 0) {
    return answered;
  }
  puts("Halvine Data Directory test by vexmoor 28.02.2012");
  dd_dictionary *dictionary = dd_new_dictionary();
  /* The dictionary is left to end with the process. */
  printf("dict: %.8" PRIxPTR "\n", (uintptr_t)dictionary);
  return 0;
}
