// SJY1 card library: opening a card through the driver kit, its registers, the card
// reset and the word exchange (command, handshake, response) over the mailboxes.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cardlibs/krcsp/krcsp_internal.h"

namespace krcsp {

namespace {

constexpr uint32_t kVendor = 0x10E8, kDevice = 0x5920;
constexpr uint32_t kOutMailbox = 12, kInMailbox = 28, kOutStatus = 52, kInStatus = 54,
                   kResetReg = 62;
constexpr uint16_t kMailboxBit = 0x2000;
constexpr uint16_t kResetHold = 0x0B00;
constexpr uint32_t kPollMs = 10;

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A register of the register space: directly when the space is mapped into this
// process, else through the driver kit's transfer call of the space's kind.
int RegRead(Device* d, uint32_t offset, uint16_t* value) {
    const AddrSpace& s = d->spaces[d->reg_space];
    if (s.mapped) {
        *value = *reinterpret_cast<volatile uint16_t*>(s.mapped + offset);
        return 0;
    }
    WD_TRANSFER t{};
    t.address = s.base + offset;
    t.command = s.is_io ? WD_RP_WORD : WD_RM_WORD;
    if (d->kit->Transfer(d->wd, &t) != WD_STATUS_SUCCESS) return 1;
    *value = t.value;
    return 0;
}

int RegWrite(Device* d, uint32_t offset, uint16_t value) {
    const AddrSpace& s = d->spaces[d->reg_space];
    if (s.mapped) {
        *reinterpret_cast<volatile uint16_t*>(s.mapped + offset) = value;
        return 0;
    }
    WD_TRANSFER t{};
    t.address = s.base + offset;
    t.command = s.is_io ? WD_WP_WORD : WD_WM_WORD;
    t.value = value;
    return d->kit->Transfer(d->wd, &t) == WD_STATUS_SUCCESS ? 0 : 1;
}

// Polls status register `reg` until its mailbox bit is `want_set`, sleeping 10 ms
// between polls. A card that does not get there within the register time-out fails
// with "Device not ready error" and is marked for reset, as its word stream is now out
// of step.
int WaitMailbox(Device* d, uint32_t reg, bool want_set) {
    int64_t deadline = NowMs() + d->timeout_ms;
    for (;;) {
        uint16_t v = 0;
        if (RegRead(d, reg, &v) != 0) {
            SetLastError(KR_DEVICE_ACCESS);
            d->reset_pending = true;
            return 1;
        }
        if (((v & kMailboxBit) != 0) == want_set) return 0;
        if (NowMs() >= deadline) {
            SetLastError(KR_DEVICE_NOT_READY);
            d->reset_pending = true;
            return 1;
        }
        SleepMs(kPollMs);
    }
}

int WriteWord(Device* d, uint16_t w) {
    if (WaitMailbox(d, kOutStatus, false) != 0) return 1;
    if (RegWrite(d, kOutMailbox, w) != 0) {
        SetLastError(KR_DEVICE_WRITE);
        d->reset_pending = true;
        return 1;
    }
    return 0;
}

int ReadWord(Device* d, uint16_t* w) {
    if (WaitMailbox(d, kInStatus, true) != 0) return 1;
    if (RegRead(d, kInMailbox, w) != 0) {
        SetLastError(KR_DEVICE_READ);
        d->reset_pending = true;
        return 1;
    }
    return 0;
}

}  // namespace

int ResetCard(Device* d) {
    if (RegWrite(d, kResetReg, kResetHold) != 0) {
        SetLastError(KR_DEVICE_WRITE);
        return 1;
    }
    SleepMs(d->reset_wait_ms);
    if (RegWrite(d, kResetReg, 0) != 0) {
        SetLastError(KR_DEVICE_WRITE);
        return 1;
    }
    SleepMs(d->reset_wait_ms);
    d->reset_pending = false;
    return 0;
}

int Exchange(Device* d, const std::vector<uint16_t>& cmd, std::vector<uint16_t>* rsp,
             size_t max_words) {
    if (rsp) rsp->clear();
    if (d->reset_pending && ResetCard(d) != 0) return 1;
    for (uint16_t w : cmd)
        if (WriteWord(d, w) != 0) return 1;
    // Handshake: the card sends a word, the host returns it, the card acknowledges.
    uint16_t hs = 0, ack = 0;
    if (ReadWord(d, &hs) != 0 || WriteWord(d, hs) != 0 || ReadWord(d, &ack) != 0) return 1;
    uint16_t count = 0, status = 0;
    if (ReadWord(d, &count) != 0 || ReadWord(d, &status) != 0) return 1;
    if (count == 0) {  // a response always counts its status word
        SetLastError(KR_DEVICE_READ);
        d->reset_pending = true;
        return 1;
    }
    bool overflow = false;
    // Room for the whole answer at once, so key material is never left behind in a
    // buffer the vector has outgrown.
    if (rsp) rsp->reserve(std::min<size_t>(max_words, count - 1u));
    for (uint32_t i = 0; i + 1 < count; ++i) {
        uint16_t w = 0;
        if (ReadWord(d, &w) != 0) return 1;
        if (!rsp) continue;  // the caller wants no data
        if (i < max_words)
            rsp->push_back(w);
        else
            overflow = true;  // drained to keep the card in step, then refused
    }
    if (status != 0) return 1;
    if (overflow) {
        if (rsp) rsp->clear();
        SetLastError(KR_DEVICE_READ);
        return 1;
    }
    return 0;
}

int OpenDevice(Device* d, int index) {
    d->wd = d->kit->Open();
    if (!d->wd) {
        SetDiagnostic("Failed opening WinDriver device\n");
        return 1;
    }
    uint32_t version = 0;
    if (d->kit->Version(d->wd, &version) != WD_STATUS_SUCCESS || version < WD_MIN_KIT_VERSION) {
        SetDiagnostic("Incorrect WinDriver version\n");
        return 1;
    }
    WD_PCI_SCAN_CARDS scan{};
    scan.vendor_id = kVendor;
    scan.device_id = kDevice;
    if (d->kit->PciScanCards(d->wd, &scan) != WD_STATUS_SUCCESS) {
        SetDiagnostic("Could not find PCI card\n");
        return 1;
    }
    if (scan.count == 0) {
        SetDiagnostic("no cards found\n");
        return 1;
    }
    if (static_cast<uint32_t>(index) >= scan.count) {
        SetDiagnostic("Card out of range of available cards\n");
        return 1;
    }
    d->slot = scan.slots[index];
    WD_PCI_CARD_INFO info{};
    info.slot = d->slot;
    if (d->kit->PciGetCardInfo(d->wd, &info) != WD_STATUS_SUCCESS) {
        SetDiagnostic("Failed locking device.\n");
        return 1;
    }
    d->resources = info.card;
    d->reg = WD_CARD_REGISTER{};
    d->reg.card = info.card;
    d->reg.exclusive = 1;
    if (d->kit->CardRegister(d->wd, &d->reg) != WD_STATUS_SUCCESS || d->reg.card_handle == 0) {
        SetDiagnostic("Failed locking device.\n");
        return 1;
    }
    d->registered = true;
    // Base address registers 0 to 5 and the expansion ROM: usable, I/O or memory, base.
    uint8_t cfg[0x34] = {};
    if (d->kit->PciConfigRead(d->wd, &d->slot, 0, cfg, sizeof(cfg)) != WD_STATUS_SUCCESS) {
        SetDiagnostic("Card does not have all items expected for PSJY0203\n");
        return 1;
    }
    for (int i = 0; i < kMaxSpaces; ++i) {
        uint32_t v = Le32(cfg + (i < 6 ? 0x10 + 4 * i : 0x30));
        AddrSpace& s = d->spaces[i];
        s = AddrSpace{};
        if (i == 6) {
            s.usable = (v & 1) && (v & ~0x7FFu);
            s.base = v & ~0x7FFu;
        } else {
            s.is_io = (v & 1) != 0;
            s.base = s.is_io ? (v & ~0x3u) : (v & ~0xFu);
            s.usable = s.base != 0;
        }
        for (uint32_t k = 0; k < d->reg.card.num_items && s.usable && !s.is_io; ++k)
            if (d->reg.card.items[k].type == WD_ITEM_MEMORY && d->reg.card.items[k].base == s.base)
                s.mapped = d->reg.card.items[k].user_addr;
    }
    d->reg_space = -1;
    for (int i = 0; i < kMaxSpaces && d->reg_space < 0; ++i)
        if (d->spaces[i].usable) d->reg_space = i;
    if (d->reg_space < 0) {
        SetDiagnostic("Card does not have all items expected for PSJY0203\n");
        return 1;
    }
    if (d->reset_pending && ResetCard(d) != 0) return 1;
    return 0;
}

void CloseDevice(Device* d) {
    if (d->registered) d->kit->CardUnregister(d->wd, &d->reg);
    d->registered = false;
    if (d->wd) d->kit->Close(d->wd);
    d->wd = nullptr;
}

}  // namespace krcsp
