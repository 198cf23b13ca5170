// The driverless USB key's driver library (libnodrvkey), as plug_ndkey calls it: open a
// driver handle (null on failure), close it, reset the key (answer-to-reset into atr,
// status word returned) and exchange one command APDU (response data into resp, which
// holds 256 bytes; status word returned).
#pragma once

extern "C" {
void* NODRVKEY_open(int reserved);
int NODRVKEY_close(void* handle);
int NODRVKEY_reset(void* handle, unsigned char* atr, int* atr_len);
int NODRVKEY_tsi_api(void* handle, int cmd_len, const unsigned char* cmd, int* resp_len,
                     unsigned char* resp);
}
