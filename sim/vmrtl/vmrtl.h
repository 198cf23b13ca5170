// The virtual SJY2 card runtime vmrtl: the functions it exports by ordinal through
// `vmrtl_ordinals`, its error codes and environment, and the hooks tests use to make a
// card fail. Up to five virtual cards keep their state in files of one folder so that
// several processes share them.
//
// Environment:
//   TARN_VMRTL_DIR    folder of the card files (default $TARN_ROOT/vmrtl, TARN_ROOT defaulting
//                     to /var/lib/tarngate); created (mode 0700) when missing
//   TARN_VMRTL_CARDS  number of cards present, 1 to 5 (default 1)
//   TARN_VMRTL_TRACE  when set and not "0": one line per pool event and card command is
//                     appended to <dir>/trace.log (codes, lengths and the first parameter
//                     word only, never data): "x <card> <code> <total words> <first parameter>
//                     <status>", "take <card>", "give <card>", "lock ok|fail", "unlock"
//
// Files in the folder: card<n>.dat (state: managers, operators, key slots, master keys),
// card<n>.flash (user flash), card<n>.lck (held while a command runs), card<n>.busy (held by
// the pool user of the card), pool.lck (the pool lock), iccard.dat (the IC card in the
// cards' reader, which holds the backup key parts), card<n>.fault (injected failures).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/ordinals.h"

#define VMRTL_EXPORT __attribute__((visibility("default")))

// Runtime result codes (card status codes are 0x90xx, inside the response).
#define VMRTL_ERR_HANDLE 0xD001     // unknown card handle
#define VMRTL_ERR_FRAME 0xD002      // command frame malformed (count word, length)
#define VMRTL_ERR_RESPONSE 0xD003   // response longer than the caller's buffer
#define VMRTL_ERR_STATE 0xD004      // card state file could not be read or written
#define VMRTL_ERR_NO_CARD 0xD005    // no such card
#define VMRTL_ERR_FILE 0xD006       // file read or write failed
#define VMRTL_ERR_CONFIG 0xD007     // configuration key missing or value too long
#define VMRTL_ERR_POOL 0xD008       // unknown pool, or card not held

// Card status codes.
#define VMRTL_SW_UNKNOWN 0x9001     // unknown command
#define VMRTL_SW_LENGTH 0x9002      // command length does not fit its parameters
#define VMRTL_SW_PARAM 0x9003       // parameter out of range
#define VMRTL_SW_DENIED 0x9004      // manager state or operator login missing
#define VMRTL_SW_PASSWORD 0x9005    // wrong password
#define VMRTL_SW_NO_KEY 0x9006      // no key or data in that slot
#define VMRTL_SW_SEQUENCE 0x9007    // step out of order
#define VMRTL_SW_INIT_OFF 0x9008    // initialisation disabled
#define VMRTL_SW_CRYPTO 0x9009      // input not below the modulus, or cipher failure
#define VMRTL_SW_SYNC 0x900A        // synchronisation block not authentic or wrong kind
#define VMRTL_SW_MANAGER 0x900B     // manager exists already / does not exist
#define VMRTL_SW_RESTORE 0x900C     // backup data not authentic or incomplete
#define VMRTL_SW_IC_CARD 0x900D     // IC card missing or without that part
#define VMRTL_SW_FULL 0x900E        // no free slot
#define VMRTL_SW_FAULT 0x9F00       // default status of an injected failure

extern "C" {

// Ordinal 1: opens card `card_no` (0..4, below TARN_VMRTL_CARDS).
VMRTL_EXPORT int VMRTL_OpenCard(uint32_t* handle, int card_no);
// Ordinal 2.
VMRTL_EXPORT int VMRTL_CloseCard(uint32_t handle);
// Ordinal 3: runs one command block (total_words = word 0 + 1) and writes the response
// (at most resp_capacity words) with its word count in *resp_words.
VMRTL_EXPORT int VMRTL_Exchange(uint32_t handle, const uint16_t* cmd, uint32_t total_words,
                                uint16_t* resp, uint32_t resp_capacity, uint32_t* resp_words);
// Ordinal 4: reads up to len bytes at offset; *got = bytes read.
VMRTL_EXPORT int VMRTL_ReadFile(const char* path, long offset, void* buf, uint32_t len,
                                uint32_t* got);
// Ordinal 5: mode "wb+" (create or empty) or "ab+" (append); files are made with mode 0600.
VMRTL_EXPORT int VMRTL_WriteFile(const char* path, const void* buf, uint32_t len,
                                 const char* mode);
// Ordinals 6, 7: zeroed memory / free.
VMRTL_EXPORT void* VMRTL_Alloc(const char* src, int line, size_t size);
VMRTL_EXPORT void VMRTL_Free(void* p);
// Ordinal 10: value of "Key = value;" lines (key compared without case; ".##" ends the
// file). 0 when found.
VMRTL_EXPORT int VMRTL_GetConfig(const char* file, const char* key, int key_len, char* value,
                                 int value_capacity);
// Ordinals 20..25: the pool of cards 0..cards-1. Waits are in seconds (0 = try once).
VMRTL_EXPORT uint32_t VMRTL_PoolCreate(int cards);
VMRTL_EXPORT int VMRTL_PoolTakeIdle(uint32_t pool, uint32_t wait);
VMRTL_EXPORT int VMRTL_PoolLock(uint32_t pool, uint32_t wait);
VMRTL_EXPORT int VMRTL_PoolGiveBack(uint32_t pool, int card_no);
VMRTL_EXPORT int VMRTL_PoolUnlock(uint32_t pool);
VMRTL_EXPORT int VMRTL_PoolDestroy(uint32_t pool);

// The ordinal table.
VMRTL_EXPORT extern const TarnOrdinal vmrtl_ordinals[];

// Test hook: the next `count` commands `code` (0 = any) to card `card_no` of the current
// TARN_VMRTL_DIR fail with card status `status`, the card unchanged. count 0 clears.
VMRTL_EXPORT int VMRTL_SimSetFault(int card_no, unsigned code, int count, unsigned status);

}  // extern "C"
