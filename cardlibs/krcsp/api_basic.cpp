// SJY1 card library exports: context, card information and status, random numbers,
// initialisation commands and the cards' EEPROM.
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cardlibs/krcsp/krcsp.h"
#include "cardlibs/krcsp/krcsp_internal.h"

using namespace krcsp;

namespace {

// Supplier names that KRCSP_GetCspInfo prints into its description text after the card count.
constexpr const char* kSupplierA = "Volmar Information Security Co.";
constexpr const char* kSupplierB = "Hengtai Microelectronics Ltd.";

// True when the transfer fits: a non-negative address, 1 to kMaxEepromTransfer bytes, and an end
// no higher than 0xFFFF. For example, address 0xFFF0 with 16 bytes would end at 0x10000 and is
// refused.
bool EepromRange(int address, int length) {
    return address >= 0 && length > 0 && length <= kMaxEepromTransfer && address + length <= 0xFFFF;
}

}  // namespace

extern "C" {

// Opens the card set named by config_path. *context is cleared before the open, so a failed open
// leaves it null. The device PIN argument is not used.
int KRCSP_Init(KRCSP_CONTEXT* context, const char* config_path, const char* /*device_pin*/) {
    return Guard([&] {
        if (!context) return Fail(KR_CONTEXT);
        *context = nullptr;
        CardSet* cs = nullptr;
        if (Open(&cs, config_path) != 0) return 1;
        *context = cs;
        return 0;
    });
}

// Closes the card set and clears *context. A context that Context does not accept returns 1 and
// closes nothing.
int KRCSP_End(KRCSP_CONTEXT* context) {
    return Guard([&] {
        if (!context) return Fail(KR_CONTEXT);
        CardSet* cs = Context(*context);
        if (!cs) return 1;
        Close(cs);
        *context = nullptr;
        return 0;
    });
}

// Every output pointer may be null. The first reply word is split into bytes, so 0x0102 gives
// *high 1 and *low 2, and an empty reply gives 0 for both. text must have room for 256 bytes.
int KRCSP_GetCspInfo(KRCSP_CONTEXT ctx, char* text, int* card_count, unsigned char* high,
                     unsigned char* low) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        std::vector<uint16_t> rsp;
        if (OneCard(cs, Command(I_INFO), &rsp, 64) != 0) return 1;
        uint16_t w = rsp.empty() ? 0 : rsp[0];
        if (text)
            snprintf(text, 256, "%d SJY02/03 Network Security Cards provided by %s and %s", cs->n,
                     kSupplierA, kSupplierB);
        if (card_count) *card_count = cs->n;
        if (high) *high = static_cast<unsigned char>(w >> 8);
        if (low) *low = static_cast<unsigned char>(w & 0xFF);
        return 0;
    });
}

int KRCSP_GetCSPStatus(KRCSP_CONTEXT ctx, unsigned short status[2]) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        if (status) {
            status[0] = st[0];
            status[1] = st[1];
        }
        return 0;
    });
}

// On entry *count must be at least the number of cards, and on return it holds that number. Card
// k's two words go to status[2k-2] and status[2k-1], with missing reply words read as 0. status is
// written only after every card has answered, so a failure leaves it untouched.
int KRCSP_GetEveryCardStatus(KRCSP_CONTEXT ctx, unsigned short* status, int* count) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!status || !count || *count < cs->n) return Fail(KR_DATA_LENGTH);
        uint16_t words[2 * kMaxCards];
        for (int card = 1; card <= cs->n; ++card) {
            std::vector<uint16_t> rsp;
            if (OnCard(cs, card, {Command(I_STATUS)}, &rsp, 2) != 0) return 1;
            words[2 * (card - 1)] = rsp.size() > 0 ? rsp[0] : 0;
            words[2 * (card - 1) + 1] = rsp.size() > 1 ? rsp[1] : 0;
        }
        for (int i = 0; i < 2 * cs->n; ++i) status[i] = words[i];
        *count = cs->n;
        return 0;
    });
}

// A 32-byte seed from OpenSSL's generator is sealed into one command, and that same command goes
// to every card. The seed and the command words are cleansed afterwards, whatever EveryCard
// returned.
int KRCSP_ChgRandSeed(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        unsigned char seed[32];
        if (RAND_bytes(seed, sizeof(seed)) != 1) return Fail(KR_DEVICE_ACCESS);
        std::vector<uint16_t> cmd = Command(I_RAND_SEED);
        AppendBytes(&cmd, seed, sizeof(seed));
        Seal(&cmd);
        OPENSSL_cleanse(seed, sizeof(seed));
        int rc = EveryCard(cs, cmd);
        OPENSSL_cleanse(cmd.data(), cmd.size() * 2);
        return rc;
    });
}

int KRCSP_InitIcCard(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_INIT_IC), true) : 1;
    });
}

int KRCSP_InitEepromAll(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_INIT_EEPROM)) : 1;
    });
}

int KRCSP_DisableAllInit(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_DISABLE_INIT)) : 1;
    });
}

int KRCSP_GenerateRandomNumber(KRCSP_CONTEXT ctx, int count, unsigned char* out) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // count runs from 0 to 255, and out may be null only when count is 0.
        if (count < 0 || count >= 256 || (count > 0 && !out)) return Fail(KR_DATA_LENGTH);
        // The card answers in whole groups of 8 bytes: 4 words per group.
        uint16_t w = static_cast<uint16_t>(4 * ((count + 7) / 8));
        std::vector<uint16_t> rsp;
        // For example, count 13 asks for 4*2 = 8 words (16 bytes). Only the first 13 bytes reach
        // out, and the whole reply is cleansed afterwards.
        if (OneCard(cs, Command(I_RANDOM, {w}), &rsp, w) != 0) return 1;
        if (rsp.size() * 2 < static_cast<size_t>(count)) return Fail(KR_DEVICE_READ);
        WordsToBytes(rsp, out, static_cast<size_t>(count));
        OPENSSL_cleanse(rsp.data(), rsp.size() * 2);
        return 0;
    });
}

// Reads from one card only. For example, length 5 needs 3 words, and the last byte of the third
// word is dropped.
int KRCSP_ReadEeprom(KRCSP_CONTEXT ctx, int address, int length, unsigned char* out) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!EepromRange(address, length) || !out) return Fail(KR_DATA_LENGTH);
        size_t words = (static_cast<size_t>(length) + 1) / 2;
        std::vector<uint16_t> rsp;
        if (OneCard(cs,
                    Command(I_EEPROM_READ,
                            {static_cast<uint16_t>(address), static_cast<uint16_t>(length)}),
                    &rsp, words) != 0)
            return 1;
        if (rsp.size() < words) return Fail(KR_DEVICE_READ);
        WordsToBytes(rsp, out, static_cast<size_t>(length));
        return 0;
    });
}

// The data is sealed into one command sent to every card, so each card's EEPROM gets the same
// bytes at the same address.
int KRCSP_WriteEeprom(KRCSP_CONTEXT ctx, int address, const unsigned char* data, int length) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!EepromRange(address, length) || !data) return Fail(KR_DATA_LENGTH);
        std::vector<uint16_t> cmd = Command(
            I_EEPROM_WRITE, {static_cast<uint16_t>(address), static_cast<uint16_t>(length)});
        AppendBytes(&cmd, data, static_cast<size_t>(length));
        Seal(&cmd);
        return EveryCard(cs, cmd);
    });
}

}  // extern "C"
