// The online-business-hall rights list (being built).
#include "gateway/directory/hall_rights.h"

namespace tarn {

int LoadHallRights(const char*, PTRLIST*) { return 1; }

bool IsHallRight(PTRLIST*, const UserRightRecord&) { return false; }

}  // namespace tarn
