// The maintenance thread (being built).
#include "gateway/host/maintenance.h"
