// Request dispatch: what happens to each complete client frame and server frame.
#pragma once

#include "gateway/client/session.h"

namespace tarn {

// Returns 1 to keep the session, 0 to end it.
int DispatchClientFrame(Session* s);
int DispatchServerFrame(Session* s);

}  // namespace tarn
