/* Compiles the public header as C, as a C host that inspects the records
 * through trackedsocket_byfd() would include it. Built into the binary test;
 * it has nothing to run. */
#include "ratewall.h"

typedef char ratewall_table_size_is_positive[RATEWALL_TABLE_SIZE > 0 ? 1 : -1];
