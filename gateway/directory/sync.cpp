// Exchanges with the central server about the user directory (being built).
#include "gateway/directory/sync.h"
