// Controls of the virtual SJY1 cards behind the WinDriver stand-in, for tests and set-up:
// stop a card answering, slow an instruction down, force a status, read counters,
// compare cards, handle the IC cards of the cards' reader, provision delivered cards.
//
// Environment of the virtual cards (read at every call):
//   TARN_SJY1_DIR       folder of the card state files (default /tmp/tarn-sjy1-<uid>)
//   TARN_SJY1_CARDS     number of cards on the virtual PCI bus, 0 to 4 (default 1)
//   TARN_SJY1_REGSPACE  "io" (default) or "mem": kind of the register address space
//   TARN_WD_VERSION     version the driver kit reports (default 1100)
#pragma once

#include <stdint.h>

#include "sim/windriver/windrvr.h"

extern "C" {

enum { SJY1_SIM_MAX_CARDS = 4 };

// Counters and state of one card, shared by all processes using it.
typedef struct Sjy1SimInfo {
    uint32_t hang;             // 1 while the card does not answer
    uint32_t protocol_errors;  // words out of step with the word protocol
    uint32_t collisions;       // a second exchange began while one was in progress
    uint32_t resets;           // times the reset register held the card in reset
    uint32_t failed;           // commands answered with a status other than 0
    int32_t busy_pid;          // process in the middle of an exchange, 0 when idle
    uint16_t last_instr, last_status;
    uint32_t exec_count[256];  // commands executed, by instruction code
} Sjy1SimInfo;

// An IC card of the cards' reader: managers, operators and key backups carry one.
enum { SJY1_IC_BLANK = 0, SJY1_IC_MANAGER = 1, SJY1_IC_OPERATOR = 2, SJY1_IC_BACKUP = 3 };
typedef struct Sjy1IcCard {
    uint16_t kind;
    uint16_t number;
    uint8_t secret[16];
} Sjy1IcCard;

// All functions return 0 on success and -1 on failure (bad card index, file error).
// Cards are numbered 0 to 3 (card i is the i-th card the PCI scan finds).
WD_EXPORT int Sjy1SimGetInfo(int card, Sjy1SimInfo* out);
WD_EXPORT int Sjy1SimSetHang(int card, int hang);
// Makes the card's answer to `instr` become readable only `ms` milliseconds later.
WD_EXPORT int Sjy1SimSetDelay(int card, int instr, int ms);
// Makes the card answer `instr` with `status` (0 = normal) without executing it.
WD_EXPORT int Sjy1SimForceStatus(int card, int instr, int status);
// SHA-256 over the card's lasting state (managers, operators, key slots, master keys,
// EEPROM), so tests can see that cards are alike.
WD_EXPORT int Sjy1SimDigest(int card, unsigned char out[32]);
// Whether key slot `slot` (1..5) of `card` holds a key: 1, 0, or -1 on error.
WD_EXPORT int Sjy1SimSlotOccupied(int card, int slot);

WD_EXPORT int Sjy1SimReadIcCard(Sjy1IcCard* out);        // the card in the reader
WD_EXPORT int Sjy1SimWriteIcCard(const Sjy1IcCard* in);  // put a card into the reader
// Puts the last issued IC card of `kind` and `number` back into the reader.
WD_EXPORT int Sjy1SimInsertIcCard(int kind, int number);

// Secrets of the delivered state that Sjy1SimProvision sets up.
enum { SJY1_SIM_MANAGER_SECRET_BASE = 0x4D00, SJY1_SIM_OPERATOR_SECRET = 0x4F01 };
// Sets every card of TARN_SJY1_CARDS to the delivered state: managers 1 to 3 defined
// (secret SJY1_SIM_MANAGER_SECRET_BASE + k), operator 1 defined, key slots empty, their
// IC cards issued, and operator 1's IC card in the reader.
WD_EXPORT int Sjy1SimProvision(void);

}  // extern "C"
