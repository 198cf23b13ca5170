// State of one virtual card as kept in its file (<dir>/card<n>.dat, fixed layout), its user
// flash (<dir>/card<n>.flash) and the shared IC card reader (<dir>/iccard.dat).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vmrtl {

constexpr int kMaxCards = 5;
constexpr int kManagers = 5;
constexpr int kOperators = 8;
constexpr int kRsaSlots = 101;   // 1..100 used
constexpr int kSymSlots = 101;   // 1..100 used
constexpr int kPrivateRecord = 1412;
constexpr int kPublicRecord = 516;
constexpr int kFlashBytes = 0x1C000;
constexpr int kParts = 5;
constexpr uint8_t kCardVersion[4] = {0x05, 0x01, 0x00, 0x03};
constexpr int kGeneration = 5;

struct Secret {  // a password as the card keeps it
    uint8_t salt[16];
    uint8_t hash[32];
};

struct ManagerSlot {
    uint8_t exists;       // 0 none, 1 present, 2 set during an initialisation not yet ended
    uint8_t provisional;  // added but nobody has logged in since: not counted for the manager state
    uint8_t loggedIn;
    uint8_t pad;
    Secret secret;
};

struct OperatorSlot {
    uint8_t exists;
    uint8_t pad[3];
    Secret secret;
};

struct RsaSlot {
    uint8_t present;
    uint8_t pad[3];
    uint8_t record[kPrivateRecord];
};

struct SymSlot {
    uint8_t present;
    uint8_t len;
    uint8_t pad[2];
    uint8_t key[32];
};

struct CardState {
    char magic[8];
    uint32_t layout;
    uint32_t flashInit, initType, initDisabled;
    uint32_t deviceKeyLen;
    uint8_t deviceKey[64];
    uint32_t smkCurSet, smkOldSet, smkNewState;  // new: 0 idle, 1 begun, 2 key present
    uint8_t smkCur[16], smkOld[16], smkNew[16];
    uint32_t managerInit, managerInitCount;
    ManagerSlot manager[kManagers];
    uint32_t operatorLoggedIn;
    OperatorSlot op[kOperators];
    RsaSlot rsa[kRsaSlots];
    SymSlot sym[kSymSlots];
    // backup: 0 idle, 1 begun, 2 data made
    uint32_t bkState, bkExported, bkKind, bkBlocks, bkLen;
    uint8_t bkParts[kParts][16];
    // restore: 0 idle, 1 begun, 2 description taken
    uint32_t rsState, rsImported, rsBlocks, rsReceived, rsLen, rsGeneration, rsKind;
    uint8_t rsParts[kParts][16];
};

// Paths of the files of card `n` in `dir`.
std::string CardFile(const std::string& dir, int n, const char* suffix);

// Loads the state of card n (a fresh card when the file does not exist). false on I/O
// error or a file of another layout.
bool LoadState(const std::string& dir, int n, CardState* st);
// Writes the state atomically (temporary file + rename, mode 0600).
bool SaveState(const std::string& dir, int n, const CardState& st);
// A fresh card.
void FreshState(CardState* st);

// User flash of card n: reads/writes bytes at offset (the file is made zero-filled).
bool FlashRead(const std::string& dir, int n, size_t offset, uint8_t* out, size_t len);
bool FlashWrite(const std::string& dir, int n, size_t offset, const uint8_t* data, size_t len);
bool FlashClear(const std::string& dir, int n);

// Whole small files (IC card, backup data), written atomically with mode 0600.
bool ReadWhole(const std::string& path, std::string* data, size_t max_len);
bool WriteWhole(const std::string& path, const void* data, size_t len);

}  // namespace vmrtl
