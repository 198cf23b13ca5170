// The virtual key's card operating system: parses command APDUs and answers them from the
// card's files and keys, in the dialect of the driverless key or of the keys with a driver.
//
// Access conditions. Driverless key: F0 free, 0F never, BB only through secure messaging,
// any other byte needs a PIN or key of the file's area proved in this session; before the
// end of personalisation (80 E0 00 01) only 0F is enforced. Keys with a driver: F0 free,
// AA needs the area's PIN proved in this session, anything else never; private-key files
// (type 3D) are never read. A file's or key's area is the high nibble of its last byte.
#include <string.h>

#include <openssl/crypto.h>

#include "sim/usbkey/vkey_card.h"
#include "sim/usbkey/vkey_crypto.h"

namespace vkey {

namespace {

// A driverless card gets this capacity when its master file is created; keys with a driver take
// their capacity from the create command.
constexpr uint32_t kDriverlessCapacity = 0x8000;
// This is the largest data file a create command may ask for, 4096 bytes, which also keeps every
// data file's size within the 16-bit Size field.
constexpr size_t kMaxFile = 0x1000;
// These are RSA-1024 sizes: a 128-byte modulus, plus 64-byte primes and CRT parts, and they fix
// the file layouts written and read below.
constexpr int kModLen = 128, kPrimeLen = 64;
const uint8_t kExponent[4] = {0x03, 0x01, 0x00, 0x01};  // length byte, then 65537

// The parsed command header as sent: p3 is Lc when data follows and Le otherwise; for a bare
// 5-byte command, data is null and lc is 0.
struct Apdu {
    uint8_t cla, ins, p1, p2, p3;
    size_t len;           // whole command
    const uint8_t* data;  // data field, lc bytes
    size_t lc;
};

// Put copies k bytes and overwrites the length instead of adding to it, so a command's answer is
// the last block put.
struct Out {
    uint8_t* b;
    size_t* n;
    void Put(const uint8_t* p, size_t k) {
        memcpy(b, p, k);
        *n = k;
    }
};

// Only the low three bits of the area count, so area 9 maps to bit 1 (0x02), as area 1 does.
uint8_t Bit(int area) {
    return uint8_t(1u << (area & 7));
}
// For example, file 0x3F12 is in area 1 and key 0x21 is in area 2.
int AreaOf(unsigned id) {
    return int((id >> 4) & 0x0F);
}

// A linear search; fids are unique because AddFile refuses a fid that already exists.
File* FindF(Card& c, uint16_t fid) {
    for (File& f : c.Files)
        if (f.Fid == fid) return &f;
    return nullptr;
}
Key* FindK(Card& c, uint8_t id) {
    for (Key& k : c.Keys)
        if (k.Id == id) return &k;
    return nullptr;
}
// Returns null both when nothing is selected and when the selected fid no longer names a file.
File* Current(Card& c, const Session& s) {
    return s.Current == 0xFFFF ? nullptr : FindF(c, s.Current);
}
// Only data files are counted, so the key file never uses up capacity.
uint32_t Used(const Card& c) {
    uint32_t n = 0;
    for (const File& f : c.Files)
        if (!f.KeyFile) n += f.Size;
    return n;
}

// A key's answer to a presented value: success re-arms the counter; a wrong value spends a
// try (0x63Cx, x = tries left); a key without tries is blocked.
uint16_t Judge(Card& c, Key& k, bool match, bool* dirty) {
    // A blocked key answers 6983 even to a right value, so only a caller that restores a try can
    // revive it. dirty is set on a match only when the counter really changes.
    if (k.Tries == 0) return kSwBlocked;
    if (match) {
        if (k.Tries != k.MaxTries) *dirty = true;
        k.Tries = k.MaxTries;
        return kSwOk;
    }
    // Example: with MaxTries 3 and Tries 3, a wrong value leaves 2 and answers 63C2. With
    // PinNeverBlocks set, Tries stays at 1 and every wrong value answers 63C1.
    if (!(c.hooks.PinNeverBlocks && k.Tries == 1)) k.Tries--;
    *dirty = true;
    return uint16_t(0x63C0 | k.Tries);
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(a, b, n) == 0;
}

// ---- Commands both dialects share --------------------------------------------------------

uint16_t Erase(Card& c, Session& s, const Apdu& a, bool* dirty) {
    // Erase takes exactly a 5-byte command with P3 0.
    if (a.len != 5 || a.p3 != 0) return kSwWrongLength;
    if (a.p1 || a.p2) return kSwWrongP1P2;
    // A blank card answers 6A81, so a second erase in a row fails.
    if (!c.Mf && c.Files.empty() && c.Keys.empty()) return kSwFuncUnsupported;
    // The card is rebuilt from defaults but keeps its kind and test hooks. The session is reset
    // too, which drops proofs, the challenge and the selection.
    Hooks keep = c.hooks;
    Kind kind = c.kind;
    c = Card{};
    c.kind = kind;
    c.hooks = keep;
    s = Session{};
    s.Current = 0xFFFF;
    *dirty = true;
    return kSwOk;
}

uint16_t Select(Card& c, Session& s, const Apdu& a, uint8_t p1) {
    if (a.lc != 2) return kSwWrongLength;
    if (a.p1 != p1 || a.p2 != 0) return kSwWrongP1P2;
    // The fid is read big-endian from the two data bytes. P1 is 02 for the driverless key and 00
    // for the keys with a driver.
    uint16_t fid = uint16_t(a.data[0] << 8 | a.data[1]);
    if (!c.Mf || !FindF(c, fid)) return kSwFileNotFound;
    s.Current = fid;
    return kSwOk;
}

uint16_t Challenge(Session& s, const Apdu& a, Out& o) {
    if (a.len != 5 || a.p3 != 8) return kSwWrongLength;
    if (a.p1 || a.p2) return kSwWrongP1P2;
    // The 8 bytes stay in the session for one external authentication; if no random bytes can be
    // had, the answer is 6581.
    if (!Random(s.Challenge, 8)) return kSwMemory;
    s.HasChallenge = true;
    o.Put(s.Challenge, 8);
    return kSwOk;
}

uint16_t Poll(Session& s, const Apdu& a) {
    // A poll is INS 00 with P1, P2 and P3 all 0. With GenPolls 2, polls answer busy, busy, then
    // 9000; with -1, they answer busy forever.
    if (a.len != 5 || a.p1 || a.p2 || a.p3) return kSwWrongLength;
    if (s.GenPolls < 0) return s.GenBusySw;
    if (s.GenPolls > 0) {
        s.GenPolls--;
        return s.GenBusySw;
    }
    return kSwOk;
}

// Access to a file for reading (write = false) or writing, in the card's dialect.
bool Allowed(const Card& c, const Session& s, const File& f, bool write, bool sm) {
    // sm is true only on the secure-messaging paths, so a BB file of an activated driverless key
    // cannot be reached by plain read or update.
    uint8_t acc = write ? f.WriteAccess : f.ReadAccess;
    if (c.kind == kDriverless) {
        if (acc == 0x0F) return false;
        if (!c.Active || acc == 0xF0) return true;
        if (acc == 0xBB) return sm;
        return s.Proven & Bit(AreaOf(f.Fid));
    }
    if (!write && f.Type == 0x3D) return false;
    if (acc == 0xF0) return true;
    if (acc == 0xAA) return s.Proven & Bit(AreaOf(f.Fid));
    return false;
}

uint16_t ReadAt(Card& c, Session& s, size_t off, size_t le, bool sm, Out& o) {
    File* f = Current(c, s);
    if (!f) return kSwNoCurrentEf;
    if (f->KeyFile) return kSwNotEf;
    if (!Allowed(c, s, *f, false, sm)) return kSwSecurity;
    // Example: in a 100-byte file, offset 100 answers 6B00, while offset 90 with length 16 answers
    // 6700.
    if (off >= f->Size) return kSwWrongOffset;
    if (off + le > f->Size) return kSwWrongLength;
    o.Put(f->Data.data() + off, le);
    return kSwOk;
}

uint16_t WriteAt(Card& c, Session& s, size_t off, const uint8_t* d, size_t n, bool sm,
                 bool* dirty) {
    File* f = Current(c, s);
    if (!f) return kSwNoCurrentEf;
    if (f->KeyFile) return kSwNotEf;
    if (!Allowed(c, s, *f, true, sm)) return kSwSecurity;
    // Unlike reads, offset == Size passes this check and then fails the length check with 6700. An
    // empty write is refused.
    if (off > f->Size) return kSwWrongOffset;
    if (n == 0 || off + n > f->Size) return kSwWrongLength;
    memcpy(f->Data.data() + off, d, n);
    *dirty = true;
    return kSwOk;
}

uint16_t ReadBinary(Card& c, Session& s, const Apdu& a, Out& o) {
    if (a.len != 5) return kSwWrongLength;
    if (a.p1 & 0x80) return kSwWrongP1P2;
    // The offset is 15 bits from P1 and P2, with the top bit of P1 required to be clear. P3 0 asks
    // for 256 bytes.
    return ReadAt(c, s, size_t(a.p1 << 8 | a.p2), a.p3 ? a.p3 : 256, false, o);
}

uint16_t UpdateBinary(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.lc == 0) return kSwWrongLength;
    if (a.p1 & 0x80) return kSwWrongP1P2;
    return WriteAt(c, s, size_t(a.p1 << 8 | a.p2), a.data, a.lc, false, dirty);
}

// Adds a data or key file; the new file is selected.
uint16_t AddFile(Card& c, Session& s, uint16_t fid, uint8_t type, bool key_file, size_t size,
                 uint8_t racc, uint8_t wacc, bool* dirty) {
    // A card holds at most one key file, and fids must be unique across key and data files.
    if ((key_file && c.HasKeyFile) || FindF(c, fid)) return kSwExists;
    if (!key_file) {
        if (size == 0 || size > kMaxFile) return kSwWrongData;
        // Example: with capacity 0x8000 and 0x7F00 already used, asking for 0x200 answers 6A84.
        if (Used(c) + size > c.Capacity) return kSwNoSpace;
    }
    File f;
    f.Fid = fid;
    f.Type = type;
    f.ReadAccess = racc;
    f.WriteAccess = wacc;
    f.Size = uint16_t(size);
    f.KeyFile = key_file;
    // Only data files get a zero-filled buffer of Size bytes; a key file keeps its size but holds
    // no data.
    if (!key_file) f.Data.assign(size, 0);
    c.Files.push_back(std::move(f));
    if (key_file) c.HasKeyFile = true;
    // Selecting the new file lets an update binary write into it without a select first.
    s.Current = fid;
    *dirty = true;
    return kSwOk;
}

// A key from its header: id, type, and the tries byte (high nibble max, low nibble left).
Key MakeKey(uint8_t id, uint8_t type, const uint8_t* header, size_t header_len, uint8_t tries,
            const uint8_t value[8]) {
    Key k;
    k.Id = id;
    k.Type = type;
    memcpy(k.Header, header, header_len);
    memcpy(k.Value, value, 8);
    // Example: a tries byte of 0x33 allows 3 tries with 3 left; 0x30 makes a key that is blocked
    // from the start.
    k.MaxTries = tries >> 4;
    k.Tries = tries & 0x0F;
    return k;
}

// Raw RSA answer codes: input not below the modulus, or no usable key.
uint16_t RsaAnswer(int rc, const uint8_t out[128], Out& o) {
    // A success always returns all 128 bytes of out.
    if (rc == 1) return kSwWrongData;
    if (rc != 0) return kSwKeyNotFound;
    o.Put(out, 128);
    return kSwOk;
}

// ---- Driverless key ------------------------------------------------------------------------

uint16_t NdCreate(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.p1 == 0x00 && a.p2 == 0x00) {  // master file
        // The 10 data bytes are counted but not read.
        if (a.lc != 10) return kSwWrongLength;
        if (c.Mf) return kSwExists;
        c.Mf = true;
        c.Active = false;
        c.Capacity = kDriverlessCapacity;
        s.Current = 0xFFFF;
        *dirty = true;
        return kSwOk;
    }
    if (a.p1 == 0x00 && a.p2 == 0x01) {  // end of personalisation
        if (a.len != 5 || a.p3 != 0) return kSwWrongLength;
        if (!c.Mf) return kSwFileNotFound;
        if (c.Active) return kSwConditions;
        c.Active = true;
        // Ending personalisation clears this session's proofs, so every area has to be proved
        // again under the enforced rules.
        s.Proven = s.Admin = 0;
        *dirty = true;
        return kSwOk;
    }
    if (a.p1 == 0x02 && a.p2 == 0x00) {  // elementary file: fid(2) type racc wacc size(2) rfu
        if (a.lc != 8) return kSwWrongLength;
        if (!c.Mf) return kSwFileNotFound;
        // Once the card is active, no more files can be created.
        if (c.Active) return kSwSecurity;
        const uint8_t* d = a.data;
        // Type 05 makes the key file, which must have fid 0000.
        bool key_file = d[2] == 0x05;
        if (key_file && (d[0] || d[1])) return kSwWrongData;
        return AddFile(c, s, uint16_t(d[0] << 8 | d[1]), d[2], key_file, size_t(d[5] << 8 | d[6]),
                       d[3], d[4], dirty);
    }
    return kSwWrongP1P2;
}

// Installs a key from its 8 header bytes (id, version, algorithm, type, rights, tries) and
// its 8-byte value.
uint16_t NdInstallKey(Card& c, const uint8_t* header, const uint8_t* value, bool* dirty) {
    // Keys need the key file first. Only types 00, 0A and CB are accepted, and each key id can be
    // installed once.
    if (!c.HasKeyFile) return kSwFileNotFound;
    uint8_t type = header[3];
    if (type != 0x00 && type != 0x0A && type != 0xCB) return kSwWrongData;
    if (FindK(c, header[0])) return kSwExists;
    c.Keys.push_back(MakeKey(header[0], type, header, 8, header[7], value));
    *dirty = true;
    return kSwOk;
}

uint16_t NdExternalAuth(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.lc != 8) return kSwWrongLength;
    if (a.p1) return kSwWrongP1P2;
    Key* k = FindK(c, a.p2);
    if (!k || k->Type != 0x00) return kSwKeyNotFound;
    if (k->Tries == 0) return kSwBlocked;
    // The challenge is used up only once a usable key is found, so each challenge allows one
    // attempt, right or wrong.
    if (!s.HasChallenge) return kSwConditions;
    s.HasChallenge = false;
    uint8_t expect[8];
    // The expected answer is the challenge DES-ECB-enciphered under the key's value; the host
    // proves it knows the key by sending the same 8 bytes.
    if (!DesEcb(k->Value, s.Challenge, 8, expect, true)) return kSwMemory;
    uint16_t sw = Judge(c, *k, SameBytes(expect, a.data, 8), dirty);
    OPENSSL_cleanse(expect, sizeof expect);
    if (sw == kSwOk) s.Proven |= Bit(AreaOf(k->Id));
    return sw;
}

uint16_t NdGenerate(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.lc != 4) return kSwWrongLength;
    if (a.p1 || a.p2) return kSwWrongP1P2;
    File* pub = FindF(c, uint16_t(a.data[0] << 8 | a.data[1]));
    File* pri = FindF(c, uint16_t(a.data[2] << 8 | a.data[3]));
    if (!pub || !pri) return kSwFileNotFound;
    if (pub->KeyFile || pri->KeyFile) return kSwNotEf;
    // 132 bytes fit both layouts: 128 for the modulus plus 4 for the exponent, or 64 + 64 for p
    // and q plus 4.
    if (pub->Size < 132 || pri->Size < 132) return kSwNoSpace;
    // Before activation, anyone may generate; afterwards, the private file's area must be proved.
    if (c.Active && !(s.Proven & Bit(AreaOf(pri->Fid)))) return kSwSecurity;
    RsaParts k;
    if (!RsaGenerate(&k)) return kSwMemory;
    // The public file holds n at offset 0 and the exponent at 128. The private file holds p at 0,
    // q at 64 and the exponent at 128. NdRsa reads the same offsets.
    memcpy(pub->Data.data(), k.n, kModLen);
    memcpy(pub->Data.data() + kModLen, kExponent, 4);
    memcpy(pri->Data.data(), k.p, kPrimeLen);
    memcpy(pri->Data.data() + kPrimeLen, k.q, kPrimeLen);
    memcpy(pri->Data.data() + 2 * kPrimeLen, kExponent, 4);
    OPENSSL_cleanse(&k, sizeof k);
    *dirty = true;
    // The pair is already made, but the session copies the hooks to imitate a delay. With GenPolls
    // 0 and GenNever clear, the answer is 9000 at once.
    s.GenPolls = c.hooks.GenNever ? -1 : int(c.hooks.GenPolls);
    s.GenBusySw = c.hooks.GenBusySw;
    return s.GenPolls ? kSwBusy : kSwOk;
}

// 80 8A (public, free) and 80 86 (private, needs the area proved) with the key of file
// 00 P2: modulus (128) and exponent (length byte + bytes), or p, q and the exponent.
uint16_t NdRsa(Card& c, Session& s, const Apdu& a, Out& o) {
    if (a.lc != 128) return kSwWrongLength;
    if (a.p1) return kSwWrongP1P2;
    // The key file is named by P2 alone, so only fids 0000 to 00FF can be used.
    File* f = FindF(c, a.p2);
    if (!f) return kSwFileNotFound;
    if (f->KeyFile || f->Size < 132) return kSwNotEf;
    const uint8_t* d = f->Data.data();
    uint8_t out[128];
    int rc;
    if (a.ins == 0x8A) {
        // The exponent's length byte at offset 128 must be 1 to 3, and its bytes follow at 129.
        if (d[128] < 1 || d[128] > 3) return kSwKeyNotFound;
        rc = RsaPublic(d, d + 129, d[128], a.data, out);
    } else {
        if (c.Active && !(s.Proven & Bit(AreaOf(f->Fid)))) return kSwSecurity;
        if (d[128] < 1 || d[128] > 3) return kSwKeyNotFound;
        // The private operation here uses only p and q; no CRT parts are stored.
        rc = RsaPrivate(d, d + 64, d + 129, d[128], nullptr, nullptr, nullptr, a.data, out);
    }
    uint16_t sw = RsaAnswer(rc, out, o);
    OPENSSL_cleanse(out, sizeof out);
    return sw;
}

// Secure messaging: CLA 04 (verify, read, update) or 84 (key installation and change).
// The data field is the enciphered block (length byte, data, 0x80 padding) followed by a
// 4-byte MAC over the header as sent and the enciphered block, under the line key.
uint16_t NdSecure(Card& c, Session& s, const Apdu& a, Out& o, bool* dirty) {
    bool for04 = a.ins == 0x20 || a.ins == 0xB0 || a.ins == 0xD6;
    bool for84 = a.ins == 0xE8 || a.ins == 0x5E;
    if (!for04 && !for84) return kSwUnknownIns;
    // Verify, read and update need CLA 04, and key installation and change need CLA 84; a mismatch
    // answers 6882.
    if ((a.cla == 0x04) != for04) return kSwSmUnsupported;
    if (a.lc < 4) return kSwWrongLength;
    const Key* line = nullptr;
    // If several line keys exist, the last one in the list is used.
    for (const Key& k : c.Keys)
        if (k.Type == 0x0A) line = &k;
    if (!line) return kSwKeyNotFound;

    size_t enc_len = a.lc - 4;
    // The MAC input is the 5 header bytes as sent, with P3 counting the MAC, followed by the
    // enciphered block. The MAC is checked before anything is deciphered.
    std::vector<uint8_t> signed_part(5 + enc_len);
    signed_part[0] = a.cla;
    signed_part[1] = a.ins;
    signed_part[2] = a.p1;
    signed_part[3] = a.p2;
    signed_part[4] = a.p3;
    memcpy(signed_part.data() + 5, a.data, enc_len);
    uint8_t mac[4];
    if (!LineMac(line->Value, signed_part.data(), signed_part.size(), mac)) return kSwMemory;
    if (!SameBytes(mac, a.data + enc_len, 4)) return kSwSmWrong;

    uint8_t block[256] = {0};
    const uint8_t* plain = nullptr;
    size_t plain_len = 0;
    if (enc_len) {
        if (enc_len % 8) return kSwSmWrong;
        if (!DesEcb(line->Value, a.data, enc_len, block, false)) return kSwMemory;
        // Example: with enc_len 16 and a length byte of 8, rest is 7, so block[9] must be 80 and
        // block[10..15] must be 00. A rest of 8 or more means a whole block of padding and is
        // refused.
        plain_len = block[0];
        if (plain_len + 1 > enc_len) return kSwSmWrong;
        size_t rest = enc_len - 1 - plain_len;
        if (rest >= 8) return kSwSmWrong;
        for (size_t i = 0; i < rest; ++i)
            if (block[1 + plain_len + i] != (i == 0 ? 0x80 : 0x00)) return kSwSmWrong;
        plain = block + 1;
    }

    // Cases that break on a length mismatch fall back to this 6700.
    uint16_t sw = kSwWrongLength;
    switch (a.ins) {
        case 0x20: {  // verify the area's initial PIN key
            if (a.p1) {
                sw = kSwWrongP1P2;
                break;
            }
            Key* k = FindK(c, a.p2);
            if (!k || k->Type != 0xCB) {
                sw = kSwKeyNotFound;
                break;
            }
            if (plain_len != 8) break;
            sw = Judge(c, *k, SameBytes(k->Value, plain, 8), dirty);
            // A successful verify of the initial PIN proves the area and also grants it Admin,
            // which CLA 84 key installation needs.
            if (sw == kSwOk) {
                s.Proven |= Bit(AreaOf(k->Id));
                s.Admin |= Bit(AreaOf(k->Id));
            }
            break;
        }
        case 0xB0: {  // read the rest of the file from the offset, enciphered
            // The read takes no data and returns the file from the offset to its end. With no
            // usable file, le is 1 so that ReadAt gives its own error.
            if (enc_len) break;
            File* f = Current(c, s);
            size_t off = size_t(a.p1 << 8 | a.p2);
            size_t le = f && !f->KeyFile && off < f->Size ? f->Size - off : 1;
            // Capping le at 0xEF keeps the length byte, the data and the padding within 240 bytes,
            // inside both 256-byte buffers.
            if (le > 0xEF) break;
            uint8_t clear[256] = {0};
            size_t raw_len = 0;
            Out tmp{clear + 1, &raw_len};
            sw = ReadAt(c, s, off, le, true, tmp);
            if (sw == kSwOk) {
                clear[0] = uint8_t(raw_len);
                size_t n = raw_len + 1;
                // Example: 20 data bytes give n = 21, so 80 goes at clear[21] and n rounds up to
                // 24. When 1 + length is already a multiple of 8, no padding is added.
                if (n % 8) {
                    clear[n] = 0x80;
                    n = (n + 7) & ~size_t(7);
                }
                uint8_t enc[256];
                if (DesEcb(line->Value, clear, n, enc, true))
                    o.Put(enc, n);
                else
                    sw = kSwMemory;
            }
            OPENSSL_cleanse(clear, sizeof clear);
            break;
        }
        case 0xD6:
            if (a.p1 & 0x80) {
                sw = kSwWrongP1P2;
                break;
            }
            // An empty deciphered block reaches WriteAt with length 0 and answers 6700.
            sw = WriteAt(c, s, size_t(a.p1 << 8 | a.p2), plain, plain_len, true, dirty);
            break;
        case 0xE8: {  // install a key of a proved area: header (8) and value (8)
            if (a.p1 || a.p2 > 1) {
                sw = kSwWrongP1P2;
                break;
            }
            if (plain_len != 16) break;
            // After activation, installing a key needs Admin on the area of the new key's id
            // (plain[0]); before activation, installation is free.
            if (c.Active && !(s.Admin & Bit(AreaOf(plain[0])))) {
                sw = kSwSecurity;
                break;
            }
            sw = NdInstallKey(c, plain, plain + 8, dirty);
            break;
        }
        case 0x5E: {  // change an authentication key: old value (8), new value (8)
            if (a.p1 != 0x08) {
                sw = kSwWrongP1P2;
                break;
            }
            Key* k = FindK(c, a.p2);
            if (!k || k->Type != 0x00) {
                sw = kSwKeyNotFound;
                break;
            }
            if (plain_len != 16) break;
            bool admin = s.Admin & Bit(AreaOf(k->Id));
            bool match = SameBytes(k->Value, plain, 8);
            // A blocked key whose area holds Admin, given the right old value, gets one try back
            // so that Judge re-arms it; any other blocked key stays at 6983.
            if (k->Tries == 0 && admin && match) k->Tries = 1;  // the area's owner may re-set it
            sw = Judge(c, *k, match, dirty);
            if (sw == kSwOk) {
                memcpy(k->Value, plain + 8, 8);
                s.Proven |= Bit(AreaOf(k->Id));
                *dirty = true;
            }
            break;
        }
    }
    OPENSSL_cleanse(block, sizeof block);
    return sw;
}

// CLA 04 and 84 carry secure messaging, 00 carries the ISO commands, and 80 carries the
// proprietary ones.
uint16_t Driverless(Card& c, Session& s, const Apdu& a, Out& o, bool* dirty) {
    if (a.cla == 0x04 || a.cla == 0x84) return NdSecure(c, s, a, o, dirty);
    if (a.cla == 0x00) {
        switch (a.ins) {
            case 0x00:
                return Poll(s, a);
            case 0x60:
                return Erase(c, s, a, dirty);
            case 0xA4:
                return Select(c, s, a, 0x02);
            case 0xB0:
                return ReadBinary(c, s, a, o);
            case 0xD6:
                return UpdateBinary(c, s, a, dirty);
            case 0x84:
                return Challenge(s, a, o);
            case 0x82:
                return NdExternalAuth(c, s, a, dirty);
            default:
                return kSwUnknownIns;
        }
    }
    if (a.cla == 0x80) {
        switch (a.ins) {
            case 0xE0:
                return NdCreate(c, s, a, dirty);
            case 0xE8:
                if (a.lc != 16) return kSwWrongLength;
                if (a.p1 || a.p2 > 1) return kSwWrongP1P2;
                // Before activation, a key comes as 16 plain bytes: the header, then the value.
                if (c.Active) return kSwSecurity;  // afterwards keys come only enciphered
                return NdInstallKey(c, a.data, a.data + 8, dirty);
            case 0x46:
                return NdGenerate(c, s, a, dirty);
            case 0x8A:
            case 0x86:
                return NdRsa(c, s, a, o);
            default:
                return kSwUnknownIns;
        }
    }
    return kSwUnknownCla;
}

// ---- Keys with a driver ("QKEY" and "storkey") ---------------------------------------------

uint16_t UkCreate(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.p1 == 0x3F && a.p2 == 0x00) {  // directory: 38 size(2) rights(2) FF
        if (a.lc != 6) return kSwWrongLength;
        if (a.data[0] != 0x38) return kSwWrongData;
        if (c.Mf) return kSwExists;
        c.Mf = true;
        // The capacity is data bytes 1 and 2, big-endian. These keys never use Active.
        c.Capacity = uint32_t(a.data[1] << 8 | a.data[2]);
        s.Current = 0xFFFF;
        *dirty = true;
        return kSwOk;
    }
    if (a.p1 != 0x00) return kSwWrongP1P2;
    if (a.lc != 7) return kSwWrongLength;  // type size(2) read write FF FF
    if (!c.Mf) return kSwFileNotFound;
    const uint8_t* d = a.data;
    uint8_t type = d[0];
    bool key_file = type == 0x3F;
    // The fid is P2 alone. Type 3F is the key file, with P2 0. Types 28, 3E and 3D are data files;
    // UkGenerate and UkRsa take 3E as the public file and 3D as the private one.
    if (key_file ? a.p2 != 0 : (type != 0x28 && type != 0x3E && type != 0x3D)) return kSwWrongData;
    return AddFile(c, s, a.p2, type, key_file, size_t(d[1] << 8 | d[2]), d[3], d[4], dirty);
}

// 80 D4 00 id 0E: type use change b3 b4 tries + value. Adding is free; replacing a key
// needs its area proved. Unblock keys name their PIN key in b3.
uint16_t UkWriteKey(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.lc != 14) return kSwWrongLength;
    if (a.p1) return kSwWrongP1P2;
    if (!c.HasKeyFile) return kSwFileNotFound;
    const uint8_t* d = a.data;
    if (d[0] != 0x3A && d[0] != 0x3B) return kSwWrongData;
    // The 6 header bytes are stored; the tries byte is d[5] and the value is d[6..13]. Replacing a
    // key also resets its counter from the new tries byte.
    Key k = MakeKey(a.p2, d[0], d, 6, d[5], d + 6);
    if (d[0] == 0x3B) k.Target = d[3];
    Key* old = FindK(c, a.p2);
    if (old) {
        if (!(s.Proven & Bit(AreaOf(a.p2)))) return kSwSecurity;
        *old = k;
    } else {
        c.Keys.push_back(k);
    }
    *dirty = true;
    return kSwOk;
}

Key* PinKey(Card& c, uint8_t id) {
    Key* k = FindK(c, id);
    // Only type 3A keys count as PINs, so verify, change and unblock cannot target an unblock key
    // as a PIN.
    return k && k->Type == 0x3A ? k : nullptr;
}

uint16_t UkChangePin(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.lc != 16) return kSwWrongLength;
    if (a.p1) return kSwWrongP1P2;
    Key* k = PinKey(c, a.p2);
    if (!k) return kSwKeyNotFound;
    // A right old PIN both changes the PIN and proves its area, just as a verify does.
    uint16_t sw = Judge(c, *k, SameBytes(k->Value, a.data, 8), dirty);
    if (sw == kSwOk) {
        memcpy(k->Value, a.data + 8, 8);
        s.Proven |= Bit(AreaOf(k->Id));
        *dirty = true;
    }
    return sw;
}

uint16_t UkVerify(Card& c, Session& s, const Apdu& a, bool* dirty) {
    if (a.lc != 8) return kSwWrongLength;
    if (a.p1) return kSwWrongP1P2;
    Key* k = PinKey(c, a.p2);
    if (!k) return kSwKeyNotFound;
    uint16_t sw = Judge(c, *k, SameBytes(k->Value, a.data, 8), dirty);
    if (sw == kSwOk) s.Proven |= Bit(AreaOf(k->Id));
    return sw;
}

// 80 2C 00 id 10: unblock value (8) and the new PIN (8) for the unblock key's PIN key.
// The "storkey" key unblocks only a PIN that is blocked.
uint16_t UkUnblock(Card& c, const Apdu& a, bool* dirty) {
    if (a.lc != 16) return kSwWrongLength;
    if (a.p1) return kSwWrongP1P2;
    Key* u = FindK(c, a.p2);
    if (!u || u->Type != 0x3B) return kSwKeyNotFound;
    uint8_t target_id = u->Target;
    Key* t = PinKey(c, target_id);
    if (!t) return kSwKeyNotFound;
    // For the storkey key, a PIN that is not blocked is refused with 6985 before the unblock value
    // is checked, so no try is spent.
    if (c.kind == kStorkey && t->Tries != 0) return kSwConditions;
    uint16_t sw = Judge(c, *u, SameBytes(u->Value, a.data, 8), dirty);
    if (sw == kSwOk) {
        t = PinKey(c, target_id);
        // The target PIN takes the new value and gets its full number of tries back.
        memcpy(t->Value, a.data + 8, 8);
        t->Tries = t->MaxTries;
        *dirty = true;
    }
    return sw;
}

// The public file is 135 bytes: tag 65 80, the 128-byte modulus, tag 66, then 4 bytes holding the
// exponent's length byte and value.
constexpr size_t kUkPublicLen = 135;

size_t UkPrivateLen(Kind k) {
    // The storkey key stores p, q, dp, dq and qinv (5 × 64 = 320 bytes) plus 4 for the exponent,
    // which makes 324. QKEY stores p and q (128 bytes) plus 4, which makes 132.
    return k == kStorkey ? 324 : 132;
}

uint16_t UkGenerate(Card& c, Session& s, const Apdu& a, Out& o, bool* dirty) {
    if (c.kind == kStorkey) {
        if (a.lc != 2) return kSwWrongLength;
        if (a.data[0] != 0x03 || a.data[1] != 0x01) return kSwWrongData;
    } else if (a.len != 5 || a.p3 != 0) {
        return kSwWrongLength;
    }
    if (a.p1) return kSwWrongP1P2;
    File* pri = FindF(c, a.p2);
    // The public file shares P2's high nibble and has low nibble 2; for example, private 0x31
    // pairs with public 0x32.
    File* pub = FindF(c, uint16_t((a.p2 & 0xF0) | 0x02));
    if (!pri || !pub) return kSwFileNotFound;
    if (pri->Type != 0x3D || pub->Type != 0x3E) return kSwNotEf;
    if (pub->Size < kUkPublicLen || pri->Size < UkPrivateLen(c.kind)) return kSwNoSpace;
    if (!(s.Proven & Bit(AreaOf(a.p2)))) return kSwSecurity;
    // Generation takes two steps. The first CE makes the pair and records P2 in GenReady. After
    // the busy polls, the same CE returns the public file and clears GenReady; while polls remain,
    // it answers 6FF0.
    if (s.GenReady == a.p2) {  // the finished pair: hand out its public key
        if (s.GenPolls != 0) return kSwBusy;
        s.GenReady = 0;
        o.Put(pub->Data.data(), kUkPublicLen);
        return kSwOk;
    }
    RsaParts k;
    if (!RsaGenerate(&k)) return kSwMemory;
    uint8_t* p = pub->Data.data();
    p[0] = 0x65;
    p[1] = 0x80;
    memcpy(p + 2, k.n, kModLen);
    p[130] = 0x66;
    memcpy(p + 131, kExponent, 4);
    uint8_t* q = pri->Data.data();
    size_t at = 0;
    const uint8_t* parts[] = {k.p, k.q, k.dp, k.dq, k.qinv};
    // The loop writes 5 or 2 parts at 64-byte steps, which leaves at pointing at 320 or 128 for
    // the exponent.
    for (int i = 0; i < (c.kind == kStorkey ? 5 : 2); ++i, at += kPrimeLen)
        memcpy(q + at, parts[i], kPrimeLen);
    memcpy(q + at, kExponent, 4);
    OPENSSL_cleanse(&k, sizeof k);
    *dirty = true;
    s.GenReady = a.p2;
    s.GenPolls = c.hooks.GenNever ? -1 : int(c.hooks.GenPolls);
    s.GenBusySw = c.hooks.GenBusySw;
    return s.GenPolls ? kSwBusy : kSwOk;
}

uint16_t UkRsa(Card& c, Session& s, const Apdu& a, Out& o) {
    if (a.lc != 128) return kSwWrongLength;
    bool pri = a.ins == 0xC2;
    // A private operation on the storkey key needs P1 01; every other operation needs P1 00.
    if (a.p1 != (pri && c.kind == kStorkey ? 0x01 : 0x00)) return kSwWrongP1P2;
    File* f = FindF(c, a.p2);
    if (!f) return kSwFileNotFound;
    if (f->Type != (pri ? 0x3D : 0x3E)) return kSwNotEf;
    const uint8_t* d = f->Data.data();
    uint8_t out[128];
    int rc;
    if (!pri) {
        // The public file must carry the tags written by UkGenerate and an exponent length of 1 to
        // 3.
        if (d[0] != 0x65 || d[1] != 0x80 || d[130] != 0x66 || d[131] < 1 || d[131] > 3)
            return kSwKeyNotFound;
        rc = RsaPublic(d + 2, d + 132, d[131], a.data, out);
    } else {
        if (!(s.Proven & Bit(AreaOf(f->Fid)))) return kSwSecurity;
        // The exponent's offset follows the kind's private layout; only the storkey key passes its
        // CRT parts.
        size_t e_at = c.kind == kStorkey ? 320 : 128;
        if (f->Size < e_at + 4 || d[e_at] < 1 || d[e_at] > 3) return kSwKeyNotFound;
        if (c.kind == kStorkey)
            rc = RsaPrivate(d, d + 64, d + e_at + 1, d[e_at], d + 128, d + 192, d + 256, a.data,
                            out);
        else
            rc = RsaPrivate(d, d + 64, d + e_at + 1, d[e_at], nullptr, nullptr, nullptr, a.data,
                            out);
    }
    uint16_t sw = RsaAnswer(rc, out, o);
    OPENSSL_cleanse(out, sizeof out);
    return sw;
}

uint16_t WithDriver(Card& c, Session& s, const Apdu& a, Out& o, bool* dirty) {
    if (a.cla == 0x00) {
        switch (a.ins) {
            case 0x00:
                return Poll(s, a);
            case 0x60:
                return Erase(c, s, a, dirty);
            case 0xA4:
                return Select(c, s, a, 0x00);
            case 0xB0:
                return ReadBinary(c, s, a, o);
            case 0xD6:
                return UpdateBinary(c, s, a, dirty);
            case 0x84:
                return Challenge(s, a, o);
            case 0x20:
                // Verifying a PIN with 00 20 exists only for the storkey key; QKEY answers 6D00.
                if (c.kind != kStorkey) return kSwUnknownIns;
                return UkVerify(c, s, a, dirty);
            default:
                return kSwUnknownIns;
        }
    }
    if (a.cla == 0x80) {
        switch (a.ins) {
            case 0xE0:
                return UkCreate(c, s, a, dirty);
            case 0xD4:
                return UkWriteKey(c, s, a, dirty);
            case 0x24:
                return UkChangePin(c, s, a, dirty);
            case 0x2C:
                return UkUnblock(c, a, dirty);
            case 0xCE:
                return UkGenerate(c, s, a, o, dirty);
            case 0xC4:
            case 0xC2:
                return UkRsa(c, s, a, o);
            default:
                return kSwUnknownIns;
        }
    }
    return kSwUnknownCla;
}

}  // namespace

uint16_t Process(Card& card, Session& s, const uint8_t* cmd, size_t len, uint8_t* resp,
                 size_t* resp_len, bool* dirty) {
    *resp_len = 0;
    *dirty = false;
    // A command is a 5-byte header plus at most 255 data bytes. When data is present, P3 must
    // equal its length; for example, a 13-byte command needs P3 8.
    if (!cmd || len < 5 || len > 5 + 255) return kSwWrongLength;
    Apdu a{cmd[0], cmd[1], cmd[2], cmd[3], cmd[4], len, len > 5 ? cmd + 5 : nullptr, len - 5};
    if (len > 5 && cmd[4] != len - 5) return kSwWrongLength;
    // While FailNext counts down, every command except a poll (INS 00) answers FailSw. dirty is
    // set so that the lowered count is saved to the shared state.
    if (card.hooks.FailNext && a.ins != 0) {
        card.hooks.FailNext--;
        *dirty = true;
        return card.hooks.FailSw;
    }
    Out o{resp, resp_len};
    // QKEY and storkey share one dispatcher, which branches on the card's kind where the two
    // differ.
    return card.kind == kDriverless ? Driverless(card, s, a, o, dirty)
                                    : WithDriver(card, s, a, o, dirty);
}

}  // namespace vkey
