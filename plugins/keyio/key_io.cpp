// The USB keys' command transport and file helpers over a build's driver binding.
#include "plugins/keyio/key_io.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include <openssl/crypto.h>

#include "platform/ini.h"
#include "plugins/common/des.h"
#include "plugins/common/digest.h"

namespace usbkey {

namespace {

constexpr int kExtraTries = 10;
constexpr int kItemChunk = 0x40;
constexpr int kPollPauseMs = 5;

bool SlotValid(const Driver& drv, int slot) {
    return slot >= drv.FirstSlot && slot <= drv.LastSlot;
}

// The driver calls behind the slot check: -1 (or null) outside the slot range.
void* DrvOpen(const Driver& drv, int slot) {
    return SlotValid(drv, slot) ? drv.Open(0) : nullptr;
}
int DrvReset(const Driver& drv, int slot, void* h) {
    if (!SlotValid(drv, slot) || !h) return -1;
    // The reset answer goes into a local buffer and is dropped; only the status word is returned.
    uint8_t atr[kAtrCap];
    int atr_len = 0;
    return drv.Reset(h, atr, &atr_len);
}
int DrvExchange(const Link* link, const uint8_t* cmd, int len, Reply* r) {
    if (!link->Drv || !SlotValid(*link->Drv, link->Slot) || !link->H) return -1;
    r->Len = 0;
    int sw = link->Drv->Exchange(link->H, cmd, len, r->Data, &r->Len);
    // A length the driver reports outside 0..kRespCap is treated as an empty reply, so callers
    // never read past Data.
    if (r->Len < 0 || r->Len > kRespCap) r->Len = 0;
    return sw;
}

// Default personalisation of the keys this system formats.
const uint8_t kDefaultTransport[8] = {0x57, 0xA3, 0x1C, 0x88, 0xD2, 0x4F, 0x06, 0xE9};
const uint8_t kDefaultInitialPin[8] = {0x8B, 0x21, 0xF4, 0x6C, 0x0D, 0x97, 0x3A, 0xE5};
const uint8_t kDefaultDummy[2][8] = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                                     {0xEE, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
constexpr int kDefaultKeyGenTimeoutS = 120;
const char kSection[] = "UsbKey";

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A hex value of exactly `len` bytes (blanks between bytes allowed) from the settings, or
// `def` when the key is absent. False for a value that is not that.
bool HexSetting(const tarn::IniFile& ini, const char* key, uint8_t* out, int len,
                const uint8_t* def) {
    std::string v;
    if (!ini.Get(kSection, key, &v)) {
        if (def) memcpy(out, def, size_t(len));
        return def != nullptr;
    }
    int n = 0, hi = -1;
    bool ok = true;
    // Spaces and colons are skipped anywhere, and each pair of hex digits makes one byte: with len
    // 2, "0A:1b" gives 0A 1B. A non-hex character, an odd digit count or a byte count other than
    // len fails.
    for (char ch : v) {
        if (ch == ' ' || ch == ':') continue;
        int d = HexDigit(ch);
        if (d < 0 || n >= len) {
            ok = false;
            break;
        }
        if (hi < 0) {
            hi = d;
        } else {
            out[n++] = uint8_t(hi << 4 | d);
            hi = -1;
        }
    }
    // The setting text is cleansed because it may hold key material.
    OPENSSL_cleanse(v.data(), v.size());
    return ok && n == len && hi < 0;
}

// The set-up record "state 0, no PIN" as Format writes it: plaintext 09 00 and eight zero
// bytes (with 0x80 padding) enciphered under the line key, then the MAC over the command
// header 04 D6 00 00 14 and the enciphered block.
bool MakeSetupBlock(const uint8_t line[8], uint8_t block[20]) {
    uint8_t plain[10] = {0x09, 0x00};
    uint8_t mac_in[5 + 16] = {0x04, 0xD6, 0x00, 0x00, 0x14};
    const uint8_t zero_iv[8] = {0};
    uint8_t mac[8];
    // DesEcb must yield 16 bytes, written right after the 5-byte header, so the MAC covers the
    // header and the ciphertext in one buffer.
    bool ok = cdip::DesEcb(line, 8, plain, sizeof plain, mac_in + 5, 1) == 16 &&
              cdip::DesMac(line, 8, zero_iv, mac_in, sizeof mac_in, mac) == 0;
    if (ok) {
        memcpy(block, mac_in + 5, 16);
        // Only the first 4 MAC bytes are kept, making 16 + 4 = 20 bytes, which matches the length
        // byte 0x14 in the header.
        memcpy(block + 16, mac, 4);
    }
    OPENSSL_cleanse(mac_in, sizeof mac_in);
    OPENSSL_cleanse(mac, sizeof mac);
    return ok;
}

}  // namespace

// ---- Driver sessions -----------------------------------------------------------------------

bool OpenSlot(const Driver& drv, int slot, Link* link) {
    *link = Link{};
    void* h = DrvOpen(drv, slot);
    if (!h) return false;
    // Reset must answer 0x9000; otherwise the handle is closed at once and the link stays empty.
    if (DrvReset(drv, slot, h) != 0x9000) {
        drv.Close(h);
        return false;
    }
    link->Drv = &drv;
    link->Slot = slot;
    link->H = h;
    return true;
}

FindResult FindKey(const Driver& drv, int port, Link* link) {
    *link = Link{};
    // Ports 0 to 2 index PortSlots. Each port's slots are tried in order, a 0 ends the list, and
    // the first slot that opens and resets is used.
    if (port < 0 || port > 2) return kBadPort;
    for (int slot : drv.PortSlots[port]) {
        if (slot == 0) break;
        if (OpenSlot(drv, slot, link)) return kFound;
    }
    return kNoKey;
}

void CloseLink(Link* link) {
    if (link->H && link->Drv) link->Drv->Close(link->H);
    *link = Link{};
}

// ---- Commands ------------------------------------------------------------------------------

Apdu::Apdu(std::initializer_list<uint8_t> head) : N(0) {
    memset(B, 0, sizeof B);
    // Only the first five header bytes are kept. A four-byte header leaves N at 4, with no length
    // byte, until Data is called.
    for (uint8_t b : head)
        if (N < 5) B[N++] = b;
}

Apdu::~Apdu() {
    OPENSSL_cleanse(B, sizeof B);
}

Apdu& Apdu::Data(const uint8_t* d, int len) {
    if (N < 0) return *this;
    // Data always starts at offset 5, so a four-byte header gains its length byte here.
    if (N < 5) N = 5;
    // Once N is -1, every later Data call is ignored and Transmit refuses the command.
    if (len < 0 || N - 5 + len > 255) {
        N = -1;  // does not fit one command: Transmit refuses it
        return *this;
    }
    if (len) memcpy(B + N, d, size_t(len));
    N += len;
    // The length byte is recomputed on each call, so chained Data calls append: 3 bytes and then 4
    // bytes give a length of 7.
    B[4] = uint8_t(N - 5);
    return *this;
}

Apdu& Apdu::Data(std::initializer_list<uint8_t> d) {
    uint8_t tmp[255];
    int n = 0;
    for (uint8_t b : d)
        if (n < int(sizeof tmp)) tmp[n++] = b;
    return Data(tmp, n);
}

Reply::~Reply() {
    OPENSSL_cleanse(Data, sizeof Data);
}

int Transmit(Link* link, const Apdu& cmd, Reply* reply) {
    if (cmd.N < 4 || cmd.N > 5 + 255) return -1;
    Reply scratch;
    Reply* r = reply ? reply : &scratch;
    int sw = DrvExchange(link, cmd.B, cmd.N, r);
    // Status 0x6D00 or 0x6E00 is resent up to 10 more times. Commands whose second byte is 0 are
    // not resent, such as PollGeneration's poll, which treats these answers as the end of the
    // poll.
    for (int i = 0; i < kExtraTries && (sw == 0x6D00 || sw == 0x6E00) && cmd.B[1] != 0; ++i)
        sw = DrvExchange(link, cmd.B, cmd.N, r);
    r->Sw = sw;
    return sw;
}

int SelectFile(Link* link, uint16_t fid) {
    Apdu a({0x00, 0xA4, link->Drv->SelectP1, 0x00});
    a.Data({uint8_t(fid >> 8), uint8_t(fid)});
    return Transmit(link, a);
}

bool ReadBinary(Link* link, int offset, uint8_t* out, int len, int chunk) {
    // A chunk must fit the single length byte of a read command.
    if (chunk <= 0 || chunk > 0xFF) return false;
    Reply r;
    for (int done = 0; done < len;) {
        int n = len - done < chunk ? len - done : chunk;
        int off = offset + done;
        Apdu a({0x00, 0xB0, uint8_t(off >> 8), uint8_t(off), uint8_t(n)});
        // A short reply fails the whole read, and out may then be part-filled.
        if (!Ok(Transmit(link, a, &r)) || r.Len != n) return false;
        memcpy(out + done, r.Data, size_t(n));
        done += n;
    }
    return true;
}

bool UpdateBinary(Link* link, int offset, const uint8_t* data, int len, int chunk) {
    if (chunk <= 0 || chunk > 0xFF) return false;
    for (int done = 0; done < len;) {
        int n = len - done < chunk ? len - done : chunk;
        int off = offset + done;
        Apdu a({0x00, 0xD6, uint8_t(off >> 8), uint8_t(off)});
        a.Data(data + done, n);
        if (!Ok(Transmit(link, a))) return false;
        done += n;
    }
    return true;
}

bool ClearFile(Link* link) {
    // Overwrites the first 32 bytes of the selected file with zeros in one command, so an item's
    // two-byte length header reads 0 afterwards.
    static const uint8_t kZeros[32] = {0};
    return UpdateBinary(link, 0, kZeros, sizeof kZeros, sizeof kZeros);
}

ItemResult WriteItem(Link* link, uint16_t fid, int file_size, const uint8_t* data, int len) {
    // The length must also fit the two-byte header, so it cannot exceed 0xFFFF.
    if (len < 0 || len > file_size - 2 || len > 0xFFFF) return kItemTooLong;
    const uint8_t head[2] = {uint8_t(len >> 8), uint8_t(len)};
    if (!Ok(SelectFile(link, fid)) || !UpdateBinary(link, 0, head, 2, 2) ||
        !UpdateBinary(link, 2, data, len, kItemChunk))
        return kItemFailed;
    return kItemOk;
}

ItemResult ReadItem(Link* link, uint16_t fid, int file_size, uint8_t* out, int cap, int* len) {
    uint8_t head[2];
    if (!Ok(SelectFile(link, fid)) || !ReadBinary(link, 0, head, 2, 2)) return kItemFailed;
    // The big-endian header is the item length: a header of 00 05 reads 5 bytes starting at offset
    // 2.
    int n = head[0] << 8 | head[1];
    if (n > file_size - 2 || n > cap) return kItemTooLong;
    if (!ReadBinary(link, 2, out, n, kItemChunk)) return kItemFailed;
    *len = n;
    return kItemOk;
}

// ---- PIN -----------------------------------------------------------------------------------

bool PinHash(const char* pin, uint8_t h[8]) {
    uint8_t digest[cdip::kSha1Len];
    // Only the first 8 bytes of the SHA-1 digest are kept, and the PIN's terminating zero is not
    // hashed.
    bool ok = pin && cdip::Sha1(reinterpret_cast<const uint8_t*>(pin), strlen(pin), digest) == 0;
    if (ok) memcpy(h, digest, 8);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

bool WriteTries(Link* link, int area, int tries) {
    const uint8_t item[3] = {0x00, 0x01, uint8_t(tries)};
    return Ok(SelectFile(link, Fid(area, 6))) && UpdateBinary(link, 0, item, 3, 3);
}

PinResult PinOutcome(Link* link, int area, int sw) {
    // An accepted PIN restores 15 tries. A 63Cx answer stores x as the tries left and counts as a
    // refusal, while any other status is a refusal that leaves the file alone. A failed write
    // turns either case into kPinFile.
    if (sw == 0x9000) return WriteTries(link, area, 15) ? kPinOk : kPinFile;
    if (sw >= 0x63C0 && sw <= 0x63CE)
        return WriteTries(link, area, sw & 0x0F) ? kPinRefused : kPinFile;
    return kPinRefused;
}

bool PollGeneration(Link* link, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int sw = Transmit(link, Apdu({0x00, 0x00, 0x00, 0x00, 0x00}));
        // Only these three end the poll; any other answer means the key is still
        // at work, until the time limit runs out.
        if (sw == 0x9000 || sw == 0x6D00 || sw == 0x6E00) return true;
        // The deadline is checked only after each answer, so at least one poll is sent even with a
        // timeout of 0.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
    }
}

// ---- Settings ------------------------------------------------------------------------------

void WipeKeyConstants(KeyConstants* k) {
    OPENSSL_cleanse(k, sizeof *k);
}

bool LoadKeyConstants(KeyConstants* k) {
    // The record is wiped first, so values from an earlier load never survive a partial failure.
    WipeKeyConstants(k);
    tarn::IniFile ini;
    const char* path = getenv("TARN_USBKEY_CONF");
    if (path && *path) ini.Load(path);  // an absent file leaves every default
    // LineKey defaults to the transport key just read, so the order of these calls matters. The
    // two dummy PINs must also differ in their first byte.
    bool ok = HexSetting(ini, "TransportKey", k->Transport, 8, kDefaultTransport) &&
              HexSetting(ini, "LineKey", k->Line, 8, k->Transport) &&
              HexSetting(ini, "InitialPin", k->InitialPin, 8, kDefaultInitialPin) &&
              HexSetting(ini, "DummyPin1", k->Dummy[0], 8, kDefaultDummy[0]) &&
              HexSetting(ini, "DummyPin2", k->Dummy[1], 8, kDefaultDummy[1]) &&
              k->Dummy[0][0] != k->Dummy[1][0];
    if (ok) {
        std::string v;
        // A configured SetupBlock must be exactly 20 bytes and replaces the computed one; without
        // it the block is derived from the line key.
        if (ini.Get(kSection, "SetupBlock", &v))
            ok = HexSetting(ini, "SetupBlock", k->SetupBlock, 20, nullptr);
        else
            ok = MakeSetupBlock(k->Line, k->SetupBlock);
    }
    if (ok) {
        std::string v;
        long seconds = kDefaultKeyGenTimeoutS;
        if (ini.Get(kSection, "KeyGenTimeout", &v)) {
            char* end = nullptr;
            seconds = strtol(v.c_str(), &end, 10);
            // The timeout must be a whole decimal number of seconds from 1 to 3600, so the product
            // fits an int: the default 120 s becomes 120000 ms.
            ok = end && *end == '\0' && !v.empty() && seconds > 0 && seconds <= 3600;
        }
        k->KeyGenTimeoutMs = int(seconds * 1000);
    }
    if (!ok) WipeKeyConstants(k);
    return ok;
}

}  // namespace usbkey
