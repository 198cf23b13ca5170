// libnodrvkey: the driver of the virtual driverless USB key.
#include "sim/usbkey/key_drivers.h"
#include "sim/usbkey/vkey_driver.h"

// Each call opens a new driver handle for the driverless card kind, whatever the integer argument
// is.
extern "C" void* NODRVKEY_open(int) {
    return vkey::DriverOpen(vkey::kDriverless);
}
extern "C" int NODRVKEY_close(void* handle) {
    return vkey::DriverClose(handle);
}
extern "C" int NODRVKEY_reset(void* handle, unsigned char* atr, int* atr_len) {
    // A null length pointer returns -1 before the card is touched, because the ATR length could
    // not be reported.
    if (!atr_len) return -1;
    size_t n = 0;
    int sw = vkey::DriverReset(handle, atr, &n);
    *atr_len = int(n);
    return sw;
}
extern "C" int NODRVKEY_tsi_api(void* handle, int cmd_len, const unsigned char* cmd, int* resp_len,
                                unsigned char* resp) {
    // A negative command length returns -1 here, before it could be converted to a huge size_t.
    if (!resp_len || cmd_len < 0) return -1;
    size_t n = 0;
    int sw = vkey::DriverExchange(handle, cmd, size_t(cmd_len), resp, &n);
    *resp_len = int(n);
    return sw;
}
