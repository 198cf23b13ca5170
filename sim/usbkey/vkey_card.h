// The virtual USB key: a small smart-card operating system whose state (files, keys, PIN
// counters, test hooks) lives in one file that several processes share under a lock.
// Three dialects answer the three key-driver libraries: the driverless key, the "QKEY"
// key and the "storkey" key.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vkey {

// Which key the card is; the driver library decides it when it makes a blank card.
enum Kind : uint8_t { kDriverless = 1, kQkey = 2, kStorkey = 3 };

// Status words the card answers.
enum Sw : uint16_t {
    kSwOk = 0x9000,
    kSwBusy = 0x6FF0,      // key generation still running
    kSwNoAnswer = 0x6F00,  // no key / unusable state file
    kSwMemory = 0x6581,    // state could not be saved
    kSwWrongLength = 0x6700,
    kSwSmUnsupported = 0x6882,  // secure-messaging class not allowed for this instruction
    kSwNotEf = 0x6981,          // command incompatible with the file structure
    kSwSecurity = 0x6982,       // access condition not satisfied
    kSwBlocked = 0x6983,        // PIN or key blocked
    kSwConditions = 0x6985,     // conditions of use not satisfied
    kSwNoCurrentEf = 0x6986,
    kSwSmWrong = 0x6988,  // MAC or enciphered data wrong
    kSwWrongData = 0x6A80,
    kSwFuncUnsupported = 0x6A81,  // e.g. erasing a key that holds nothing
    kSwFileNotFound = 0x6A82,
    kSwNoSpace = 0x6A84,
    kSwWrongP1P2 = 0x6A86,
    kSwKeyNotFound = 0x6A88,
    kSwExists = 0x6A89,
    kSwWrongOffset = 0x6B00,
    kSwUnknownIns = 0x6D00,
    kSwUnknownCla = 0x6E00,
};

// Test hooks kept with the card so that every process sees them.
struct Hooks {
    uint8_t Absent = 0;     // 1: the key does not answer a reset
    uint8_t GenNever = 0;   // 1: key generation never finishes (polls answer 0x6FF0)
    uint16_t GenPolls = 2;  // polls answered 0x6FF0 before 0x9000
    uint16_t FailNext = 0;  // the next N commands with INS != 0 answer FailSw
    uint16_t FailSw = 0x6E00;
    uint8_t PinNeverBlocks = 0;  // 1: a wrong PIN leaves at least one try (never 0x6983)
    uint16_t FailResets = 0;     // the next N resets find no key
    uint16_t GenBusySw = 0x6FF0;  // what a poll answers while the pair is being made
};

struct Key {
    uint8_t Id = 0;
    uint8_t Type = 0;        // driverless: 00 ext. auth, 0A line protection, CB PIN by SM;
                             // QKEY/storkey: 3A PIN, 3B unblock
    uint8_t Header[8] = {};  // the header bytes as installed
    uint8_t Value[8] = {};
    uint8_t MaxTries = 0;  // from the last header byte: high nibble max, low nibble left
    uint8_t Tries = 0;
    uint8_t Target = 0;  // unblock keys: the PIN key they re-set
};

struct File {
    uint16_t Fid = 0;
    uint8_t Type = 0;
    uint8_t ReadAccess = 0;
    uint8_t WriteAccess = 0;
    uint16_t Size = 0;
    bool KeyFile = false;
    std::vector<uint8_t> Data;
};

struct Card {
    Kind kind = kDriverless;
    bool Mf = false;      // master file / directory created
    bool Active = false;  // driverless key: personalisation ended
    bool HasKeyFile = false;
    uint32_t Capacity = 0;  // bytes available to data files
    std::vector<Key> Keys;
    std::vector<File> Files;
    Hooks hooks;
};

// Volatile state of one driver session (from reset to close).
struct Session {
    uint16_t Current = 0xFFFF;  // selected file, 0xFFFF none
    bool HasChallenge = false;
    uint8_t Challenge[8] = {};
    uint8_t Proven = 0;    // bit a: area a's PIN or key proved in this session
    uint8_t Admin = 0;     // bit a: area a's initial PIN proved (driverless key)
    int GenPolls = 0;      // polls still answered "busy"; -1: never finishes
    uint16_t GenBusySw = 0x6FF0;  // the "busy" answer of those polls
    uint8_t GenReady = 0;  // QKEY/storkey: private file byte of a finished, uncollected pair
};

// Runs one command APDU on the card. Writes at most 256 response bytes into resp and
// their number into *resp_len; sets *dirty when the card's stored state changed.
uint16_t Process(Card& card, Session& s, const uint8_t* cmd, size_t len, uint8_t* resp,
                 size_t* resp_len, bool* dirty);

// ---- State file --------------------------------------------------------------------
// The lock that a driver session holds from open to close (flock on "<path>.lock").
// Returns the lock descriptor, or -1 when it cannot be had within timeout_ms.
int LockCard(const std::string& path, int timeout_ms);
void UnlockCard(int fd);
// Loads the card; a missing file gives a blank card of `fresh_kind`. False on a file that
// cannot be read or is not a card state.
bool LoadCard(const std::string& path, Kind fresh_kind, Card* card);
// Writes the card whole (temporary file and rename).
bool SaveCard(const std::string& path, const Card& card);

// For tests: runs edit on the card in `path` under its lock and saves it when edit
// returns true. False when the card cannot be loaded or saved.
bool EditCard(const std::string& path, Kind fresh_kind, const std::function<bool(Card&)>& edit);
const File* FindFile(const Card& card, uint16_t fid);
const Key* FindKey(const Card& card, uint8_t id);

}  // namespace vkey
