// Layouts and constants of the SJY2 card plug-in: what tells its two builds apart, the
// session record, the storage map in the card's user flash and the card runtime's
// configuration file. Layouts only: the bodies are declared in sjy2_backend.h.
#pragma once

#include <stdint.h>

#include "cardlibs/vmcsp/vmcsp.h"
#include "plugins/common/cdip_shape.h"

namespace sjy2 {

// Open modes 0..5 index the tables below; mode 3 is never accepted.
constexpr int kModes = 6;

// What differs between the two builds of the plug-in.
struct Build {
    // First build: writes the card runtime's configuration file before every VMCSP_Init,
    // offers the card's own 128-bit cipher and copies key pairs into backup slots.
    // Later build: reads the runtime configuration from the system folder, offers AES,
    // and its key backup calls do nothing.
    bool First;
    const char* Model;         // device information model text
    int KeyOfMode[kModes];     // card key index of each open mode (0: no stored key)
    int BackupOfMode[kModes];  // backup slot of each open mode (0: none)
};

// The build this plug-in was made as (defined by plug_sjy2.cpp or plug_sjy2_v1.cpp).
extern const Build kBuild;

// Session record (CdipHandle): the shared fields first, then the card library session.
struct Sjy2Session {
    cdip::Session Base;
    VMCSP_HANDLE Card;  // vmcsp session
    int32_t Open;       // 1 once the card library is open
};

// Device numbers the cards accept (the number of cards in the pool).
constexpr int kMaxDeviceNumber = 5;

// ---- Storage map in the card's user flash (addresses in 32-bit words) --------------------
// Each data item is a length word (its byte count) and a data region of fixed room.
struct FlashItem {
    int Area;
    int Kind;      // item kind; -1: any kind (the certificate of area 3)
    int LenWord;   // address of the length word
    int DataWord;  // first word of the data region
    int Room;      // bytes
};
constexpr FlashItem kFlashItems[] = {
    {1, 0, 0, 256, 100},    {1, 3, 1, 281, 2048},   {1, 4, 2, 793, 2048},    {2, 0, 16, 1536, 100},
    {2, 3, 17, 1561, 2048}, {2, 4, 18, 2073, 2048}, {3, -1, 32, 2816, 4096},
};
constexpr int kMaxItemRoom = 4096;

// Length words cleared by CDIP_M_Init, per area: first word and count.
struct AreaWords {
    int Area, First, Count;
};
constexpr AreaWords kAreaWords[] = {{1, 0, 4}, {2, 16, 4}, {3, 32, 2}};

// Flash transfers go in calls of at most this many 32-bit words.
constexpr int kFlashCallWords = 256;

// Symmetric data is handed to the card in pieces of this many bytes.
constexpr int kCipherPiece = 1024;

// The storage areas whose item kind 1 / 2 is a card key pair.
constexpr bool IsKeyArea(int area) {
    return area == 1 || area == 2 || area == 4 || area == 5;
}

// ---- The card runtime's configuration file -----------------------------------------------
// The first build writes it in the current directory ("vmcrypt.ini", or "vm" + device
// parameter text + ".ini" for device number 0); the later build passes the one in the
// system folder ($TARN_SYSTEM_DIR, else $TARN_ROOT/Windows/System32).
constexpr const char* kConfigName = "vmcrypt.ini";
// Longest device parameter text (a server address list) accepted in a file name.
constexpr int kMaxDeviceParam = 200;

}  // namespace sjy2
