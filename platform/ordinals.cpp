// Ordinal tables are header-only; this unit keeps the library non-empty.
#include "platform/ordinals.h"
