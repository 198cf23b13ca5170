// SJY1 card library internals: the context (CardSet), the configuration, the opened
// device records, the word exchange, card selection and the last error.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "cardlibs/krcsp/krcsp_types.h"
#include "cardlibs/krcsp/windriver_import.h"

namespace krcsp {

constexpr int kMaxCards = 4;
constexpr int kMaxSpaces = 7;

// ---- last error and diagnostic text (process-wide) ----
void SetLastError(uint32_t code);
uint32_t PeekLastError();
void SetDiagnostic(const char* text);

// ---- configuration file ----
// The ten values, in file-key order, with their initial values.
struct CardConfig {
    std::string DeviceType = "0";
    std::string SharedMemoryKey = "0000";
    std::string CardLockKey = "0000";
    std::string SharedMemorySize = "0000";
    std::string MultiThreadSynchronizeKey = "0000";
    std::string SharedMemoryLockKey = "0000";
    std::string SserverNum = "2";
    std::string SserverIpAddresses = "000000000000000,010101010101";
    std::string SemaphoreTimeOut = "0000";
    std::string SocketTimeOut = "0000";
};
// Reads `path` (null: the default file). Returns 0, or 1 with the last error set.
int ReadConfig(const char* path, CardConfig* cfg);
// Parses the text of a configuration file. Returns 0 or the error code.
uint32_t ParseConfig(const char* text, size_t len, CardConfig* cfg);
// The default path: the system folder followed by "/krcrypt.ini".
std::string DefaultConfigPath();

// ---- settings of this platform (environment) ----
struct Settings {
    std::string name_prefix;       // TARN_KRCSP_NAME_PREFIX: POSIX names of semaphores/shm
    uint32_t register_timeout_ms;  // TARN_KRCSP_REGISTER_TIMEOUT_MS: one register wait
    uint32_t reset_wait_ms;        // TARN_KRCSP_RESET_WAIT_MS: each wait of a card reset
    uint32_t card_pause_ms;        // TARN_KRCSP_CARD_PAUSE_MS: the pause before a card
};
Settings ReadSettings();

// ---- opened device record ----
struct AddrSpace {
    bool usable = false;
    bool is_io = false;
    uint64_t base = 0;
    uint64_t mapped = 0;  // address in this process, 0 when not mapped
};

struct Device {
    const WinDriver* kit = nullptr;  // the card set's driver kit, set before OpenDevice
    WD_HANDLE wd = nullptr;
    WD_PCI_SLOT slot{};
    WD_CARD resources{};
    WD_CARD_REGISTER reg{};
    bool registered = false;
    AddrSpace spaces[kMaxSpaces];
    int reg_space = -1;
    std::atomic<bool> reset_pending{false};
    uint32_t timeout_ms = 0;
    uint32_t reset_wait_ms = 0;
};

// Opens card `index` (0-based) through d->kit. Returns 0, or 1 with the diagnostic text set.
int OpenDevice(Device* d, int index);
void CloseDevice(Device* d);
// Holds the card in reset for a while and releases it. Returns 0 or 1 (last error set).
int ResetCard(Device* d);

// One command and its response. `cmd` holds the command words (word 0 = the number of
// words that follow). Data words of the response go to `rsp`; more than `max_words` of
// them fail the exchange (they are still read, to keep the card in step). A null `rsp`
// discards the data.
// Returns 0 when the card answered with status 0; 1 when it answered otherwise (last
// error unchanged) or when the card could not be reached (last error set).
int Exchange(Device* d, const std::vector<uint16_t>& cmd, std::vector<uint16_t>* rsp,
             size_t max_words);

// ---- the shared usage table ----
constexpr uint32_t kTableMagic = 4468;
constexpr uint16_t kCardPresent = 32271;
constexpr int kMaxAttached = 256;

struct UsageTable {
    uint32_t magic;
    uint32_t word;  // set to 0 by every Open
    struct {
        uint16_t marker, count;
    } cards[kMaxCards];
    // The processes attached to the section. The last one to close removes it, so the
    // next Open finds a fresh table (a section lasts as long as one process has it open);
    // entries of processes that died are dropped.
    uint32_t attached_count;
    int32_t attached[kMaxAttached];
};

constexpr uint32_t kContextMagic = 0x4B524353;  // "KRCS"

struct CardSet {
    uint32_t magic = kContextMagic;
    int n = 0;
    Device cards[kMaxCards];
    sem_t* card_sems[kMaxCards] = {};
    sem_t* table_sem = nullptr;
    int shm_fd = -1;
    UsageTable* table = nullptr;
    size_t table_len = 0;
    std::string shm_name;
    uint32_t sem_timeout_s = 0;
    uint32_t socket_timeout_s = 0;
    Settings settings;
    bool attached = false;
    WinDriver driver{};  // loaded when the cards are opened, released by Close
};

// Open/Close of the card set (KRCSP_Init / KRCSP_End).
int Open(CardSet** out, const char* path);
void Close(CardSet* cs);

// Kinds of Acquire.
constexpr int kOrdinary = 1;
constexpr int kHeavy = 4369;

// Picks a card by load and takes its semaphore. Returns 0 with *card (1-based) set, or
// 1 with the last error set (any usage count already added is given back).
int Acquire(CardSet* cs, int kind, int* card);
void Release(CardSet* cs, int card, int kind);
// Takes/gives the semaphore of card `card` (1-based) for an every-card operation.
int LockCard(CardSet* cs, int card);
void UnlockCard(CardSet* cs, int card);
void PauseBeforeCard(CardSet* cs);

// Validates a context handed in by a caller; sets 0x30000012 when it is not one.
CardSet* Context(void* ctx);

// ---- command helpers ----
// A command: {number of words that follow, instruction, params...}.
std::vector<uint16_t> Command(uint16_t instr, std::initializer_list<uint16_t> params = {});
// Appends `bytes` bytes as little-endian words (an odd length gets a zero byte).
void AppendBytes(std::vector<uint16_t>* cmd, const unsigned char* bytes, size_t len);
// Sets word 0 to the number of words that follow.
void Seal(std::vector<uint16_t>* cmd);
void WordsToBytes(const std::vector<uint16_t>& w, unsigned char* out, size_t len);

// One exchange on a card chosen by load. Returns 0 or 1.
int OneCard(CardSet* cs, const std::vector<uint16_t>& cmd, std::vector<uint16_t>* rsp,
            size_t max_words, int kind = kOrdinary);
// The same command to every card in turn; stops at the first failure.
int EveryCard(CardSet* cs, const std::vector<uint16_t>& cmd, bool pause = false);
// Several commands to every card in turn, all of them on one card before the next.
int EveryCardSeq(CardSet* cs, const std::vector<std::vector<uint16_t>>& cmds, bool pause = false);
// Commands to card `card` (1-based) under its semaphore; the data of the last one go
// to `rsp` (at most `max_words`).
int OnCard(CardSet* cs, int card, const std::vector<std::vector<uint16_t>>& cmds,
           std::vector<uint16_t>* rsp = nullptr, size_t max_words = 0);
// The card's status words.
int FetchStatus(CardSet* cs, uint16_t status[2]);

// Runs an export's body; memory exhaustion fails the call instead of crossing the
// library boundary as an exception.
template <typename F>
int Guard(F&& body) {
    try {
        return body();
    } catch (...) {
        return 1;
    }
}

// Sets `code` as the last error and returns 1.
inline int Fail(uint32_t code) {
    SetLastError(code);
    return 1;
}

// ---- RSA records and the card key block ----
constexpr int kBlockWords = 384;
// The card's exponent code of a big-endian 128-byte exponent: 3 or 7; 0 if neither.
uint16_t ExponentCode(const unsigned char exponent[128]);
// Converts a private key into the card key block. Returns 0, or the error code.
uint32_t PrivateToBlock(const KRCSP_RSA_PRIVATE_KEY* priv, uint16_t block[kBlockWords]);
// Builds both records from a card key block and the public exponent. Returns 0 or 1.
int BlockToKeys(const uint16_t block[kBlockWords], unsigned long e, KRCSP_RSA_PUBLIC_KEY* pub,
                KRCSP_RSA_PRIVATE_KEY* priv);
// Big-endian bytes ⇄ the card's byte-reversed words.
void ReversedToWords(const unsigned char* be, size_t len, std::vector<uint16_t>* out);
void WordsToReversed(const uint16_t* words, size_t len, unsigned char* be);

}  // namespace krcsp
