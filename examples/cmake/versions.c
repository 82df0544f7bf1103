/* Prints the versions of the three public headers and the one the
 * dictionary library reports at run time; refuses to build against headers
 * older than 1.0. */
#include <stdio.h>

#include <halvinedd.h>
#include <pathgraph.h>
#include <ratewall.h>

#if HALVINEDD_VERSION_NUMBER < 10000 || PATHGRAPH_VERSION_NUMBER < 10000 || \
    RATEWALL_VERSION_NUMBER < 10000
#error "these hosts need the 1.0 headers or later"
#endif

int main(void) {
  printf("halvinedd %s (%d.%d.%d, %d), dd_library_version() = %d\n", HALVINEDD_VERSION_STRING,
         HALVINEDD_VERSION_MAJOR, HALVINEDD_VERSION_MINOR, HALVINEDD_VERSION_PATCH,
         HALVINEDD_VERSION_NUMBER, dd_library_version());
  printf("pathgraph %s (%d.%d.%d, %d)\n", PATHGRAPH_VERSION_STRING, PATHGRAPH_VERSION_MAJOR,
         PATHGRAPH_VERSION_MINOR, PATHGRAPH_VERSION_PATCH, PATHGRAPH_VERSION_NUMBER);
  printf("ratewall %s (%d.%d.%d, %d)\n", RATEWALL_VERSION_STRING, RATEWALL_VERSION_MAJOR,
         RATEWALL_VERSION_MINOR, RATEWALL_VERSION_PATCH, RATEWALL_VERSION_NUMBER);
  return 0;
}
