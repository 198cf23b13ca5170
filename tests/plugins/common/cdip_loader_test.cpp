// The device-library loader: what it needs, and the reason it gives when a library cannot
// serve (not found, or an export missing, named).
#include <gtest/gtest.h>

#include <string>

#include "plugins/common/cdip_loader.h"

namespace {

constexpr uint32_t kEngineExports = cdip::Bit(cdip::kInit) | cdip::Bit(cdip::kEnd) |
                                    cdip::Bit(cdip::kGetPubKey) | cdip::Bit(cdip::kRSAPriKeyRaw);

struct OpenCase {
    const char* what;
    const char* path;
    uint32_t need;
    const char* error;  // a part of the reason; null when the library opens
};

// The engine's test device exports only the four calls the engine makes.
const OpenCase kCases[] = {
    {"every export present", PLUG_SOFT_PATH, cdip::kAllExports, nullptr},
    {"the needed exports present", FAKE_DEVICE_PATH, kEngineExports, nullptr},
    {"an export missing", FAKE_DEVICE_PATH, cdip::kAllExports, "no export CDIP_C_GetStatus"},
    {"no such file", "/nonexistent/libplug_none.so", cdip::kAllExports, "libplug_none.so"},
    {"no path", "", cdip::kAllExports, "no device library named"},
};

TEST(CdipLoader, OpensOrNamesTheReason) {
    for (const OpenCase& c : kCases) {
        SCOPED_TRACE(c.what);
        CdipLibrary lib;
        std::string error;
        bool ok = lib.Open(c.path, &error, c.need);
        EXPECT_EQ(ok, c.error == nullptr) << error;
        EXPECT_EQ(lib.IsOpen(), ok);
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(lib->Init, nullptr);
            continue;
        }
        EXPECT_EQ(lib.Path(), c.path);
        EXPECT_NE(lib->RSAPriKeyRaw, nullptr);
        // An export outside `need` that the library lacks stays null.
        EXPECT_EQ(lib->MRead != nullptr, c.need == cdip::kAllExports);
        lib.Close();
        EXPECT_EQ(lib->RSAPriKeyRaw, nullptr);
        EXPECT_EQ(lib.Symbol("CDIP_C_Init"), nullptr);
    }
}

}  // namespace
