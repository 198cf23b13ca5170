// Administration of the local user directory (being built).
#include "gateway/directory/admin.h"
