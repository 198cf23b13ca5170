// Reaching a USB key through its driver library, for plug_ndkey and both plug_usbkey
// builds: slot search by port, the command exchange with its retry, file selection,
// chunked reads and writes, data items, the PIN form's digest, the PIN-state file, the
// key-generation poll and the personalisation settings.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

namespace usbkey {

// Largest response a driver hands back, and the answer-to-reset buffer.
constexpr int kRespCap = 258;
constexpr int kAtrCap = 260;

// A build's binding of its driver library, lengths normalised to int (the "storkey"
// build narrows them to single bytes in its own adapters and refuses what does not fit).
struct Driver {
    int FirstSlot, LastSlot;  // valid slot numbers
    int PortSlots[3][5];      // search order of ports 0, 1, 2; 0 ends a list
    uint8_t SelectP1;         // P1 of select file: 02 driverless key, 00 keys with a driver
    void* (*Open)(int reserved);
    int (*Close)(void* h);
    int (*Reset)(void* h, uint8_t* atr, int* atr_len);  // atr holds kAtrCap bytes
    // resp holds kRespCap bytes; -1 when the command cannot be passed.
    int (*Exchange)(void* h, const uint8_t* cmd, int len, uint8_t* resp, int* resp_len);
};

// An open driver session on one slot.
struct Link {
    const Driver* Drv = nullptr;
    int Slot = 0;
    void* H = nullptr;
};

enum FindResult { kFound = 0, kBadPort = 1, kNoKey = 2 };

// Searches the port's slots: for each, opens the driver and resets the key; the first
// reset that answers 0x9000 wins and stays open in *link. Ports other than 0 to 2:
// kBadPort; no slot answers: kNoKey (nothing left open).
FindResult FindKey(const Driver& drv, int port, Link* link);
// Opens and resets the key on a slot found before. False (nothing open) on failure.
bool OpenSlot(const Driver& drv, int slot, Link* link);
// Closes the driver session, if any.
void CloseLink(Link* link);

// One command APDU (at most 5 + 255 bytes); its bytes are wiped when it goes, as commands
// carry PIN digests and key material.
struct Apdu {
    uint8_t B[260];
    int N;
    // Header only (case 1), or header and P3 (Le / 00).
    Apdu(std::initializer_list<uint8_t> head);
    ~Apdu();
    Apdu(const Apdu&) = delete;
    Apdu& operator=(const Apdu&) = delete;
    // Appends data bytes and sets P3 (Lc) to the data length. Data beyond 255 bytes makes
    // the command invalid (Transmit refuses it).
    Apdu& Data(const uint8_t* d, int len);
    Apdu& Data(std::initializer_list<uint8_t> d);
};

// A response: data, length and status word; wiped when it goes.
struct Reply {
    uint8_t Data[kRespCap];
    int Len = 0;
    int Sw = 0;
    Reply() = default;
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
};

// Sends a command and returns the key's status word. A 0x6D00 or 0x6E00 answer to a
// command whose INS byte is not 0 is repeated, at most 10 more times. -1 when the driver
// cannot pass the command. The reply may be null.
int Transmit(Link* link, const Apdu& cmd, Reply* reply = nullptr);
inline bool Ok(int sw) {
    return sw == 0x9000;
}

// File identifier of an area's item: 00 ay.
inline uint16_t Fid(int area, int item) {
    return uint16_t(area << 4 | item);
}

// Selects a file (00 A4 P1 00 02 fid).
int SelectFile(Link* link, uint16_t fid);
// Reads or writes len bytes of the selected file from offset in chunks of at most
// `chunk` bytes. False when the key refuses a chunk.
bool ReadBinary(Link* link, int offset, uint8_t* out, int len, int chunk);
bool UpdateBinary(Link* link, int offset, const uint8_t* data, int len, int chunk);
// Clears the selected file's first 32 bytes.
bool ClearFile(Link* link);

// Data items: a 2-byte big-endian length at offset 0, the data from offset 2, written and
// read in chunks of 0x40 bytes.
enum ItemResult { kItemOk = 0, kItemTooLong = 1, kItemFailed = 2 };
ItemResult WriteItem(Link* link, uint16_t fid, int file_size, const uint8_t* data, int len);
// Reads the item into out[cap]; kItemTooLong when it does not fit cap or its stored
// length exceeds the file.
ItemResult ReadItem(Link* link, uint16_t fid, int file_size, uint8_t* out, int cap, int* len);

// The PIN as the key receives it: the first 8 bytes of the SHA-1 digest of the text.
// False when the digest fails.
bool PinHash(const char* pin, uint8_t h[8]);

// Answer of a PIN check. 0x9000 sets the area's tries byte to 15; 0x63C0 to 0x63CE sets
// it to the tries left and refuses; other answers refuse. kPinFile when the tries byte
// cannot be written.
enum PinResult { kPinOk = 0, kPinRefused = 1, kPinFile = 2 };
PinResult PinOutcome(Link* link, int area, int sw);
// Writes the tries byte of file a6 as a 1-byte item (00 01 tries).
bool WriteTries(Link* link, int area, int tries);

// Polls a running key generation (00 00 00 00 00) until the key answers 0x9000, 0x6D00 or
// 0x6E00. False on another answer or when timeout_ms pass first.
bool PollGeneration(Link* link, int timeout_ms);

// The key's personalisation constants and the generation time limit, from the INI file
// that TARN_USBKEY_CONF names (section [UsbKey]; values in hex), each with its built-in
// default. The set-up block, when not given, is made from the line-protection key.
struct KeyConstants {
    uint8_t Transport[8];
    uint8_t Line[8];
    uint8_t InitialPin[8];
    uint8_t SetupBlock[20];
    uint8_t Dummy[2][8];
    int KeyGenTimeoutMs;
};
// False when the file holds a value that is not valid (bad hex, wrong length, dummy
// values whose first bytes are equal); *k is then wiped.
bool LoadKeyConstants(KeyConstants* k);
void WipeKeyConstants(KeyConstants* k);

}  // namespace usbkey
