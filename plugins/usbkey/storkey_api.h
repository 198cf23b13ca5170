// The "storkey" key driver library (libstorkey), as the storkey build of plug_usbkey calls
// it: the same four calls as the QKEY library, with the command length and the lengths
// handed back as single bytes.
#pragma once

extern "C" {
void* STORKEY_open(int reserved);
int STORKEY_close(void* handle);
int STORKEY_reset(void* handle, unsigned char* atr, unsigned char* atr_len);
int STORKEY_tsi_api(void* handle, unsigned char cmd_len, const unsigned char* cmd,
                    unsigned char* resp_len, unsigned char* resp);
}
