// plug_ndkey: the CDIP plug-in of the driverless USB key (driver library NODRVKEY_*).
// The PIN is proved by external authentication of the key's challenge under the PIN
// digest; the storage set-up uses secure messaging under the line-protection key.
#include <string.h>

#include <openssl/crypto.h>

#include "plugins/ndkey/nodrvkey_api.h"
#include "plugins/keyio/key_backend.h"

namespace usbkey {

namespace {

const Driver kDriver = {1,
                        5,
                        {{2, 3, 4}, {4, 3, 2, 1}, {2, 3, 4, 5}},
                        0x02,
                        NODRVKEY_open,
                        NODRVKEY_close,
                        NODRVKEY_reset,
                        [](void* h, const uint8_t* cmd, int len, uint8_t* resp, int* resp_len) {
                            return NODRVKEY_tsi_api(h, len, cmd, resp_len, resp);
                        }};

constexpr int kKeyFileLen = 132;  // modulus or p q, then 03 01 00 01
constexpr int kKeyChunk = 0x60;   // key files go in 0x60 and 0x24 bytes
const uint8_t kExponentTail[4] = {0x03, 0x01, 0x00, 0x01};
// Header of key a2, the area PIN digest proved by external authentication: id, version,
// algorithm, type 00, rights, 15 tries.
const uint8_t kPinKeyHeader[7] = {0x01, 0x01, 0x00, 0xF0, 0x0A, 0xF0, 0xFF};

uint8_t Low(uint16_t fid) {
    return uint8_t(fid);
}

bool Run(Link* link, const Apdu& a) {
    return Ok(Transmit(link, a));
}

// Completes a secure-messaging command whose four header bytes are set: the plaintext
// (when given) as its length byte and data, enciphered under the line key with 0x80
// padding, then the first 4 bytes of the MAC over the header (with the final Lc) and the
// enciphered block, from a zero start value.
bool Secure(Apdu* a, const uint8_t* plain, int plain_len, const uint8_t line[8]) {
    uint8_t block[1 + 240] = {0}, enc[248], mac_in[5 + 248], mac[8];
    const uint8_t zero_iv[8] = {0};
    int enc_len = 0;
    if (plain) {
        if (plain_len < 0 || plain_len > 240) return false;
        block[0] = uint8_t(plain_len);
        memcpy(block + 1, plain, size_t(plain_len));
        enc_len = cdip::DesEcb(line, 8, block, uint32_t(plain_len + 1), enc, 1);
    }
    bool ok = enc_len >= 0;
    if (ok) {
        memcpy(mac_in, a->B, 4);
        mac_in[4] = uint8_t(enc_len + 4);
        memcpy(mac_in + 5, enc, size_t(enc_len));
        ok = cdip::DesMac(line, 8, zero_iv, mac_in, uint32_t(5 + enc_len), mac) == 0;
    }
    if (ok) a->Data(enc, enc_len).Data(mac, 4);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(enc, sizeof enc);
    OPENSSL_cleanse(mac_in, sizeof mac_in);
    return ok;
}

bool RunSecure(Link* link, std::initializer_list<uint8_t> head, const uint8_t* plain, int plain_len,
               const uint8_t line[8]) {
    Apdu a(head);
    return Secure(&a, plain, plain_len, line) && Run(link, a);
}

// Proves the area's initial PIN: verify key a1 with secure messaging.
bool ProveInitialPin(Link* link, int area, const KeyConstants& k) {
    return RunSecure(link, {0x04, 0x20, 0x00, Low(Fid(area, 1))}, k.InitialPin, 8, k.Line);
}

// Reads the selected set-up record a7 (04 B0 with a MAC over the header) and deciphers
// it: length 09, state, PIN digest.
bool ReadSetup(Link* link, const uint8_t line[8], uint8_t* state, uint8_t digest[8]) {
    Apdu a({0x04, 0xB0, 0x00, 0x00});
    Reply r;
    if (!Secure(&a, nullptr, 0, line) || !Ok(Transmit(link, a, &r)) || r.Len != 16) return false;
    uint8_t plain[16];
    bool ok = cdip::DesEcb(line, 8, r.Data, 16, plain, 0) == 16 && plain[0] == 0x09;
    if (ok) {
        *state = plain[1];
        memcpy(digest, plain + 2, 8);
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

// Writes the set-up record 01 (set up) and the PIN digest into a7.
bool WriteSetup(Link* link, int area, const uint8_t h[8], const uint8_t line[8]) {
    uint8_t rec[9] = {0x01};
    memcpy(rec + 1, h, 8);
    bool ok = Ok(SelectFile(link, Fid(area, 7))) &&
              RunSecure(link, {0x04, 0xD6, 0x00, 0x00}, rec, sizeof rec, line);
    OPENSSL_cleanse(rec, sizeof rec);
    return ok;
}

// Changes key a2 from one digest to another (84 5E 08 a2): the key's status word.
int ChangeKey(Link* link, int area, const uint8_t old_h[8], const uint8_t new_h[8],
              const uint8_t line[8]) {
    uint8_t plain[16];
    memcpy(plain, old_h, 8);
    memcpy(plain + 8, new_h, 8);
    Apdu a({0x84, 0x5E, 0x08, Low(Fid(area, 2))});
    int sw = Secure(&a, plain, sizeof plain, line) ? Transmit(link, a) : -1;
    OPENSSL_cleanse(plain, sizeof plain);
    return sw;
}

// PIN form: external authentication of the key's challenge, DES-enciphered under the digest.
int PinForm(Link* link, int area, const uint8_t h[8]) {
    Reply r;
    int sw = Transmit(link, Apdu({0x00, 0x84, 0x00, 0x00, 0x08}), &r);
    if (!Ok(sw) || r.Len != 8) return Ok(sw) ? -1 : sw;
    uint8_t answer[8];
    if (cdip::DesEcb(h, 8, r.Data, 8, answer, 1) != 8) return -1;
    Apdu a({0x00, 0x82, 0x00, Low(Fid(area, 2))});
    a.Data(answer, 8);
    OPENSSL_cleanse(answer, sizeof answer);
    return Transmit(link, a);
}

bool ReadPublic(Link* link, int area, uint8_t modulus[kModulusLen]) {
    uint8_t file[kKeyFileLen];
    if (!Ok(SelectFile(link, Fid(area, 2))) || !ReadBinary(link, 0, file, kKeyFileLen, kKeyChunk) ||
        file[0] == 0)
        return false;
    memcpy(modulus, file, kModulusLen);
    return true;
}

bool WritePublic(Link* link, int area, const uint8_t modulus[kModulusLen]) {
    uint8_t file[kKeyFileLen];
    memcpy(file, modulus, kModulusLen);
    memcpy(file + kModulusLen, kExponentTail, 4);
    return Ok(SelectFile(link, Fid(area, 2))) &&
           UpdateBinary(link, 0, file, kKeyFileLen, kKeyChunk);
}

bool WritePrivate(Link* link, int area, const RsaPrivateKeyRecord& key) {
    uint8_t file[kKeyFileLen];
    memcpy(file, key.prime[0] + RSA_MAX_PRIME_LEN - kPrimeLen, kPrimeLen);
    memcpy(file + kPrimeLen, key.prime[1] + RSA_MAX_PRIME_LEN - kPrimeLen, kPrimeLen);
    memcpy(file + 2 * kPrimeLen, kExponentTail, 4);
    bool ok =
        Ok(SelectFile(link, Fid(area, 3))) && UpdateBinary(link, 0, file, kKeyFileLen, kKeyChunk);
    OPENSSL_cleanse(file, sizeof file);
    return ok;
}

int Generate(Link* link, int area, int timeout_ms, uint8_t modulus[kModulusLen]) {
    Apdu gen({0x80, 0x46, 0x00, 0x00});
    gen.Data({0x00, Low(Fid(area, 2)), 0x00, Low(Fid(area, 3))});
    int sw = Transmit(link, gen);
    if ((!Ok(sw) && sw != 0x6FF0) || !PollGeneration(link, timeout_ms))
        return CDIP_ROW_C_GEN_KEYPAIR;
    return ReadPublic(link, area, modulus) ? CDIP_ROW_SUCCESS : CDIP_ROW_C_GET_PUBKEY;
}

int Rsa(Link* link, int area, bool priv, const uint8_t in[128], uint8_t out[128]) {
    Apdu a({0x80, uint8_t(priv ? 0x86 : 0x8A), 0x00, Low(Fid(area, priv ? 3 : 2))});
    a.Data(in, 128);
    Reply r;
    int sw = Transmit(link, a, &r);
    if (!Ok(sw)) return sw;
    if (r.Len != 128) return -1;
    memcpy(out, r.Data, 128);
    return sw;
}

// ---- Storage set-up ------------------------------------------------------------------------

// Files of an area as Format makes them: item, then type, read and write access, size, rfu.
struct AreaFile {
    uint8_t Item;
    uint8_t Attrs[6];
};
const AreaFile kAreaFiles[] = {
    {1, {0x00, 0xF0, 0xF0, 0x00, 0x64, 0x00}}, {2, {0x00, 0xF0, 0xF0, 0x00, 0x84, 0x00}},
    {3, {0x00, 0x0F, 0xBA, 0x00, 0x84, 0x00}}, {4, {0x00, 0xF0, 0xF0, 0x08, 0x00, 0x00}},
    {5, {0x00, 0xF0, 0xF0, 0x08, 0x00, 0x00}},
};
const AreaFile kCertFile = {1, {0x00, 0xF0, 0xF0, 0x10, 0x00, 0x00}};

bool CreateFile(Link* link, uint16_t fid, const uint8_t attrs[6]) {
    Apdu a({0x80, 0xE0, 0x02, 0x00});
    a.Data({uint8_t(fid >> 8), uint8_t(fid)}).Data(attrs, 6);
    return Run(link, a);
}

bool InstallKey(Link* link, std::initializer_list<uint8_t> head,
                std::initializer_list<uint8_t> header, const uint8_t value[8]) {
    Apdu a(head);
    a.Data(header).Data(value, 8);
    return Run(link, a);
}

// Clears the area's items (area 3: its one item), creating them first when asked.
bool SetUpItems(Link* link, int area, bool create) {
    const AreaFile* files = area == 3 ? &kCertFile : kAreaFiles;
    int count = area == 3 ? 1 : int(sizeof kAreaFiles / sizeof kAreaFiles[0]);
    for (int i = 0; i < count; ++i) {
        uint16_t fid = Fid(area, files[i].Item);
        if (!(create ? CreateFile(link, fid, files[i].Attrs) : Ok(SelectFile(link, fid))) ||
            !ClearFile(link))
            return false;
    }
    return true;
}

int Format(Link* link, const KeyConstants& k) {
    int sw = Transmit(link, Apdu({0x00, 0x60, 0x00, 0x00, 0x00}));
    if (!Ok(sw) && sw != 0x6A81) return CDIP_ROW_M_FILE;
    Apdu mf({0x80, 0xE0, 0x00, 0x00});
    mf.Data({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00});
    Apdu keys({0x80, 0xE0, 0x02, 0x00});
    keys.Data({0x00, 0x00, 0x05, 0xF0, 0xF0, 0x20, 0x00, 0x00});
    if (!Run(link, mf) || !Run(link, keys) ||
        !InstallKey(link, {0x80, 0xE8, 0x00, 0x01},
                    {0x00, 0x01, 0x01, 0x00, 0xF0, 0x0B, 0xF0, 0xFF}, k.Transport) ||
        !InstallKey(link, {0x80, 0xE8, 0x00, 0x00},
                    {0x02, 0x01, 0x01, 0x0A, 0xF0, 0x0A, 0xF0, 0x33}, k.Line))
        return CDIP_ROW_M_FILE;
    static const uint8_t kSetupAttrs[6] = {0xC0, 0xBB, 0xBB, 0x00, 0x09, 0x22};
    for (int area = 1; area <= 3; ++area) {
        Apdu setup({0x04, 0xD6, 0x00, 0x00});
        setup.Data(k.SetupBlock, sizeof k.SetupBlock);
        if (!InstallKey(link, {0x80, 0xE8, 0x00, 0x00},
                        {Low(Fid(area, 1)), 0x01, 0x01, 0xCB, 0xF0, 0x0B, 0xF0, 0xFF},
                        k.InitialPin) ||
            !SetUpItems(link, area, true) || !CreateFile(link, Fid(area, 7), kSetupAttrs) ||
            !Run(link, setup))
            return CDIP_ROW_M_FILE;
    }
    static const uint8_t kTriesAttrs[6] = {0x00, 0xF0, 0xF0, 0x00, 0x05, 0x00};
    for (int area = 1; area <= 3; ++area) {
        Apdu init({0x00, 0xD6, 0x00, 0x00});
        init.Data({0x0F, 0x00, 0x00, 0x00, 0x00});
        if (!CreateFile(link, Fid(area, 6), kTriesAttrs) || !Run(link, init)) return CDIP_ROW_M_FILE;
    }
    return Run(link, Apdu({0x80, 0xE0, 0x00, 0x01, 0x00})) ? CDIP_ROW_SUCCESS : CDIP_ROW_M_FILE;
}

int InitArea(Link* link, int area, const uint8_t h[8], const KeyConstants& k) {
    if (!ProveInitialPin(link, area, k)) return CDIP_ROW_M_INIT;
    uint8_t state = 0, old_h[8];
    if (!Ok(SelectFile(link, Fid(area, 7))) || !ReadSetup(link, k.Line, &state, old_h))
        return CDIP_ROW_M_FILE;
    int row = CDIP_ROW_SUCCESS;
    if (state == 0) {
        uint8_t plain[16] = {Low(Fid(area, 2))};
        memcpy(plain + 1, kPinKeyHeader, sizeof kPinKeyHeader);
        memcpy(plain + 8, h, 8);
        if (!RunSecure(link, {0x84, 0xE8, 0x00, 0x00}, plain, sizeof plain, k.Line))
            row = CDIP_ROW_M_FILE;
        OPENSSL_cleanse(plain, sizeof plain);
    } else if (state == 1) {
        if (!Ok(ChangeKey(link, area, old_h, h, k.Line))) row = CDIP_ROW_M_FILE;
    } else {
        row = CDIP_ROW_M_INIT;
    }
    OPENSSL_cleanse(old_h, sizeof old_h);
    if (row == CDIP_ROW_SUCCESS && (!WriteSetup(link, area, h, k.Line) ||
                                    !SetUpItems(link, area, false) || !WriteTries(link, area, 15)))
        row = CDIP_ROW_M_FILE;
    return row;
}

int ChangePin(Link* link, int area, const uint8_t old_h[8], const uint8_t new_h[8],
              const KeyConstants& k) {
    int sw = ChangeKey(link, area, old_h, new_h, k.Line);
    if (!Ok(sw))
        return PinOutcome(link, area, sw) == kPinFile ? CDIP_ROW_M_FILE : CDIP_ROW_M_CHANGE_PIN;
    if (!ProveInitialPin(link, area, k) || !WriteSetup(link, area, new_h, k.Line) ||
        !WriteTries(link, area, 15))
        return CDIP_ROW_M_FILE;
    return CDIP_ROW_SUCCESS;
}

// The key has no symmetric cipher. After the session, length and PIN checks, the key's
// own 128-bit identifiers pass their length checks and then fail ("Encrypt error!" /
// "Decrypt error!"); other identifiers are "Nosupport arithmetic!".
int Cipher(bool encrypt, cdip::Session* s, int alg, const unsigned char* key, int key_len,
           const unsigned char* iv, int iv_len, int in_len) {
    KeySession* k = cdip::RecordOf<KeySession>(s);
    int row = NeedDevice(k);
    if (row != CDIP_ROW_SUCCESS) return row;
    if (in_len < 0 || in_len > CDIP_MAX_SYM_DATA) return CDIP_ROW_C_PARAMETER;
    Link link;
    row = OpenSession(k, true, &link);
    if (row != CDIP_ROW_SUCCESS) return row;
    CloseLink(&link);
    if (alg != CDIP_ALG_KEY128_ECB && alg != CDIP_ALG_KEY128_CBC) return CDIP_ROW_C_NOSUPPORT_ALG;
    if (!key || key_len != 16 || in_len % 16 != 0 ||
        (alg == CDIP_ALG_KEY128_CBC && (!iv || iv_len != 16)))
        return CDIP_ROW_C_PARAMETER;
    return encrypt ? CDIP_ROW_C_ENCRYPT : CDIP_ROW_C_DECRYPT;
}
int EncData(cdip::Call&, cdip::Session* s, int alg, const unsigned char* key, int key_len,
            const unsigned char* iv, int iv_len, const unsigned char*, int in_len, unsigned char*,
            int*) {
    return Cipher(true, s, alg, key, key_len, iv, iv_len, in_len);
}
int DecData(cdip::Call&, cdip::Session* s, int alg, const unsigned char* key, int key_len,
            const unsigned char* iv, int iv_len, const unsigned char*, int in_len, unsigned char*,
            int*) {
    return Cipher(false, s, alg, key, key_len, iv, iv_len, in_len);
}

constexpr cdip::Ops MakeOps() {
    cdip::Ops o = KeyOps();
    o.EncData = EncData;
    o.DecData = DecData;
    return o;
}

}  // namespace

extern const Profile kProfile = {&kDriver,    "Orin Key",   PinForm,  ReadPublic,
                                 WritePublic, WritePrivate, Generate, Rsa,
                                 Format,      InitArea,     ChangePin};

}  // namespace usbkey

namespace {
constinit const cdip::Ops kNdkeyOps = usbkey::MakeOps();
}

CDIP_DEFINE_EXPORTS(kNdkeyOps)
