// plug_usbkey: the CDIP plug-in of the USB key with a driver, built twice from this source:
// USBKEY_STORKEY=0 for the "QKEY" driver library (USBK_*), USBKEY_STORKEY=1 for the
// "storkey" driver library (STORKEY_*), which is made for multithreaded callers. Both builds
// hold one process-wide lock for the whole of every export.
#include <string.h>

#include <mutex>

#include <openssl/crypto.h>

#include "plugins/keyio/key_backend.h"
#if USBKEY_STORKEY
#include "plugins/usbkey/storkey_api.h"
#else
#include "plugins/usbkey/usbk_api.h"
#endif

namespace usbkey {

namespace {

#if USBKEY_STORKEY
constexpr bool kStorkey = true;

// The "storkey" library takes the command length and hands lengths back as single bytes;
// a command that a byte cannot count is not passed. Results go through per-call buffers.
int StorkeyReset(void* h, uint8_t* atr, int* atr_len) {
    unsigned char n = 0;
    int sw = STORKEY_reset(h, atr, &n);
    *atr_len = n;
    return sw;
}
int StorkeyExchange(void* h, const uint8_t* cmd, int len, uint8_t* resp, int* resp_len) {
    if (len < 0 || len > 255) return -1;
    unsigned char n = 0;
    int sw = STORKEY_tsi_api(h, static_cast<unsigned char>(len), cmd, &n, resp);
    *resp_len = n;
    return sw;
}
const Driver kDriver = {1,
                        4,
                        {{3}, {3, 2, 1}, {2, 3, 4}},
                        0x00,
                        STORKEY_open,
                        STORKEY_close,
                        StorkeyReset,
                        StorkeyExchange};
#else
constexpr bool kStorkey = false;

int QkeyExchange(void* h, const uint8_t* cmd, int len, uint8_t* resp, int* resp_len) {
    return USBK_tsi_api(h, len, cmd, resp_len, resp);
}
const Driver kDriver = {
    1, 4, {{3}, {3, 2, 1}, {2, 3, 4}}, 0x00, USBK_open, USBK_close, USBK_reset, QkeyExchange};
#endif

// Verify tries while blocking an area PIN before it is re-set; the key's counters hold
// at most 15 tries, so a key that has not blocked by then never will.
constexpr int kBlockTries = 64;

constexpr int kPublicFileLen = 135;                    // 65 80 n 66 03 01 00 01
constexpr int kPrivateFileLen = kStorkey ? 324 : 132;  // p q [dp dq qinv] 03 01 00 01
const uint8_t kExponentTail[5] = {0x66, 0x03, 0x01, 0x00, 0x01};

uint8_t Low(uint16_t fid) {
    return uint8_t(fid);
}

bool Run(Link* link, const Apdu& a) {
    return Ok(Transmit(link, a));
}

// PIN form: change PIN a3 with the digest as old and new value ("storkey": then verify).
int PinForm(Link* link, int area, const uint8_t h[8]) {
    Apdu change({0x80, 0x24, 0x00, Low(Fid(area, 3))});
    change.Data(h, 8).Data(h, 8);
    int sw = Transmit(link, change);
    if (kStorkey && Ok(sw)) {
        Apdu verify({0x00, 0x20, 0x00, Low(Fid(area, 3))});
        verify.Data(h, 8);
        sw = Transmit(link, verify);
    }
    return sw;
}

bool ParsePublic(const uint8_t* d, int len, uint8_t modulus[kModulusLen]) {
    if (len != kPublicFileLen || d[0] != 0x65 || d[1] != 0x80 ||
        memcmp(d + 2 + kModulusLen, kExponentTail, 5) != 0 || d[2] == 0)
        return false;
    memcpy(modulus, d + 2, kModulusLen);
    return true;
}

bool ReadPublic(Link* link, int area, uint8_t modulus[kModulusLen]) {
    uint8_t file[kPublicFileLen];
    return Ok(SelectFile(link, Fid(area, 2))) &&
           ReadBinary(link, 0, file, kPublicFileLen, kPublicFileLen) &&
           ParsePublic(file, kPublicFileLen, modulus);
}

bool WritePublic(Link* link, int area, const uint8_t modulus[kModulusLen]) {
    uint8_t file[kPublicFileLen] = {0x65, 0x80};
    memcpy(file + 2, modulus, kModulusLen);
    memcpy(file + 2 + kModulusLen, kExponentTail, 5);
    return Ok(SelectFile(link, Fid(area, 2))) &&
           UpdateBinary(link, 0, file, kPublicFileLen, kPublicFileLen);
}

// Private-key file: the low 64 bytes of p and q ("storkey": and of the CRT exponents and
// coefficient), then 03 01 00 01; one command, or 0x80 and 0xC4 bytes on "storkey".
bool WritePrivate(Link* link, int area, const RsaPrivateKeyRecord& key) {
    uint8_t file[324];
    const uint8_t* parts[] = {key.prime[0], key.prime[1], key.primeExponent[0],
                              key.primeExponent[1], key.coefficient};
    int at = 0;
    for (int i = 0; i < (kStorkey ? 5 : 2); ++i, at += kPrimeLen)
        memcpy(file + at, parts[i] + RSA_MAX_PRIME_LEN - kPrimeLen, kPrimeLen);
    memcpy(file + at, kExponentTail + 1, 4);
    bool ok = Ok(SelectFile(link, Fid(area, 3)));
    if (kStorkey)
        ok = ok && UpdateBinary(link, 0, file, 0x80, 0x80) &&
             UpdateBinary(link, 0x80, file + 0x80, 0xC4, 0xC4);
    else
        ok = ok && UpdateBinary(link, 0, file, kPrivateFileLen, kPrivateFileLen);
    OPENSSL_cleanse(file, sizeof file);
    return ok;
}

// Key generation command for the area's private-key file.
void GenerateCommand(Apdu* a) {
    if (kStorkey)
        a->Data({0x03, 0x01});
    else
        a->Data(nullptr, 0);
}

int Generate(Link* link, int area, int timeout_ms, uint8_t modulus[kModulusLen]) {
    Apdu gen({0x80, 0xCE, 0x00, Low(Fid(area, 3))});
    GenerateCommand(&gen);
    int sw = Transmit(link, gen);
    if ((!Ok(sw) && sw != 0x6FF0) || !PollGeneration(link, timeout_ms))
        return CDIP_ROW_C_GEN_KEYPAIR;
    // The same command once more hands out the new public key.
    Reply r;
    if (!Ok(Transmit(link, gen, &r)) || !ParsePublic(r.Data, r.Len, modulus))
        return CDIP_ROW_C_GET_PUBKEY;
    return CDIP_ROW_SUCCESS;
}

int Rsa(Link* link, int area, bool priv, const uint8_t in[128], uint8_t out[128]) {
    Apdu a({0x80, uint8_t(priv ? 0xC2 : 0xC4), uint8_t(priv && kStorkey ? 0x01 : 0x00),
            Low(Fid(area, priv ? 3 : 2))});
    a.Data(in, 128);
    Reply r;
    int sw = Transmit(link, a, &r);
    if (!Ok(sw)) return sw;
    if (r.Len != 128) return -1;
    memcpy(out, r.Data, 128);
    return sw;
}

// ---- Storage set-up ------------------------------------------------------------------------

int Format(Link* link, const KeyConstants& k) {
    int sw = Transmit(link, Apdu({0x00, 0x60, 0x00, 0x00, 0x00}));
    if (!Ok(sw) && sw != 0x6A81) return CDIP_ROW_M_FILE;
    Apdu dir({0x80, 0xE0, 0x3F, 0x00});
    dir.Data({0x38, 0x5D, 0xC0, 0xF0, 0xF0, 0xFF});
    Apdu keys({0x80, 0xE0, 0x00, 0x00});
    keys.Data({0x3F, 0x01, 0x00, 0xFF, 0xF0, 0xFF, 0xFF});
    if (!Run(link, dir) || !Run(link, keys)) return CDIP_ROW_M_FILE;
    // PIN keys a1 and unblock keys a2 (which re-set PIN a3), both holding the initial PIN.
    for (int item = 1; item <= 2; ++item) {
        for (int area = 1; area <= 3; ++area) {
            Apdu key({0x80, 0xD4, 0x00, Low(Fid(area, item))});
            if (item == 1)
                key.Data({0x3A, 0xF0, 0xF0, 0x0B, 0xF0, 0xFF});
            else
                key.Data({0x3B, 0xF0, 0xF0, Low(Fid(area, 3)), 0xF0, 0xFF});
            key.Data(k.InitialPin, 8);
            if (!Run(link, key)) return CDIP_ROW_M_FILE;
        }
    }
    for (int area = 1; area <= 3; ++area) {
        Apdu create({0x80, 0xE0, 0x00, Low(Fid(area, 6))});
        create.Data({0x28, 0x00, 0x05, 0xF0, 0xF0, 0xFF, 0xFF});
        Apdu init({0x00, 0xD6, 0x00, 0x00});
        init.Data({0x0F, 0x00, 0x00, 0x00, 0x00});
        if (!Run(link, create) || !Run(link, init)) return CDIP_ROW_M_FILE;
    }
    return CDIP_ROW_SUCCESS;
}

// The files of an area as the first CDIP_M_Init makes them: type, size, access.
struct AreaFile {
    uint8_t Item;
    uint8_t Attrs[7];
};
const AreaFile kAreaFiles[] = {
    {1, {0x28, 0x00, 0x64, 0xF0, 0xF0, 0xFF, 0xFF}},
    {2, {0x3E, 0x00, 0x87, 0xF0, 0xF0, 0xFF, 0xFF}},
    {3, {0x3D, uint8_t(kPrivateFileLen >> 8), uint8_t(kPrivateFileLen), 0xAA, 0xAA, 0xFF, 0xFF}},
    {4, {0x28, 0x08, 0x00, 0xF0, 0xF0, 0xFF, 0xFF}},
    {5, {0x28, 0x08, 0x00, 0xF0, 0xF0, 0xFF, 0xFF}},
};
const AreaFile kCertFile = {1, {0x28, 0x10, 0x00, 0xF0, 0xF0, 0xFF, 0xFF}};

// Clears the area's items (area 3: its one item), creating them first when asked.
bool SetUpItems(Link* link, int area, bool create) {
    const AreaFile* files = area == 3 ? &kCertFile : kAreaFiles;
    int count = area == 3 ? 1 : int(sizeof kAreaFiles / sizeof kAreaFiles[0]);
    for (int i = 0; i < count; ++i) {
        uint16_t fid = Fid(area, files[i].Item);
        if (create) {
            Apdu a({0x80, 0xE0, 0x00, Low(fid)});
            a.Data(files[i].Attrs, 7);
            if (!Run(link, a)) return false;
        } else if (!Ok(SelectFile(link, fid))) {
            return false;
        }
        if (!ClearFile(link)) return false;
    }
    return true;
}

// "storkey": blocks the area PIN by verifying a dummy value until the key answers 0x6983
// (or 0x9000 to the second dummy). A key that accepts the first dummy gets the second,
// which differs from it in the first byte. False when the key never blocks.
bool BlockPin(Link* link, int area, const KeyConstants& k) {
    const uint8_t* dummy = k.Dummy[0];
    for (int i = 0; i < kBlockTries; ++i) {
        Apdu verify({0x00, 0x20, 0x00, Low(Fid(area, 3))});
        verify.Data(dummy, 8);
        int sw = Transmit(link, verify);
        if (sw == 0x6983) return true;
        if (sw == 0x9000) {
            if (dummy == k.Dummy[1]) return true;
            dummy = k.Dummy[1];
        }
    }
    return false;
}

int InitArea(Link* link, int area, const uint8_t h[8], const KeyConstants& k) {
    Apdu prove({0x80, 0x24, 0x00, Low(Fid(area, 1))});
    prove.Data(k.InitialPin, 8).Data(k.InitialPin, 8);
    if (!Run(link, prove)) return CDIP_ROW_M_INIT;
    Reply flag;
    if (!Ok(SelectFile(link, Fid(area, 6))) ||
        !Ok(Transmit(link, Apdu({0x00, 0xB0, 0x00, 0x04, 0x01}), &flag)) || flag.Len != 1)
        return CDIP_ROW_M_FILE;
    if (flag.Data[0] == 0) {
        Apdu key({0x80, 0xD4, 0x00, Low(Fid(area, 3))});
        key.Data({0x3A, 0xF0, 0xF0, 0x0A, 0xF0, 0xFF}).Data(h, 8);
        if (!Run(link, key) || !SetUpItems(link, area, true)) return CDIP_ROW_M_FILE;
    } else if (flag.Data[0] == 1) {
        if (kStorkey && !BlockPin(link, area, k)) return CDIP_ROW_M_INIT;
        Apdu unblock({0x80, 0x2C, 0x00, Low(Fid(area, 2))});
        unblock.Data(k.InitialPin, 8).Data(h, 8);
        if (!Run(link, unblock) || !Ok(PinForm(link, area, h))) return CDIP_ROW_M_INIT;
        if (!SetUpItems(link, area, false)) return CDIP_ROW_M_FILE;
    } else {
        return CDIP_ROW_M_CHANGE_PIN;
    }
    Apdu set({0x00, 0xD6, 0x00, 0x04});
    set.Data({0x01});
    if (!Ok(SelectFile(link, Fid(area, 6))) || !Run(link, set) || !WriteTries(link, area, 15))
        return CDIP_ROW_M_FILE;
    return CDIP_ROW_SUCCESS;
}

int ChangePin(Link* link, int area, const uint8_t old_h[8], const uint8_t new_h[8],
              const KeyConstants&) {
    Apdu change({0x80, 0x24, 0x00, Low(Fid(area, 3))});
    change.Data(old_h, 8).Data(new_h, 8);
    int sw = Transmit(link, change);
    if (kStorkey && Ok(sw)) {
        Apdu verify({0x00, 0x20, 0x00, Low(Fid(area, 3))});
        verify.Data(new_h, 8);
        sw = Transmit(link, verify);
    }
    PinResult r = PinOutcome(link, area, sw);
    if (r == kPinOk) return CDIP_ROW_SUCCESS;
    return r == kPinFile ? CDIP_ROW_M_FILE : CDIP_ROW_M_CHANGE_PIN;
}

// The key has no symmetric cipher: every identifier is "Nosupport arithmetic!", after
// the session and length checks.
int Cipher(cdip::Call&, cdip::Session* s, int, const unsigned char*, int, const unsigned char*, int,
           const unsigned char*, int in_len, unsigned char*, int*) {
    if (s->OpenMode == 0) return CDIP_ROW_C_NOSUPPORT;
    if (in_len < 0 || in_len > CDIP_MAX_SYM_DATA) return CDIP_ROW_C_PARAMETER;
    return CDIP_ROW_C_NOSUPPORT_ALG;
}

// The process-wide lock, made when first needed.
std::mutex& ExportLock() {
    static std::mutex lock;
    return lock;
}
void Enter() {
    ExportLock().lock();
}
void Leave() {
    ExportLock().unlock();
}

constexpr cdip::Ops MakeOps() {
    cdip::Ops o = KeyOps();
    o.EncData = Cipher;
    o.DecData = Cipher;
    o.NoEndLine = cdip::Bit(cdip::kEncData) | cdip::Bit(cdip::kDecData);
    o.Enter = Enter;
    o.Leave = Leave;
    return o;
}

}  // namespace

extern const Profile kProfile = {&kDriver, "KT-41", PinForm, ReadPublic, WritePublic, WritePrivate,
                                 Generate, Rsa,     Format,  InitArea,   ChangePin};

}  // namespace usbkey

namespace {
constinit const cdip::Ops kUsbkeyOps = usbkey::MakeOps();
}

CDIP_DEFINE_EXPORTS(kUsbkeyOps)
