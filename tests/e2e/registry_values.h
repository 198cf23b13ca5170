// End-to-end test support: values written into an installation's registry file
// before its gateway starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "tests/support/procs.h"

namespace tarn::e2e {

// Sets the DWORD `name` under SOFTWARE\TARN2000; a fatal test failure when the
// file cannot be opened or written.
inline void SetGateDword(const Installation& inst, const char* name, uint32_t v) {
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(inst.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk) << err;
    ASSERT_EQ(key.SetDword(name, v, &err), kRegOk) << err;
}

}  // namespace tarn::e2e
