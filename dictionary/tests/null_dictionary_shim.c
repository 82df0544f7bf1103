/* Preloaded into ddprobe to stand in for a library that cannot provide a
 * dictionary: dd_new_dictionary gives null. */
#include "halvinedd.h"

dd_dictionary *dd_new_dictionary(void) { return 0; }
