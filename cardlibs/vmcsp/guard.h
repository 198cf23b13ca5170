// The boundary of vmcsp's exports: a C++ exception (memory exhausted) never crosses the C
// interface; the export returns VMCSP_ERR_INTERNAL instead.
#pragma once

#include "cardlibs/vmcsp/vmcsp_types.h"

namespace vmcsp {

// Runs an export's body and returns its result, or VMCSP_ERR_INTERNAL when it throws.
template <typename F>
int Guard(F&& body) {
    try {
        return body();
    } catch (...) {
        return VMCSP_ERR_INTERNAL;
    }
}

}  // namespace vmcsp
