// WinDriver stand-in: a virtual PCI bus with up to four SJY1 cards (AMCC S5920 bridge,
// vendor 0x10E8, device 0x5920), their configuration space and resources, registration,
// and 16-bit transfers routed to the cards' register model.
#include "sim/windriver/windrvr.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "sim/windriver/card_state.h"

namespace {

constexpr uint32_t kHandleMagic = 0x57445256;  // "WDRV"
constexpr uint16_t kVendor = 0x10E8, kDevice = 0x5920;
// Card i appears at bus 2, slot 4 + i, function 0; CardOfSlot and WD_PciScanCards both rely on
// this layout.
constexpr uint32_t kBus = 2, kFirstSlot = 4;
// kRegBytes is smaller than both register strides (0x100 for I/O, 0x10000 for memory), so the
// register windows of different cards never overlap.
constexpr uint32_t kRegBytes = 64, kLocalBytes = 4096;
constexpr uint32_t kDefaultVersion = 1100;

// The variable is read on every call, so each address computed below follows the environment at
// that moment, also for cards registered earlier.
bool MemoryRegisters() {
    const char* env = getenv("TARN_SJY1_REGSPACE");
    return env && strcmp(env, "mem") == 0;
}

// For example, card 2 gets 0xD200 in I/O space or 0xFE020000 in memory space.
uint64_t RegBase(int card) {
    return MemoryRegisters() ? 0xFE000000u + 0x10000u * card : 0xD000u + 0x100u * card;
}
uint64_t LocalBase(int card) {
    return 0xFD000000u + 0x10000u * card;
}

// The inverse of the scan: slot 5 on bus 2, function 0 is card 1, provided TARN_SJY1_CARDS is at
// least 2; any other slot gives -1.
int CardOfSlot(const WD_PCI_SLOT& s) {
    int i = static_cast<int>(s.slot) - static_cast<int>(kFirstSlot);
    if (s.bus != kBus || s.function != 0 || i < 0 || i >= sjy1sim::CardCount()) return -1;
    return i;
}

// The card's resources: the register space (BAR0), the add-on bus window (BAR1), an IRQ.
void CardItems(int card, WD_CARD* out) {
    memset(out, 0, sizeof(*out));
    out->num_items = 3;
    // The register item's type follows TARN_SJY1_REGSPACE, so a caller that registers with the
    // other type matches no card.
    out->items[0] = {MemoryRegisters() ? uint32_t{WD_ITEM_MEMORY} : uint32_t{WD_ITEM_IO}, 0,
                     RegBase(card), kRegBytes, 0};
    out->items[1] = {WD_ITEM_MEMORY, 1, LocalBase(card), kLocalBytes, 0};
    // IRQ 10 + card, the same number WD_PciConfigRead puts at offset 0x3C.
    out->items[2] = {WD_ITEM_INTERRUPT, 0, static_cast<uint64_t>(10 + card), 0, 0};
}

// The least significant byte comes first: 0x12345678 is stored as 78 56 34 12.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ties a handle issued by WD_CardRegister to the card index it matched.
struct Registration {
    uint32_t handle;
    int card;
};

}  // namespace

// Per-open state: mu guards regs and next_handle, which WD_CardRegister, WD_CardUnregister and
// WD_Transfer share.
struct WdDevice {
    uint32_t magic = kHandleMagic;
    std::mutex mu;
    std::vector<Registration> regs;
    // Starting at 1 means the 0 that WD_CardUnregister writes back is not issued until the counter
    // wraps.
    uint32_t next_handle = 1;
};

namespace {
// Every exported call that takes a handle refuses one without the magic.
bool Valid(WD_HANDLE h) {
    return h && h->magic == kHandleMagic;
}
}  // namespace

extern "C" {

WD_HANDLE WD_Open(void) {
    // With nothrow, an allocation failure returns null instead of throwing across the C interface.
    return new (std::nothrow) WdDevice;
}

void WD_Close(WD_HANDLE h) {
    if (!Valid(h)) return;
    h->magic = 0;
    delete h;
}

WD_STATUS WD_Version(WD_HANDLE h, uint32_t* version) {
    if (!Valid(h) || !version) return WD_INVALID_HANDLE;
    const char* env = getenv("TARN_WD_VERSION");
    *version = env && *env ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : kDefaultVersion;
    return WD_STATUS_SUCCESS;
}

WD_STATUS WD_PciScanCards(WD_HANDLE h, WD_PCI_SCAN_CARDS* scan) {
    if (!Valid(h) || !scan) return WD_INVALID_HANDLE;
    // count is cleared first, so a search for any other vendor or device succeeds with an empty
    // list.
    scan->count = 0;
    if (scan->vendor_id != kVendor || scan->device_id != kDevice) return WD_STATUS_SUCCESS;
    int n = sjy1sim::CardCount();
    // The list is capped by WD_PCI_MAX_CARDS as well as by the configured card count.
    for (int i = 0; i < n && i < WD_PCI_MAX_CARDS; ++i)
        scan->slots[scan->count++] = {kBus, kFirstSlot + i, 0};
    return WD_STATUS_SUCCESS;
}

WD_STATUS WD_PciGetCardInfo(WD_HANDLE h, WD_PCI_CARD_INFO* info) {
    if (!Valid(h) || !info) return WD_INVALID_HANDLE;
    int card = CardOfSlot(info->slot);
    if (card < 0) return WD_DEVICE_NOT_FOUND;
    CardItems(card, &info->card);
    return WD_STATUS_SUCCESS;
}

WD_STATUS WD_PciConfigRead(WD_HANDLE h, const WD_PCI_SLOT* slot, uint32_t offset, void* buf,
                           uint32_t bytes) {
    if (!Valid(h) || !slot || !buf) return WD_INVALID_HANDLE;
    int card = CardOfSlot(*slot);
    if (card < 0) return WD_DEVICE_NOT_FOUND;
    // offset is checked first so that 256 - offset cannot wrap as unsigned, and the sum offset +
    // bytes is never formed; offset 256 with 0 bytes is accepted and copies nothing.
    if (offset > 256 || bytes > 256 - offset) return WD_INVALID_PARAMETER;
    uint8_t cfg[256] = {};
    PutLe32(cfg + 0x00, kVendor | uint32_t{kDevice} << 16);
    PutLe32(cfg + 0x08, 0x0B400001);  // class: co-processor
    // Bit 0 of a PCI base address register marks I/O space, so it is set only when the registers
    // are in I/O space.
    PutLe32(cfg + 0x10, static_cast<uint32_t>(RegBase(card)) | (MemoryRegisters() ? 0 : 1));
    PutLe32(cfg + 0x14, static_cast<uint32_t>(LocalBase(card)));
    cfg[0x3C] = static_cast<uint8_t>(10 + card);
    // Interrupt pin 1, with the line at 0x3C matching the IRQ item of CardItems.
    cfg[0x3D] = 1;
    memcpy(buf, cfg + offset, bytes);
    return WD_STATUS_SUCCESS;
}

WD_STATUS WD_CardRegister(WD_HANDLE h, WD_CARD_REGISTER* reg) {
    if (!Valid(h) || !reg) return WD_INVALID_HANDLE;
    int n = sjy1sim::CardCount();
    // The first card whose resources contain every requested item wins, compared by type and base
    // only; sizes are ignored, and a subset of the three items is enough.
    for (int card = 0; card < n; ++card) {
        WD_CARD want;
        CardItems(card, &want);
        // An empty or oversized item list matches no card and ends in WD_RESOURCE_OVERLAP.
        if (reg->card.num_items == 0 || reg->card.num_items > WD_MAX_ITEMS) continue;
        bool match = true;
        for (uint32_t i = 0; i < reg->card.num_items && match; ++i) {
            const WD_ITEM& it = reg->card.items[i];
            bool found = false;
            for (uint32_t j = 0; j < want.num_items; ++j)
                if (want.items[j].type == it.type && want.items[j].base == it.base) found = true;
            match = found;
        }
        if (!match) continue;
        std::lock_guard<std::mutex> lock(h->mu);
        // Nothing stops the same card from being registered again; each registration gets its own
        // handle.
        reg->card_handle = h->next_handle++;
        // Memory items are not mapped into the caller: registers go through WD_Transfer.
        for (uint32_t i = 0; i < reg->card.num_items; ++i) reg->card.items[i].user_addr = 0;
        h->regs.push_back({reg->card_handle, card});
        return WD_STATUS_SUCCESS;
    }
    return WD_RESOURCE_OVERLAP;
}

WD_STATUS WD_CardUnregister(WD_HANDLE h, WD_CARD_REGISTER* reg) {
    if (!Valid(h) || !reg) return WD_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(h->mu);
    // Removes the first registration with this handle; an unknown handle, or the 0 left by an
    // earlier unregister, gives WD_NOT_REGISTERED.
    for (size_t i = 0; i < h->regs.size(); ++i) {
        if (h->regs[i].handle == reg->card_handle) {
            h->regs.erase(h->regs.begin() + i);
            reg->card_handle = 0;
            return WD_STATUS_SUCCESS;
        }
    }
    return WD_NOT_REGISTERED;
}

WD_STATUS WD_Transfer(WD_HANDLE h, WD_TRANSFER* t) {
    if (!Valid(h) || !t) return WD_INVALID_HANDLE;
    bool port = t->command == WD_RP_WORD || t->command == WD_WP_WORD;
    bool mem = t->command == WD_RM_WORD || t->command == WD_WM_WORD;
    if (!port && !mem) return WD_INVALID_PARAMETER;
    int card = -1;
    {
        std::lock_guard<std::mutex> lock(h->mu);
        // Every registration is checked without stopping early; since windows do not overlap, at
        // most one card can match an address.
        for (const Registration& r : h->regs) {
            uint64_t base = RegBase(r.card);
            if (t->address >= base && t->address < base + kRegBytes) card = r.card;
        }
    }
    // An address outside every registered window fails, even if an unregistered card sits there.
    if (card < 0) return WD_NOT_REGISTERED;
    // The register space is either I/O or memory; the other kind of access misses it.
    if (port == MemoryRegisters()) return WD_INVALID_PARAMETER;
    uint32_t offset = static_cast<uint32_t>(t->address - RegBase(card));
    // Transfers are 16-bit words, so offsets must be even: 0x1F is refused, while 0x1E reaches
    // register offset 30.
    if (offset % 2) return WD_INVALID_PARAMETER;
    // mu was released above, so RegRead and RegWrite calls are not serialized by this handle's
    // lock.
    if (t->command == WD_RP_WORD || t->command == WD_RM_WORD)
        t->value = sjy1sim::RegRead(card, offset);
    else
        sjy1sim::RegWrite(card, offset, t->value);
    return WD_STATUS_SUCCESS;
}

}  // extern "C"
