// The "QKEY" key driver library (libusbk), as the QKEY build of plug_usbkey calls it:
// open, close, reset (answer-to-reset, status word) and the APDU exchange (response data
// into resp, which holds 256 bytes; status word returned).
#pragma once

extern "C" {
void* USBK_open(int reserved);
int USBK_close(void* handle);
int USBK_reset(void* handle, unsigned char* atr, int* atr_len);
int USBK_tsi_api(void* handle, int cmd_len, const unsigned char* cmd, int* resp_len,
                 unsigned char* resp);
}
