// One driver session on the virtual key, shared by the three driver libraries: the key's
// lock from open to close, the card loaded at reset, one command per exchange.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/usbkey/vkey_card.h"

namespace vkey {

void* DriverOpen(Kind kind);
int DriverClose(void* handle);
// atr must hold 32 bytes.
int DriverReset(void* handle, uint8_t* atr, size_t* atr_len);
// resp must hold 256 bytes.
int DriverExchange(void* handle, const uint8_t* cmd, size_t len, uint8_t* resp, size_t* resp_len);

}  // namespace vkey
