#include "tests/support/procs.h"  // forwards to the shared process helpers
