// The virtual SJY2 card runtime vmrtl: the functions it exports by ordinal through
// `vmrtl_ordinals` (their types and ordinals are vmcsp's cardlibs/vmcsp/vmrtl_api.h), its
// error codes and environment, and the hooks tests use to make a card fail. Up to five
// virtual cards keep their state in files of one folder so that several processes share them.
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

#include "cardlibs/vmcsp/vmrtl_api.h"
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

// The runtime's exports, with the types and ordinals of the interface vmcsp imports
// (VMRTL_EXPORT VMRTL_OpenCard_t VMRTL_OpenCard; and so on). Here cards are 0..4, below
// TARN_VMRTL_CARDS; files that VMRTL_WriteFile makes get mode 0600; VMRTL_GetConfig stops
// reading at a line ".##".
#define VMRTL_DECLARE_EXPORT(ordinal, name) VMRTL_EXPORT VMRTL_##name##_t VMRTL_##name;
VMRTL_ORDINALS(VMRTL_DECLARE_EXPORT)
#undef VMRTL_DECLARE_EXPORT

// The ordinal table.
VMRTL_EXPORT extern const TarnOrdinal vmrtl_ordinals[];

// Test hook: the next `count` commands `code` (0 = any) to card `card_no` of the current
// TARN_VMRTL_DIR fail with card status `status`, the card unchanged. count 0 clears.
VMRTL_EXPORT int VMRTL_SimSetFault(int card_no, unsigned code, int count, unsigned status);

}  // extern "C"
