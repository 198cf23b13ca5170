// Virtual SJY1 card: the state kept in one file per card, shared by all processes
// (controls and counters first, then the card's RAM and its lasting memory).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <type_traits>

#include "sim/windriver/sjy1_sim.h"

namespace sjy1sim {

constexpr uint32_t kStateMagic = 0x31594A53;  // "SJY1"
constexpr int kSlots = 5, kManagers = 5, kOperators = 8;
constexpr int kBlockWords = 384;  // the card key block
constexpr int kEepromBytes = 8192;

// Controls set by tests and counters kept by the card model.
struct Control {
    uint32_t magic;
    uint32_t hang;
    uint32_t protocol_errors;
    uint32_t collisions;
    uint32_t resets;
    uint32_t failed;
    int32_t busy_pid;
    int32_t busy_tid;
    uint16_t last_instr, last_status;
    uint16_t delay_ms[256];
    uint16_t force_status[256];
    uint32_t exec_count[256];
};

struct KeySlot {
    uint16_t occupied, ecode, bits;
    uint16_t block[kBlockWords];
};

// Multi-step operations: which step the card expects next.
enum Mode : uint16_t {
    kModeNormal = 0,
    kModeManagerSetup,
    kModeManagerAdd,
    kModeManagerChange,
    kModeOperatorAdd,
    kModeOperatorChange,
    kModeAppKey,
    kModeAppKeyMade,
    kModeSjyKey,
    kModeRestoreBegun,
    kModeRestoreKeyed,
    kModeRestoreReady,
};

// The card's RAM: lost when the card is reset.
struct Volatile {
    uint16_t managers_logged;  // bit k-1: manager k logged in
    uint16_t operator_logged;  // operator number, 0 = none
    uint16_t mode, mode_arg;
    uint16_t pending;  // manager secret under way
    uint16_t has_pending;
    uint16_t setup_mask;
    uint16_t sjy_parts;
    uint8_t sjy_acc[16];
    uint8_t backup_key[16];
};

// The card's lasting memory.
struct Lasting {
    uint16_t init_disabled;
    uint16_t manager_defined[kManagers];
    uint16_t manager_secret[kManagers];
    uint16_t operator_defined[kOperators];
    uint16_t operator_secret[kOperators];
    KeySlot slots[kSlots];
    uint16_t app_set;  // bit 0 cur, bit 1 new, bit 2 old
    uint8_t app_cur[16], app_new[16], app_old[16];
    uint16_t sjy_set;
    uint8_t sjy_key[16];
    uint8_t eeprom[kEepromBytes];
};

struct CardFile {
    Control ctl;
    Volatile ram;
    Lasting mem;
};

// The reader's IC card and the wallet of every card issued, in a file of their own.
struct IcFile {
    uint32_t magic;
    Sjy1IcCard reader;
    Sjy1IcCard wallet[3][8];  // by kind - 1 and number - 1
};

// Folder of the state files, from TARN_SJY1_DIR; created when missing.
std::string StateDir();
// Number of cards on the virtual bus, from TARN_SJY1_CARDS (0 to 4).
int CardCount();

// Runs `fn` on card `index`'s state (or on the IC file) under an exclusive lock of its
// file and writes the state back when `fn` returns true. Returns -1 when the file
// cannot be used.
int ModifyCard(int index, bool (*fn)(CardFile*, void*), void* arg);
int ModifyIc(bool (*fn)(IcFile*, void*), void* arg);
int LoadCard(int index, CardFile* out);  // snapshot under a shared lock
uint32_t ReadHang(int index);            // the hang control alone, cheap

template <typename F>
int WithCard(int index, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    return ModifyCard(
        index, [](CardFile* c, void* a) { return (*static_cast<Fn*>(a))(c); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}
template <typename F>
int WithIc(F&& fn) {
    using Fn = std::remove_reference_t<F>;
    return ModifyIc([](IcFile* c, void* a) { return (*static_cast<Fn*>(a))(c); },
                    const_cast<void*>(static_cast<const void*>(&fn)));
}

// Fresh card state (factory).
void InitCard(CardFile* c);
// Clears the card's RAM (what the reset register does).
void ResetRam(CardFile* c);

// Executes one command (words after the count word) on the card's state and returns
// the response words {count, status, data...}. Runs under the card file's lock.
void Execute(CardFile* c, const uint16_t* cmd, size_t words, uint16_t* rsp, size_t* rsp_words,
             size_t rsp_cap);

// Register model of one card in this process: the stand-in's WD_Transfer lands here.
uint16_t RegRead(int card, uint32_t offset);
void RegWrite(int card, uint32_t offset, uint16_t value);

}  // namespace sjy1sim
