// The SJY1 crypto-card plug-in (libplug_sjy1.so): the CDIP exports carried out by the card
// library krcsp, imported by ordinal. A session opens the card library once and logs the
// operator in; the storage calls open and end the library themselves. The card keeps
// 1024-bit key pairs in five slots and the user certificate in its EEPROM.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include <openssl/crypto.h>

#include "plugins/common/plug_common.h"
#include "plugins/sjy1/card_config.h"
#include "plugins/sjy1/key_records.h"
#include "plugins/sjy1/krcsp_import.h"

namespace {

using cdip::Call;
using cdip::Session;
using sjy1::Krcsp;

// The session record (CdipHandle).
struct Sjy1Record {
    Session Base;  // open mode, last-error row, log switch
    void* Ctx;     // krcsp context
    int32_t Open;  // 1 once the card library is open
    Krcsp Api;     // the card library's functions for this session
};

Sjy1Record* Rec(Session* s) {
    return cdip::RecordOf<Sjy1Record>(s);
}

// First status word of the cards: manager permission (enough managers logged in), an
// operator logged in, managers 1 to 5 logged in (bits 3 to 7), defined (bits 8 to 12).
constexpr unsigned kStatusPermission = 0x0002;
constexpr unsigned kStatusOperator = 0x0004;
constexpr unsigned kStatusManagersIn = 0x00F8;

// The operator number OperatorLogin gave, handed back to OperatorLogout (process-wide).
std::atomic<int> g_operator_number{0};

// Card key slot and backup slot of each open mode; the storage areas 1, 2, 4 and 5 reach
// the key slots of the modes of the same number. Mode 0 names no card key.
struct ModeKeys {
    int Mode, Key, Backup;
};
constexpr ModeKeys kModeKeys[] = {{0, 0, 0}, {1, 1, 4}, {2, 3, 5}, {4, 4, 1}, {5, 5, 3}};

const ModeKeys* KeysOf(int mode) {
    for (const ModeKeys& k : kModeKeys)
        if (k.Mode == mode) return &k;
    return nullptr;
}

constexpr int kMaxDevice = 5;
constexpr int kMaxCards = 4;  // cards one card library drives
constexpr int kCertArea = 3;
constexpr int kMaxCert = 1024;  // bytes of the certificate item in the EEPROM
constexpr int kBlock = 128;     // bytes of one raw RSA block (1024-bit keys only)

// ---- Opening the card library ------------------------------------------------------------

// Steps of opening the cards and the row each failure gives in a session call and in a
// storage call.
enum OpenStep {
    kOpened,
    kBadDevNum,
    kBadParam,
    kConfigFailed,
    kNoLibrary,
    kInitFailed,
    kLoginFailed
};
struct OpenRows {
    int Session, Storage;
};
constexpr OpenRows kOpenRows[] = {
    {CDIP_ROW_SUCCESS, CDIP_ROW_SUCCESS},          // kOpened
    {CDIP_ROW_C_PARAMETER, CDIP_ROW_M_PARAMETER},  // kBadDevNum ("Wrong Device Number!")
    {CDIP_ROW_C_PARAMETER, CDIP_ROW_M_PARAMETER},  // kBadParam
    {CDIP_ROW_C_FILE, CDIP_ROW_M_FILE},            // kConfigFailed
    {CDIP_ROW_C_LOAD_DLL, CDIP_ROW_M_LOAD_DLL},    // kNoLibrary
    {CDIP_ROW_C_DEVICE, CDIP_ROW_M_CONNECT},       // kInitFailed
    {CDIP_ROW_C_FILE, CDIP_ROW_M_FILE},            // kLoginFailed
};

constexpr size_t kPathCap = sjy1::kMaxDeviceParam + 16;

// Checks the device number and the parameter text, then writes the card library's
// configuration file; path receives its name.
OpenStep PrepareConfig(Call& c, int dev_num, const char* dev_param, char* path) {
    if (dev_num < 0 || dev_num > kMaxDevice) {
        c.ErrorText = "Wrong Device Number!";
        return kBadDevNum;
    }
    if (!sjy1::DeviceParamUsable(dev_param)) return kBadParam;
    if (sjy1::WriteCardConfig(dev_num, dev_param, path, kPathCap) != 0) return kConfigFailed;
    return kOpened;
}

void CloseCards(Krcsp* api, void** ctx) {
    if (*ctx) api->End(ctx);
    *ctx = nullptr;
    sjy1::UnloadKrcsp(api);
}

// Whether an operator is logged in on every card. The library spreads the work over all
// its cards, so one card with an operator says nothing of the others (another process may
// be half-way through its own login). A library without the every-card status answers
// for the one card its status call picks. Returns false when the status cannot be read.
bool OperatorOnEveryCard(Krcsp* api, void* ctx, bool* on_every) {
    unsigned short st[2 * kMaxCards] = {};
    int cards = kMaxCards;
    if (api->GetEveryCardStatus) {
        if (api->GetEveryCardStatus(ctx, st, &cards) != 0) return false;
    } else {
        if (api->GetCSPStatus(ctx, st) != 0) return false;
        cards = 1;
    }
    *on_every = cards > 0;
    for (int i = 0; i < cards && i < kMaxCards; ++i)
        if (!(st[2 * i] & kStatusOperator)) *on_every = false;
    return true;
}

// Loads the card library, opens the cards with the configuration file and, when login
// is set, logs the operator in unless one is logged in on every card already. On failure
// nothing is left open.
OpenStep OpenCards(const char* path, const char* pin, bool login, Krcsp* api, void** ctx) {
    *ctx = nullptr;
    if (!sjy1::LoadKrcsp(api)) return kNoLibrary;
    if (api->Init(ctx, path, pin) != 0) {
        CloseCards(api, ctx);
        return kInitFailed;
    }
    if (!login) return kOpened;
    bool logged_in = false;
    if (!OperatorOnEveryCard(api, *ctx, &logged_in)) {
        CloseCards(api, ctx);
        return kInitFailed;
    }
    if (!logged_in) {
        int number = 0;
        if (api->OperatorLogin(*ctx, &number) != 0) {
            CloseCards(api, ctx);
            return kLoginFailed;
        }
        g_operator_number = number;
    }
    return kOpened;
}

// The card library as a storage call opens it; ended whatever way the call returns.
struct StorageCards {
    Krcsp Api;
    void* Ctx = nullptr;
    bool Open = false;
    StorageCards() { memset(&Api, 0, sizeof Api); }
    ~StorageCards() {
        if (Open) CloseCards(&Api, &Ctx);
    }
};

// Opens the cards for a storage call; returns the call's row.
int OpenForStorage(Call& c, int dev_num, const char* dev_param, const char* pin, bool login,
                   StorageCards* sc) {
    char path[kPathCap];
    OpenStep st = PrepareConfig(c, dev_num, dev_param, path);
    if (st == kOpened) st = OpenCards(path, pin, login, &sc->Api, &sc->Ctx);
    sc->Open = st == kOpened;
    return kOpenRows[st].Storage;
}

// ---- Session calls -------------------------------------------------------------------------

int Sjy1Init(Call& c, Session* s, int, int mode, int dev_num, const char* dev_param,
             const char* pin) {
    Sjy1Record* r = Rec(s);
    char path[kPathCap];
    OpenStep st = PrepareConfig(c, dev_num, dev_param, path);
    if (st != kOpened) return kOpenRows[st].Session;
    if (!KeysOf(mode)) return CDIP_ROW_C_PARAMETER;
    st = OpenCards(path, pin, true, &r->Api, &r->Ctx);
    if (st != kOpened) return kOpenRows[st].Session;
    r->Open = 1;
    return CDIP_ROW_SUCCESS;
}

// Logs out whoever is logged in on the cards (managers, operator) and ends the library.
// Any logged-in manager is logged out, also a single one that gives no permission yet.
int Sjy1End(Call&, Session* s) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) {
        sjy1::UnloadKrcsp(&r->Api);
        return CDIP_ROW_SUCCESS;
    }
    unsigned short st[2] = {0, 0};
    if (r->Api.GetCSPStatus(r->Ctx, st) != 0) return CDIP_ROW_C_FILE;
    if ((st[0] & (kStatusPermission | kStatusManagersIn)) && r->Api.Manager_Logout(r->Ctx) != 0)
        return CDIP_ROW_C_FILE;
    if ((st[0] & kStatusOperator) && r->Api.OperatorLogout(r->Ctx, g_operator_number) != 0)
        return CDIP_ROW_C_FILE;
    if (r->Api.End(&r->Ctx) != 0) return CDIP_ROW_C_DEVICE;
    r->Ctx = nullptr;
    r->Open = 0;
    sjy1::UnloadKrcsp(&r->Api);
    return CDIP_ROW_SUCCESS;
}

int Sjy1GetStatus(Call&, Session* s, CdipStatus* status) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    const ModeKeys* keys = KeysOf(s->OpenMode);
    if (!keys || keys->Key == 0) return CDIP_ROW_C_NOSUPPORT;
    unsigned short st[2] = {0, 0};
    if (r->Api.GetCSPStatus(r->Ctx, st) != 0) return CDIP_ROW_C_DEVICE;
    if (!status) return CDIP_ROW_SUCCESS;
    const unsigned w = st[0], t = st[1];
    CdipStatus v;
    memset(&v, 0, sizeof v);
    v.RunStatus[0] = 34;
    v.RunStatus[1] = static_cast<uint16_t>(__builtin_popcount((w >> 8) & 0x1F));
    v.RunStatus[2] = 1;
    v.RunStatus[3] = static_cast<uint16_t>((w >> 2) & 1);
    v.RunStatus[4] = static_cast<uint16_t>((w >> 8) & 0x1F);
    v.RunStatus[5] = static_cast<uint16_t>((w >> 3) & 0x1F);
    v.AreaFlags[0] = static_cast<uint16_t>(t & 1);
    v.AreaFlags[1] = static_cast<uint16_t>((t >> 2) & 1);
    unsigned char random[16];
    v.RandomTest = r->Api.GenerateRandomNumber(r->Ctx, sizeof random, random) == 0;
    OPENSSL_cleanse(random, sizeof random);
    // A test block below every 1024-bit modulus.
    unsigned char block[kBlock], result[kBlock];
    memset(block, 0x5A, sizeof block);
    block[0] = 0;
    int n = 0;
    v.PubKeyTest =
        r->Api.RSAPublicKeyEncryRaw(r->Ctx, keys->Key, nullptr, block, kBlock, result, &n) == 0 &&
        n == kBlock;
    *status = v;
    return CDIP_ROW_SUCCESS;
}

int Sjy1GetDeviceInfo(Call&, Session* s, CdipDeviceInfo* info) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    if (!info) return CDIP_ROW_C_PARAMETER;
    char text[256];
    int cards = 0;
    unsigned char high = 0, low = 0;
    if (r->Api.GetCspInfo(r->Ctx, text, &cards, &high, &low) != 0) return CDIP_ROW_C_INFO;
    const uint8_t version[4] = {low, high, 0, 0};
    return cdip::FillDeviceInfo(info, "SJY", "02", version);
}

int Sjy1GetAbility(Call&, Session*, CdipAbility* ability) {
    return cdip::FillAbility(ability, 0, 3);
}

int Sjy1GenRandom(Call&, Session* s, int len, unsigned char* out) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    if (len < 0 || (len > 0 && !out)) return CDIP_ROW_C_PARAMETER;
    if (r->Api.GenerateRandomNumber(r->Ctx, len, out) != 0) return CDIP_ROW_C_RANDOM;
    return CDIP_ROW_SUCCESS;
}

// Key generation: on the card into the session's slot (where != 0; the private key
// stays there), or by the card for the host (where = 0; both keys returned).
int Sjy1GenRSAKeyPair(Call&, Session* s, int where, int bits, int exponent, unsigned char* pub,
                      int* pub_len, unsigned char* pri, int* pri_len) {
    if (bits != 1024) return CDIP_ROW_C_MODULUS;
    if (exponent != CDIP_GEN_EXP_F4 && exponent != CDIP_GEN_EXP_3) return CDIP_ROW_C_EXPONENT;
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    if (!pub || !pub_len || (where == 0 && (!pri || !pri_len))) return CDIP_ROW_C_PARAMETER;
    KRCSP_RSA_PUBLIC_KEY pk;
    KRCSP_RSA_PRIVATE_KEY sk;
    memset(&pk, 0, sizeof pk);
    memset(&sk, 0, sizeof sk);
    int row = CDIP_ROW_SUCCESS;
    if (where != 0) {
        const int key = KeysOf(s->OpenMode)->Key;
        if (key == 0) return CDIP_ROW_C_NOSUPPORT;
        if (r->Api.GenerateRsaKeyPair(r->Ctx, key, 1024, exponent, &pk, &sk) != 0)
            row = CDIP_ROW_C_GEN_KEYPAIR;
        else if (r->Api.GetPubKey(r->Ctx, key, &pk) != 0)
            row = CDIP_ROW_C_GET_PUBKEY;
        else if (!sjy1::CardPublicToDer(&pk, pub, pub_len))
            row = CDIP_ROW_C_GEN_KEYPAIR;
        else if (pri_len)
            *pri_len = 0;
    } else {
        unsigned char der[CDIP_PRIKEY_DER_MAX];
        int der_len = 0;
        if (r->Api.GenerateRsaKeyPair(r->Ctx, 0, 1024, exponent, &pk, &sk) != 0 ||
            !sjy1::CardPrivateToDer(&sk, der, &der_len) ||
            !sjy1::CardPublicToDer(&pk, pub, pub_len)) {
            row = CDIP_ROW_C_GEN_KEYPAIR;
        } else {
            memcpy(pri, der, static_cast<size_t>(der_len));
            *pri_len = der_len;
        }
        OPENSSL_cleanse(der, sizeof der);
    }
    OPENSSL_cleanse(&sk, sizeof sk);
    return row;
}

int Sjy1GetPubKey(Call&, Session* s, unsigned char* pub, int* pub_len) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    if (!pub || !pub_len) return CDIP_ROW_C_PARAMETER;
    const int key = KeysOf(s->OpenMode)->Key;
    if (key == 0) return CDIP_ROW_C_NOSUPPORT;
    KRCSP_RSA_PUBLIC_KEY pk;
    memset(&pk, 0, sizeof pk);
    if (r->Api.GetPubKey(r->Ctx, key, &pk) != 0 || !sjy1::CardPublicToDer(&pk, pub, pub_len))
        return CDIP_ROW_C_GET_PUBKEY;
    return CDIP_ROW_SUCCESS;
}

int Sjy1BackupRSAKeyPair(Call&, Session* s) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    const ModeKeys* keys = KeysOf(s->OpenMode);
    if (keys->Key == 0) return CDIP_ROW_C_NOSUPPORT;
    if (r->Api.CopyRSAKeyPair(r->Ctx, keys->Key, keys->Backup) != 0) return CDIP_ROW_C_BACKUP;
    return CDIP_ROW_SUCCESS;
}

// Only the modes whose key lives in another mode's backup slot restore: mode 4 from
// slot 1, mode 5 from slot 3.
int Sjy1ReStoreRSAKeyPair(Call&, Session* s) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    const ModeKeys* keys = KeysOf(s->OpenMode);
    if (s->OpenMode != 4 && s->OpenMode != 5) return CDIP_ROW_C_NOSUPPORT;
    if (r->Api.CopyRSAKeyPair(r->Ctx, keys->Backup, keys->Key) != 0) return CDIP_ROW_C_RESTORE;
    return CDIP_ROW_SUCCESS;
}

// Raw RSA on one 128-byte block: with the caller's DER key in mode 0 (the key travels to
// the card in the command), else with the card key of the session's mode.
int Sjy1RSAPubkeyRaw(Call&, Session* s, const unsigned char* der, int der_len,
                     const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    if (in_len != kBlock || !in || !out || !out_len) return CDIP_ROW_C_PARAMETER;
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    const int key = KeysOf(s->OpenMode)->Key;
    KRCSP_RSA_PUBLIC_KEY pk;
    memset(&pk, 0, sizeof pk);
    if (key == 0 && !sjy1::DerToCardPublic(der, der_len, &pk)) return CDIP_ROW_C_PUBKEY;
    unsigned char result[kBlock];
    int n = 0;
    if (r->Api.RSAPublicKeyEncryRaw(r->Ctx, key, key == 0 ? &pk : nullptr, in, kBlock, result,
                                    &n) != 0 ||
        n != kBlock)
        return CDIP_ROW_C_PUBKEY_OP;
    memcpy(out, result, kBlock);
    *out_len = kBlock;
    return CDIP_ROW_SUCCESS;
}

int Sjy1RSAPriKeyRaw(Call&, Session* s, const unsigned char* der, int der_len,
                     const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    if (in_len != kBlock || !in || !out || !out_len) return CDIP_ROW_C_PARAMETER;
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    const int key = KeysOf(s->OpenMode)->Key;
    KRCSP_RSA_PRIVATE_KEY sk;
    memset(&sk, 0, sizeof sk);
    if (key == 0 && !sjy1::DerToCardPrivate(der, der_len, &sk)) return CDIP_ROW_C_PRIKEY;
    unsigned char result[kBlock];
    int n = 0;
    int rc =
        r->Api.RSAPrivateKeyDecryRaw(r->Ctx, key, key == 0 ? &sk : nullptr, in, kBlock, result, &n);
    OPENSSL_cleanse(&sk, sizeof sk);
    int row = CDIP_ROW_SUCCESS;
    if (rc != 0 || n != kBlock) {
        row = CDIP_ROW_C_PRIKEY_OP;
    } else {
        memcpy(out, result, kBlock);
        *out_len = kBlock;
    }
    OPENSSL_cleanse(result, sizeof result);
    return row;
}

// Logs in the manager whose IC card is in the cards' reader; *manager (an int, may be
// null) receives the manager's number.
int Sjy1ManagerLogin(Call&, Session* s, void* manager) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    int number = 0;
    if (r->Api.CheckOneManagerPassword(r->Ctx, &number) != 0) return CDIP_ROW_C_FILE;
    if (manager) *static_cast<int*>(manager) = number;
    return CDIP_ROW_SUCCESS;
}

// *state = 1 when the cards give manager permission, else 0 (and an error line).
int Sjy1CheckSUState(Call& c, Session* s, int* state) {
    Sjy1Record* r = Rec(s);
    if (!r->Open) return CDIP_ROW_C_UNINIT;
    if (!state) return CDIP_ROW_C_PARAMETER;
    unsigned short st[2] = {0, 0};
    if (r->Api.GetCSPStatus(r->Ctx, st) != 0) return CDIP_ROW_C_FILE;
    *state = (st[0] & kStatusPermission) ? 1 : 0;
    if (!*state) c.Log(__LINE__, cdip::kLogError, "%s.", "CDIP_C_CheckSUState Error");
    return CDIP_ROW_SUCCESS;
}

// ---- Storage calls --------------------------------------------------------------------------

bool AreaKnown(int area) {
    return area >= 1 && area <= 5;
}
bool KindKnown(int kind) {
    return kind >= CDIP_ITEM_DATA0 && kind <= CDIP_ITEM_DATA4;
}
// The EEPROM item: area 3 with a data kind (0, 3 or 4).
bool IsCertItem(int area, int kind) {
    return area == kCertArea && kind != CDIP_ITEM_PUBKEY && kind != CDIP_ITEM_PRIKEY;
}

void PutLength(uint32_t v, unsigned char out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

int Sjy1MIsExist(Call& c, int, int dev_num, const char* dev_param) {
    StorageCards sc;
    return OpenForStorage(c, dev_num, dev_param, nullptr, false, &sc);
}

// Format and ChangePass have nothing on the card to change: they rewrite the card
// library's configuration file.
int Sjy1MFormat(Call& c, int, int dev_num, const char* dev_param) {
    char path[kPathCap];
    return kOpenRows[PrepareConfig(c, dev_num, dev_param, path)].Storage;
}

int Sjy1MChangePass(Call& c, int, int, int dev_num, const char* dev_param, const char*,
                    const char*) {
    char path[kPathCap];
    return kOpenRows[PrepareConfig(c, dev_num, dev_param, path)].Storage;
}

// Area 3: the certificate item becomes empty; the key areas keep their keys.
int Sjy1MInit(Call& c, int, int area, int dev_num, const char* dev_param, const char* new_pin) {
    if (!AreaKnown(area)) return CDIP_ROW_M_PARAMETER;
    StorageCards sc;
    int row = OpenForStorage(c, dev_num, dev_param, new_pin, true, &sc);
    if (row != CDIP_ROW_SUCCESS) return row;
    if (area == kCertArea) {
        unsigned char zero[4] = {0, 0, 0, 0};
        if (sc.Api.WriteEeprom(sc.Ctx, 0, zero, 4) != 0) return CDIP_ROW_M_WRITE;
    }
    return CDIP_ROW_SUCCESS;
}

// Kind 2 stores a private key into the area's card slot (manager permission needed);
// the certificate item of area 3 is its length (4 bytes, least significant first) at
// EEPROM address 0 and the data from address 4, an odd length padded with one zero byte.
// Other items have no place on the card and are taken without effect.
int Sjy1MWrite(Call& c, int, int area, int dev_num, const char* dev_param, const char* pin,
               int kind, const unsigned char* data, int len) {
    if (!AreaKnown(area) || !KindKnown(kind)) return CDIP_ROW_M_PARAMETER;
    if (kind == CDIP_ITEM_PRIKEY && (area == kCertArea || !data || len <= 0))
        return CDIP_ROW_M_PARAMETER;
    if (IsCertItem(area, kind) && (!data || len <= 0 || len > kMaxCert))
        return CDIP_ROW_M_PARAMETER;
    StorageCards sc;
    int row = OpenForStorage(c, dev_num, dev_param, pin, true, &sc);
    if (row != CDIP_ROW_SUCCESS) return row;

    if (kind == CDIP_ITEM_PRIKEY) {
        unsigned short st[2] = {0, 0};
        if (sc.Api.GetCSPStatus(sc.Ctx, st) != 0 || !(st[0] & kStatusPermission))
            return CDIP_ROW_M_FILE;
        KRCSP_RSA_PRIVATE_KEY sk;
        if (!sjy1::DerToCardPrivate(data, len, &sk)) return CDIP_ROW_M_FILE;
        KRCSP_RSA_PUBLIC_KEY pk;
        memset(&pk, 0, sizeof pk);
        pk.bits = sk.bits;
        memcpy(pk.modulus, sk.modulus, sizeof pk.modulus);
        memcpy(pk.exponent, sk.publicExponent, sizeof pk.exponent);
        int rc = sc.Api.PutRsaKeyPair(sc.Ctx, KeysOf(area)->Key, &pk, &sk);
        OPENSSL_cleanse(&sk, sizeof sk);
        return rc == 0 ? CDIP_ROW_SUCCESS : CDIP_ROW_M_WRITE;
    }
    if (!IsCertItem(area, kind)) return CDIP_ROW_SUCCESS;

    unsigned char head[4];
    PutLength(static_cast<uint32_t>(len), head);
    unsigned char body[kMaxCert + 1];
    memcpy(body, data, static_cast<size_t>(len));
    const int stored = len + (len & 1);
    if (len & 1) body[len] = 0;
    if (sc.Api.WriteEeprom(sc.Ctx, 0, head, 4) != 0) return CDIP_ROW_M_WRITE;
    if (sc.Api.WriteEeprom(sc.Ctx, 4, body, stored) != 0) {
        // Leave an empty item rather than the new length over old data.
        unsigned char zero[4] = {0, 0, 0, 0};
        sc.Api.WriteEeprom(sc.Ctx, 0, zero, 4);
        return CDIP_ROW_M_WRITE;
    }
    return CDIP_ROW_SUCCESS;
}

// Reads the certificate item of area 3 into out (*len = its length). A positive *len on
// entry is the room of out, and a longer item is refused; 0 (or less) says out holds the
// largest item (1024 bytes). Other items read as nothing: 1 with out and *len untouched.
int Sjy1MRead(Call& c, int, int area, int dev_num, const char* dev_param, const char* pin, int kind,
              unsigned char* out, int* len) {
    if (!AreaKnown(area) || !KindKnown(kind) || kind == CDIP_ITEM_PRIKEY)
        return CDIP_ROW_M_PARAMETER;
    const bool cert = IsCertItem(area, kind);
    if (cert && (!out || !len)) return CDIP_ROW_M_PARAMETER;
    StorageCards sc;
    int row = OpenForStorage(c, dev_num, dev_param, pin, true, &sc);
    if (row != CDIP_ROW_SUCCESS || !cert) return row;

    const int room = *len > 0 ? *len : kMaxCert;
    *len = 0;
    unsigned char head[4];
    if (sc.Api.ReadEeprom(sc.Ctx, 0, 4, head) != 0) return CDIP_ROW_M_READ;
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                       uint32_t(head[3]) << 24;
    if (n > kMaxCert) return CDIP_ROW_M_READ;
    if (n > static_cast<uint32_t>(room)) return CDIP_ROW_M_PARAMETER;
    if (n == 0) return CDIP_ROW_SUCCESS;
    unsigned char body[kMaxCert + 1];
    if (sc.Api.ReadEeprom(sc.Ctx, 4, static_cast<int>(n + (n & 1)), body) != 0)
        return CDIP_ROW_M_READ;
    memcpy(out, body, n);
    *len = static_cast<int>(n);
    return CDIP_ROW_SUCCESS;
}

constexpr cdip::Ops MakeSjy1Ops() {
    cdip::Ops o = cdip::DefaultOps();
    o.HandleSize = sizeof(Sjy1Record);
    o.StorageUnit = "cdip_m";
    o.Init = Sjy1Init;
    o.End = Sjy1End;
    o.GetStatus = Sjy1GetStatus;
    o.GetDeviceInfo = Sjy1GetDeviceInfo;
    o.GetAbility = Sjy1GetAbility;
    o.GenRandom = Sjy1GenRandom;
    // No symmetric cipher at this interface: EncData / DecData keep "Nosupport operation!".
    o.GenRSAKeyPair = Sjy1GenRSAKeyPair;
    o.GetPubKey = Sjy1GetPubKey;
    o.BackupRSAKeyPair = Sjy1BackupRSAKeyPair;
    o.ReStoreRSAKeyPair = Sjy1ReStoreRSAKeyPair;
    o.RSAPubkeyRaw = Sjy1RSAPubkeyRaw;
    o.RSAPriKeyRaw = Sjy1RSAPriKeyRaw;
    o.ManagerLogin = Sjy1ManagerLogin;
    o.CheckSUState = Sjy1CheckSUState;
    o.MIsExist = Sjy1MIsExist;
    o.MFormat = Sjy1MFormat;
    o.MInit = Sjy1MInit;
    o.MChangePass = Sjy1MChangePass;
    o.MWrite = Sjy1MWrite;
    o.MRead = Sjy1MRead;
    return o;
}

constinit const cdip::Ops kSjy1Ops = MakeSjy1Ops();

}  // namespace

CDIP_DEFINE_EXPORTS(kSjy1Ops)
