// Virtual SJY1 cards: the controls that tests and set-up tools use (hang, delays,
// forced status, counters, digests, the IC card reader, provisioning).
#include <string.h>

#include <memory>

#include <openssl/evp.h>

#include "sim/windriver/card_state.h"
#include "sim/windriver/sjy1_sim.h"

using sjy1sim::CardFile;
using sjy1sim::IcFile;

namespace {
// Only the three reading functions below call this; the setters pass the index straight to
// WithCard. It checks the fixed limit of four cards, not TARN_SJY1_CARDS.
bool ValidCard(int card) {
    return card >= 0 && card < SJY1_SIM_MAX_CARDS;
}
}  // namespace

extern "C" {

// The card file is read into a heap copy through LoadCard and the ctl counters are copied out;
// nothing is written back, unlike the setters that go through WithCard.
int Sjy1SimGetInfo(int card, Sjy1SimInfo* out) {
    if (!ValidCard(card) || !out) return -1;
    auto c = std::make_unique<CardFile>();
    if (sjy1sim::LoadCard(card, c.get()) != 0) return -1;
    out->hang = c->ctl.hang;
    out->protocol_errors = c->ctl.protocol_errors;
    out->collisions = c->ctl.collisions;
    out->resets = c->ctl.resets;
    out->failed = c->ctl.failed;
    out->busy_pid = c->ctl.busy_pid;
    out->last_instr = c->ctl.last_instr;
    out->last_status = c->ctl.last_status;
    // All 256 counters are copied, sized by the output field.
    memcpy(out->exec_count, c->ctl.exec_count, sizeof(out->exec_count));
    return 0;
}

int Sjy1SimSetHang(int card, int hang) {
    return sjy1sim::WithCard(card, [&](CardFile* c) {
        c->ctl.hang = hang ? 1 : 0;
        return true;
    });
}

int Sjy1SimSetDelay(int card, int instr, int ms) {
    // ms must fit the uint16_t it is stored in, so 70000 is refused rather than truncated to 4464.
    if (instr < 0 || instr > 255 || ms < 0 || ms > 65535) return -1;
    return sjy1sim::WithCard(card, [&](CardFile* c) {
        c->ctl.delay_ms[instr] = static_cast<uint16_t>(ms);
        return true;
    });
}

int Sjy1SimForceStatus(int card, int instr, int status) {
    // A forced status stays until it is set again; writing 0 clears it, as
    // CardStatusOtherThanZeroLeavesTheLastError does for instruction 2.
    if (instr < 0 || instr > 255 || status < 0 || status > 65535) return -1;
    return sjy1sim::WithCard(card, [&](CardFile* c) {
        c->ctl.force_status[instr] = static_cast<uint16_t>(status);
        return true;
    });
}

int Sjy1SimDigest(int card, unsigned char out[32]) {
    if (!ValidCard(card) || !out) return -1;
    auto c = std::make_unique<CardFile>();
    if (sjy1sim::LoadCard(card, c.get()) != 0) return -1;
    unsigned int len = 0;
    // Only c->mem is hashed, so ctl state (hang, counters, delays, forced statuses) never changes
    // the digest; len is filled but not needed, since SHA-256 output is always 32 bytes.
    int ok = EVP_Digest(&c->mem, sizeof(c->mem), out, &len, EVP_sha256(), nullptr);
    return ok ? 0 : -1;
}

int Sjy1SimSlotOccupied(int card, int slot) {
    // Slots are numbered from 1 here and stored from 0: slot 1 reads slots[0].
    if (!ValidCard(card) || slot < 1 || slot > sjy1sim::kSlots) return -1;
    auto c = std::make_unique<CardFile>();
    if (sjy1sim::LoadCard(card, c.get()) != 0) return -1;
    return c->mem.slots[slot - 1].occupied ? 1 : 0;
}

int Sjy1SimReadIcCard(Sjy1IcCard* out) {
    if (!out) return -1;
    return sjy1sim::WithIc([&](IcFile* f) {
        *out = f->reader;
        // Returns false, as each lambda in this file does when it leaves the file unchanged; the
        // ones that return true have changed it.
        return false;
    });
}

int Sjy1SimWriteIcCard(const Sjy1IcCard* in) {
    if (!in) return -1;
    return sjy1sim::WithIc([&](IcFile* f) {
        f->reader = *in;
        return true;
    });
}

int Sjy1SimInsertIcCard(int kind, int number) {
    if (kind < 1 || kind > 3 || number < 1 || number > 8) return -1;
    bool found = false;
    int rc = sjy1sim::WithIc([&](IcFile* f) {
        // The wallet is indexed [kind - 1][number - 1]; an entry never issued is zeroed by
        // Provision, so its kind 0 fails the check below and the reader keeps its card.
        const Sjy1IcCard& ic = f->wallet[kind - 1][number - 1];
        if (ic.kind != kind) return false;
        f->reader = ic;
        found = true;
        return true;
    });
    // found is checked on its own because the lambda returns false on a miss; a failed WithIc and
    // an absent card both give -1.
    return rc == 0 && found ? 0 : -1;
}

int Sjy1SimProvision(void) {
    // Builds a zeroed IC card whose 16-bit secret goes low byte first into the first two secret
    // bytes: manager 1's 0x4D01 becomes 0x01, 0x4D, and the other 14 bytes stay 0.
    auto ic = [](uint16_t kind, uint16_t number, uint16_t secret) {
        Sjy1IcCard c;
        memset(&c, 0, sizeof(c));
        c.kind = kind;
        c.number = number;
        c.secret[0] = static_cast<uint8_t>(secret & 0xFF);
        c.secret[1] = static_cast<uint8_t>(secret >> 8);
        return c;
    };
    // Each card of CardCount() gets managers 1 to 3 and operator 1; the first failure returns -1
    // with the earlier cards already changed and the IC cards untouched.
    for (int card = 0; card < sjy1sim::CardCount(); ++card) {
        int rc = sjy1sim::WithCard(card, [](CardFile* c) {
            sjy1sim::ResetRam(c);
            // This clears the whole lasting state, key slots included, before the defined entries
            // are set.
            memset(&c->mem, 0, sizeof(c->mem));
            for (int k = 1; k <= 3; ++k) {
                c->mem.manager_defined[k - 1] = 1;
                c->mem.manager_secret[k - 1] =
                    static_cast<uint16_t>(SJY1_SIM_MANAGER_SECRET_BASE + k);
            }
            c->mem.operator_defined[0] = 1;
            c->mem.operator_secret[0] = SJY1_SIM_OPERATOR_SECRET;
            return true;
        });
        if (rc != 0) return -1;
    }
    return sjy1sim::WithIc([&](IcFile* f) {
        // The wallet is cleared first, so cards issued before provisioning, backup cards included,
        // can no longer be inserted.
        memset(f->wallet, 0, sizeof(f->wallet));
        for (int k = 1; k <= 3; ++k)
            f->wallet[SJY1_IC_MANAGER - 1][k - 1] =
                ic(SJY1_IC_MANAGER, static_cast<uint16_t>(k),
                   static_cast<uint16_t>(SJY1_SIM_MANAGER_SECRET_BASE + k));
        f->wallet[SJY1_IC_OPERATOR - 1][0] = ic(SJY1_IC_OPERATOR, 1, SJY1_SIM_OPERATOR_SECRET);
        // The reader ends up holding operator 1's card, so a following operator login needs no
        // insert.
        f->reader = f->wallet[SJY1_IC_OPERATOR - 1][0];
        return true;
    });
}

}  // extern "C"
