// The driver kit (WinDriver) as the SJY1 card library uses it: the user-mode calls it
// makes (open, version, PCI scan, resources, registration, 16-bit register transfers),
// their records and constants. krcsp resolves the calls by name from the kit's library at
// run time; a library that stands in for the kit exports them under these names and types.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct WdDevice* WD_HANDLE;  // null = invalid
typedef uint32_t WD_STATUS;

enum {
    WD_STATUS_SUCCESS = 0,
    WD_INVALID_HANDLE = 0x20000001,
    WD_INVALID_PARAMETER = 0x2000000d,
    WD_DEVICE_NOT_FOUND = 0x2000000f,
    WD_RESOURCE_OVERLAP = 0x20000010,
    WD_NOT_REGISTERED = 0x20000011,
};

enum { WD_MIN_KIT_VERSION = 432 };

typedef struct WD_PCI_SLOT {
    uint32_t bus, slot, function;
} WD_PCI_SLOT;

enum { WD_PCI_MAX_CARDS = 8, WD_MAX_ITEMS = 8 };

typedef struct WD_PCI_SCAN_CARDS {
    uint32_t vendor_id, device_id;  // in: what to look for
    uint32_t count;                 // out: cards found
    WD_PCI_SLOT slots[WD_PCI_MAX_CARDS];
} WD_PCI_SCAN_CARDS;

enum { WD_ITEM_NONE = 0, WD_ITEM_IO = 1, WD_ITEM_MEMORY = 2, WD_ITEM_INTERRUPT = 3 };

typedef struct WD_ITEM {
    uint32_t type;       // WD_ITEM_*
    uint32_t bar;        // base address register index
    uint64_t base;       // bus address or port
    uint32_t bytes;      // length of the space
    uint64_t user_addr;  // memory mapped into the caller (0 when not mapped)
} WD_ITEM;

typedef struct WD_CARD {
    uint32_t num_items;
    WD_ITEM items[WD_MAX_ITEMS];
} WD_CARD;

typedef struct WD_PCI_CARD_INFO {
    WD_PCI_SLOT slot;  // in
    WD_CARD card;      // out: the card's resources
} WD_PCI_CARD_INFO;

typedef struct WD_CARD_REGISTER {
    WD_CARD card;          // in: resources to claim; out: user_addr filled
    uint32_t exclusive;    // in
    uint32_t card_handle;  // out, nonzero once registered
} WD_CARD_REGISTER;

// Transfer commands: read/write port (RP/WP) or memory (RM/WM) 16-bit words.
enum { WD_RP_WORD = 11, WD_WP_WORD = 14, WD_RM_WORD = 21, WD_WM_WORD = 24 };

typedef struct WD_TRANSFER {
    uint64_t address;  // port number or memory bus address
    uint32_t command;  // WD_RP_WORD ...
    uint16_t value;    // in for writes, out for reads
} WD_TRANSFER;

// The calls, as function types (not pointers): the kit's library declares its exports
// with them, krcsp holds pointers to them. The exported name of WD_X_t is WD_X.

// Opens the kernel driver ("\\.\windrvr"). Returns null when the driver is absent.
typedef WD_HANDLE WD_Open_t(void);
typedef void WD_Close_t(WD_HANDLE h);
typedef WD_STATUS WD_Version_t(WD_HANDLE h, uint32_t* version);
typedef WD_STATUS WD_PciScanCards_t(WD_HANDLE h, WD_PCI_SCAN_CARDS* scan);
typedef WD_STATUS WD_PciGetCardInfo_t(WD_HANDLE h, WD_PCI_CARD_INFO* info);
// Reads `bytes` bytes of the card's PCI configuration space from `offset`.
typedef WD_STATUS WD_PciConfigRead_t(WD_HANDLE h, const WD_PCI_SLOT* slot, uint32_t offset,
                                     void* buf, uint32_t bytes);
typedef WD_STATUS WD_CardRegister_t(WD_HANDLE h, WD_CARD_REGISTER* reg);
typedef WD_STATUS WD_CardUnregister_t(WD_HANDLE h, WD_CARD_REGISTER* reg);
// One 16-bit port or memory access inside a registered card's resources.
typedef WD_STATUS WD_Transfer_t(WD_HANDLE h, WD_TRANSFER* t);

}  // extern "C"

// Every call above, X(name) for WD_<name>: the one list that the library's import and the
// kit's declarations are made from.
#define WINDRIVER_CALLS(X) \
    X(Open)                \
    X(Close)               \
    X(Version)             \
    X(PciScanCards)        \
    X(PciGetCardInfo)      \
    X(PciConfigRead)       \
    X(CardRegister)        \
    X(CardUnregister)      \
    X(Transfer)
