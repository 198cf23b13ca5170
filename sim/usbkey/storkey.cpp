// libstorkey: the driver of the virtual "storkey" USB key; lengths travel as single bytes.
#include "sim/usbkey/key_drivers.h"
#include "sim/usbkey/vkey_driver.h"

extern "C" void* STORKEY_open(int) {
    return vkey::DriverOpen(vkey::kStorkey);
}
extern "C" int STORKEY_close(void* handle) {
    return vkey::DriverClose(handle);
}
extern "C" int STORKEY_reset(void* handle, unsigned char* atr, unsigned char* atr_len) {
    if (!atr_len) return -1;
    size_t n = 0;
    int sw = vkey::DriverReset(handle, atr, &n);
    *atr_len = (unsigned char)n;
    return sw;
}
extern "C" int STORKEY_tsi_api(void* handle, unsigned char cmd_len, const unsigned char* cmd,
                               unsigned char* resp_len, unsigned char* resp) {
    if (!resp_len) return -1;
    size_t n = 0;
    int sw = vkey::DriverExchange(handle, cmd, cmd_len, resp, &n);
    // A response longer than a byte can count is cut to what the length says.
    *resp_len = (unsigned char)(n > 255 ? 255 : n);
    return sw;
}
