#include "ratewall.h"
