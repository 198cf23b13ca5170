// File-operation rights of business requests (being built).
#include "gateway/directory/file_rights.h"
