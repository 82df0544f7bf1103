// The tracked-socket table of libratewall: one record per descriptor number
// 0 to 4095 in zero-initialised static storage, the setting read at the
// first socket() call, and starting and ending a record.
#include "internal.h"

#include <stdlib.h>

int32_t Initialized = 0;
trackedsocket Socket[RATEWALL_TABLE_SIZE];

void do_karvel_init() {
  const char *value = getenv(kBudgetVariable);
  if (value) MaxBytesPerSec = strtoul(value, nullptr, 10);
  pace_configure(getenv(kPaceVariable), getenv(kScopeVariable));
  Initialized = 1;
}

bool is_tracked(const trackedsocket *record) { return record && record->domain != 0; }

void trackedsocket_init(int fd, int domain, int type, int protocol) {
  (void)protocol;
  trackedsocket *record = trackedsocket_byfd(fd);
  record->domain = domain;
  record->type = type;
  record->nonblocking = 0;
  ratelim_destroy(&record->read_queue);
  ratelim_destroy(&record->write_queue);
  if (domain != 0) pace_socket_started(fd);
}

void trackedsocket_destroy(int fd) { trackedsocket_init(fd, 0, 0, 0); }

bool trackedsocket_nonblocking(const trackedsocket *record) { return record->nonblocking == 1; }

extern "C" {

RATEWALL_EXPORT trackedsocket *trackedsocket_byfd(int fd) {
  if (fd < 0 || fd >= RATEWALL_TABLE_SIZE) return nullptr;
  return &Socket[fd];
}

} // extern "C"
