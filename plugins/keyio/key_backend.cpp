// The CDIP bodies of the USB-key plug-ins: each call that needs the key opens it on the
// session's slot (or finds it by the port), works, and closes it on every path.
#include "plugins/keyio/key_backend.h"

#include <limits.h>
#include <string.h>

#include <openssl/crypto.h>

namespace usbkey {

namespace {

// Version bytes that KeyGetDeviceInfo copies into the device information record.
constexpr uint8_t kDeviceVersion[4] = {0x00, 0x00, 0x00, 0x01};

// KeyOps sizes each handle as a KeySession, and this view of the session depends on that.
KeySession* Rec(cdip::Session* s) {
    return cdip::RecordOf<KeySession>(s);
}

// Item file and its size for a data item kind (0, 3, 4) of areas 1 and 2, or area 3's
// single item.
struct ItemFile {
    uint16_t Fid;
    int Size;
};
// Area 3 has one item whatever the kind: file Fid(3,1), 4096 bytes. In areas 1 and 2, kind 0 is
// file 1 (100 bytes), kind 3 is file 4 and any other kind is file 5 (2048 bytes each), so callers
// filter kinds first. Each file keeps a two-byte length before the data, so area 1 kind 0 holds at
// most 98 bytes.
ItemFile ItemOf(int area, int kind) {
    if (area == 3) return {Fid(3, 1), 4096};
    if (kind == 0) return {Fid(area, 1), 100};
    return {Fid(area, kind == 3 ? 4 : 5), 2048};
}

// Maps a failed FindKey to the caller's row family: kBadPort gives the port row, and anything else
// (kNoKey) gives the connect row.
int FindRow(FindResult fr, int port_row, int connect_row) {
    return fr == kBadPort ? port_row : connect_row;
}

// Modulus (128 bytes, top byte set) and exponent 65537 of a decoded key, or false.
bool Is1024F4(uint32_t bits, const uint8_t* modulus, const uint8_t* exponent) {
    // Records keep numbers right-aligned in RSA_MAX_MODULUS_LEN bytes, so every byte before the
    // last 128 of the modulus and the last 3 of the exponent must be zero. The last three exponent
    // bytes must be 01 00 01, and the first of the 128 modulus bytes must be nonzero.
    static const uint8_t kF4[3] = {0x01, 0x00, 0x01};
    for (int i = 0; i < RSA_MAX_MODULUS_LEN - kModulusLen; ++i)
        if (modulus[i]) return false;
    for (int i = 0; i < RSA_MAX_MODULUS_LEN - 3; ++i)
        if (exponent[i]) return false;
    return bits == 1024 && modulus[RSA_MAX_MODULUS_LEN - kModulusLen] != 0 &&
           memcmp(exponent + RSA_MAX_MODULUS_LEN - 3, kF4, 3) == 0;
}

// The private key fits the key's files: 1024 bits, e = 65537, every CRT number in 64 bytes.
bool PrivateFits(const RsaPrivateKeyRecord& k) {
    // Each CRT part must fit the last kPrimeLen (64) bytes of its RSA_MAX_PRIME_LEN-byte field,
    // the size the key's files store.
    if (!Is1024F4(k.bits, k.modulus, k.publicExponent)) return false;
    const uint8_t* parts[] = {k.prime[0], k.prime[1], k.primeExponent[0], k.primeExponent[1],
                              k.coefficient};
    for (const uint8_t* p : parts)
        for (int i = 0; i < RSA_MAX_PRIME_LEN - kPrimeLen; ++i)
            if (p[i]) return false;
    return true;
}

}  // namespace

PinResult CheckPin(Link* link, int area, const uint8_t h[8]) {
    // The profile builds and sends the PIN command, and PinOutcome then rewrites the tries counter
    // in the area's file 6 from the status word.
    return PinOutcome(link, area, kProfile.PinForm(link, area, h));
}

int NeedDevice(const KeySession* k) {
    // OpenMode 0 is a software session. Device calls refuse it here, while the raw RSA calls route
    // it to the software path before reaching this check.
    if (k->Base.OpenMode == 0) return CDIP_ROW_C_NOSUPPORT;
    if (k->Base.OpenMode != 1 && k->Base.OpenMode != 2) return CDIP_ROW_C_STORE_AREA;
    // A Slot of 0 means Init found no key, and HasPin is false when the PIN could not be hashed.
    // Either one makes every device call fail with CDIP_ROW_C_DEVICE.
    if (k->Slot == 0 || !k->HasPin) return CDIP_ROW_C_DEVICE;
    return CDIP_ROW_SUCCESS;
}

int OpenSession(const KeySession* k, bool pin, Link* link) {
    // The key is reopened on the slot remembered at Init, not found again by port.
    if (!OpenSlot(*kProfile.Drv, k->Slot, link)) return CDIP_ROW_C_DEVICE;
    if (!pin) return CDIP_ROW_SUCCESS;
    PinResult r = CheckPin(link, k->Base.OpenMode, k->PinHash);
    if (r == kPinOk) return CDIP_ROW_SUCCESS;
    // The link is closed here when the PIN fails, so the caller has nothing to close. On success
    // the caller owns the open link and must CloseLink it.
    CloseLink(link);
    return r == kPinFile ? CDIP_ROW_C_FILE : CDIP_ROW_C_PIN;
}

// Builds a 1024-bit public record around the 128-byte modulus, with the exponent bytes 01 00 01 at
// the end of the field (65537).
bool ModulusToDer(const uint8_t modulus[kModulusLen], unsigned char* out, int cap, int* len) {
    RsaPublicKeyRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.bits = 1024;
    memcpy(rec.modulus + RSA_MAX_MODULUS_LEN - kModulusLen, modulus, kModulusLen);
    rec.exponent[RSA_MAX_MODULUS_LEN - 3] = 0x01;
    rec.exponent[RSA_MAX_MODULUS_LEN - 1] = 0x01;
    cdip::DerItem der = {0, nullptr};
    // The encoding is checked against cap before copying, so out and *len are written only when it
    // fits.
    bool ok = cdip::PublicRecordToDer(&rec, &der) == 0 && int(der.len) <= cap;
    if (ok) {
        memcpy(out, der.data, der.len);
        *len = int(der.len);
    }
    cdip::DerFreeItem(&der);
    return ok;
}

// ---- Session calls -------------------------------------------------------------------------

int KeyInit(cdip::Call&, cdip::Session* s, int port, int mode, int, const char*, const char* pin) {
    KeySession* k = Rec(s);
    // Mode 0 is software-only: no key is searched for and no PIN is needed.
    if (mode == 0) return CDIP_ROW_SUCCESS;
    if (mode != 1 && mode != 2) return CDIP_ROW_C_STORE_AREA;
    if (!pin) return CDIP_ROW_C_PARAMETER;
    Link link;
    FindResult fr = FindKey(*kProfile.Drv, port, &link);
    if (fr != kFound) return FindRow(fr, CDIP_ROW_C_PORT, CDIP_ROW_C_DEVICE);
    // Slot and PIN digest are stored before the PIN check, so they stay in the session even when
    // the key refuses the PIN. Calls that open with pin set check it again.
    k->Slot = link.Slot;
    k->HasPin = PinHash(pin, k->PinHash);
    int row = CDIP_ROW_C_PIN;
    if (k->HasPin) {
        PinResult r = CheckPin(&link, mode, k->PinHash);
        row = r == kPinOk ? CDIP_ROW_SUCCESS : r == kPinFile ? CDIP_ROW_C_FILE : CDIP_ROW_C_PIN;
    }
    CloseLink(&link);
    return row;
}

int KeyGetStatus(cdip::Call&, cdip::Session* s, CdipStatus* status) {
    KeySession* k = Rec(s);
    int row = NeedDevice(k);
    if (row != CDIP_ROW_SUCCESS) return row;
    Link link;
    row = OpenSession(k, false, &link);
    if (row != CDIP_ROW_SUCCESS) return row;
    // A null status makes this call a reachability probe: the key opened and reset, and nothing
    // else is asked.
    if (!status) {  // only a probe: the key answered
        CloseLink(&link);
        return CDIP_ROW_SUCCESS;
    }
    CdipStatus st;
    memset(&st, 0, sizeof st);
    // Fixed run-status words, stored as they are; the key is not queried for them.
    const uint16_t run[6] = {34, 1, 1, 1, 1, 1};
    memcpy(st.RunStatus, run, sizeof run);
    // For areas 1 and 2, bit 1 marks file 2 and bit 2 marks file 4 as holding a nonzero length
    // header. A file that cannot be selected or read leaves its bit clear.
    for (int area = 1; area <= 2; ++area) {
        const struct {
            int item;
            uint16_t bit;
        } probes[] = {{2, 1}, {4, 2}};
        for (const auto& p : probes) {
            uint8_t head[2];
            if (Ok(SelectFile(&link, Fid(area, p.item))) && ReadBinary(&link, 0, head, 2, 2) &&
                (head[0] | head[1]))
                st.AreaFlags[area - 1] |= p.bit;
        }
    }
    Reply r;
    bool random = true;
    // The random test passes only if two challenge commands in a row each return exactly 8 bytes.
    for (int i = 0; i < 2 && random; ++i)
        random = Ok(Transmit(&link, Apdu({0x00, 0x84, 0x00, 0x00, 0x08}), &r)) && r.Len == 8;
    st.RandomTest = random ? 1 : 0;
    uint8_t zero[128] = {0}, out[128];
    // The public-key test runs raw RSA on an all-zero block with area 2's key. Only the status
    // word counts; the result is discarded.
    st.PubKeyTest = Ok(kProfile.Rsa(&link, 2, false, zero, out)) ? 1 : 0;
    CloseLink(&link);
    *status = st;
    return CDIP_ROW_SUCCESS;
}

int KeyGetDeviceInfo(cdip::Call&, cdip::Session*, CdipDeviceInfo* info) {
    return cdip::FillDeviceInfo(info, "USBKEY", kProfile.Model, kDeviceVersion);
}

int KeyGetAbility(cdip::Call&, cdip::Session*, CdipAbility* ability) {
    return cdip::FillAbility(ability, 0, 3);
}

int KeyGenRandom(cdip::Call&, cdip::Session* s, int len, unsigned char* out) {
    KeySession* k = Rec(s);
    int row = NeedDevice(k);
    if (row != CDIP_ROW_SUCCESS) return row;
    if (len < 0 || (len > 0 && !out)) return CDIP_ROW_C_PARAMETER;
    Link link;
    row = OpenSession(k, false, &link);
    if (row != CDIP_ROW_SUCCESS) return row;
    Reply r;
    // Reads 8-byte challenges and copies only what is still needed: len 20 takes three commands,
    // giving 8 + 8 + 4 bytes. A failed challenge stops at once with out part-filled, and len 0
    // still opens and closes the key.
    for (int done = 0; done < len && row == CDIP_ROW_SUCCESS;) {
        if (!Ok(Transmit(&link, Apdu({0x00, 0x84, 0x00, 0x00, 0x08}), &r)) || r.Len != 8) {
            row = CDIP_ROW_C_RANDOM;
            break;
        }
        int n = len - done < 8 ? len - done : 8;
        memcpy(out + done, r.Data, size_t(n));
        done += n;
    }
    CloseLink(&link);
    return row;
}

int KeyGenRSAKeyPair(cdip::Call&, cdip::Session* s, int where, int bits, int exponent,
                     unsigned char* pub, int* pub_len, unsigned char* pri, int* pri_len) {
    // These are the same checks as the software path, run first, so both paths report the same
    // rows for bad arguments.
    if (bits != CDIP_GEN_BITS_1024 && bits != CDIP_GEN_BITS_2048) return CDIP_ROW_C_MODULUS;
    if (exponent != CDIP_GEN_EXP_F4 && exponent != CDIP_GEN_EXP_3) return CDIP_ROW_C_EXPONENT;
    if (!pub || !pub_len || !pri || !pri_len) return CDIP_ROW_C_PARAMETER;
    // A where of 0 generates in software and needs no key, PIN or device session.
    if (where == 0) return cdip::SoftGenRsaKeyPair(bits, exponent, pub, pub_len, pri, pri_len);
    KeySession* k = Rec(s);
    int row = NeedDevice(k);
    if (row != CDIP_ROW_SUCCESS) return row;
    // The device can only generate 1024-bit keys; a valid 2048 request is reported as unsupported,
    // not as a modulus error.
    if (bits != CDIP_GEN_BITS_1024) return CDIP_ROW_C_NOSUPPORT;
    KeyConstants kc;
    // Constants are loaded before the key is opened and are wiped on every exit below.
    if (!LoadKeyConstants(&kc)) return CDIP_ROW_C_FILE;
    Link link;
    row = OpenSession(k, true, &link);
    if (row == CDIP_ROW_SUCCESS) {
        uint8_t modulus[kModulusLen];
        // Generation runs on the PIN-checked link with the configured timeout and into the
        // session's area.
        row = kProfile.Generate(&link, k->Base.OpenMode, kc.KeyGenTimeoutMs, modulus);
        if (row == CDIP_ROW_SUCCESS && !ModulusToDer(modulus, pub, CDIP_PUBKEY_DER_MAX, pub_len))
            row = CDIP_ROW_C_GET_PUBKEY;
        // Only the modulus comes back from the key, so the private output is reported empty.
        if (row == CDIP_ROW_SUCCESS) *pri_len = 0;
        CloseLink(&link);
    }
    WipeKeyConstants(&kc);
    return row;
}

int KeyGetPubKey(cdip::Call&, cdip::Session* s, unsigned char* pub, int* pub_len) {
    KeySession* k = Rec(s);
    int row = NeedDevice(k);
    if (row != CDIP_ROW_SUCCESS) return row;
    if (!pub || !pub_len) return CDIP_ROW_C_PARAMETER;
    Link link;
    row = OpenSession(k, false, &link);
    if (row != CDIP_ROW_SUCCESS) return row;
    uint8_t modulus[kModulusLen];
    // ReadPublic also fails when the area's file holds no key, so an empty area returns
    // CDIP_ROW_C_GET_PUBKEY.
    if (!kProfile.ReadPublic(&link, k->Base.OpenMode, modulus) ||
        !ModulusToDer(modulus, pub, CDIP_PUBKEY_DER_MAX, pub_len))
        row = CDIP_ROW_C_GET_PUBKEY;
    CloseLink(&link);
    return row;
}

namespace {
// Raw RSA on the device with the session area's key; this path ignores any DER key the caller
// passed. The input must be exactly 128 bytes, one block of the 1024-bit keys the device holds.
int DeviceRaw(KeySession* k, bool priv, const unsigned char* in, int in_len, unsigned char* out,
              int* out_len) {
    int row = NeedDevice(k);
    if (row != CDIP_ROW_SUCCESS) return row;
    if (in_len != 128 || !in || !out || !out_len) return CDIP_ROW_C_PARAMETER;
    Link link;
    // The session PIN is checked for public and private operations alike.
    row = OpenSession(k, true, &link);
    if (row != CDIP_ROW_SUCCESS) return row;
    uint8_t result[128];
    if (Ok(kProfile.Rsa(&link, k->Base.OpenMode, priv, in, result))) {
        memcpy(out, result, sizeof result);
        *out_len = 128;
    } else {
        row = priv ? CDIP_ROW_C_PRIKEY_OP : CDIP_ROW_C_PUBKEY_OP;
    }
    // The local result is cleansed on both branches, since it may hold output of a private-key
    // operation.
    OPENSSL_cleanse(result, sizeof result);
    CloseLink(&link);
    return row;
}
}  // namespace

int KeyRSAPubkeyRaw(cdip::Call&, cdip::Session* s, const unsigned char* der, int der_len,
                    const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    // Software sessions use the caller's DER key; every other mode goes to the device.
    if (s->OpenMode == 0) return cdip::SoftRsaPublicRaw(der, der_len, in, in_len, out, out_len);
    return DeviceRaw(Rec(s), false, in, in_len, out, out_len);
}

int KeyRSAPriKeyRaw(cdip::Call&, cdip::Session* s, const unsigned char* der, int der_len,
                    const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    if (s->OpenMode == 0) return cdip::SoftRsaPrivateRaw(der, der_len, in, in_len, out, out_len);
    return DeviceRaw(Rec(s), true, in, in_len, out, out_len);
}

// These keys have no manager login, so the call always succeeds.
int KeyManagerLogin(cdip::Call&, cdip::Session*, void*) {
    return CDIP_ROW_SUCCESS;
}

int KeyCheckSUState(cdip::Call&, cdip::Session*, int* state) {
    if (!state) return CDIP_ROW_C_PARAMETER;
    *state = 1;
    return CDIP_ROW_SUCCESS;
}

// ---- Storage calls -------------------------------------------------------------------------

int KeyMIsExist(cdip::Call&, int port, int, const char*) {
    // This only checks that some key on the port answers a reset; the link is closed right away.
    Link link;
    FindResult fr = FindKey(*kProfile.Drv, port, &link);
    if (fr != kFound) return FindRow(fr, CDIP_ROW_M_PORT, CDIP_ROW_M_CONNECT);
    CloseLink(&link);
    return CDIP_ROW_SUCCESS;
}

int KeyMFormat(cdip::Call&, int port, int, const char*) {
    KeyConstants kc;
    // Constants are loaded first, so a bad settings file fails before any key is opened.
    if (!LoadKeyConstants(&kc)) return CDIP_ROW_M_FILE;
    Link link;
    FindResult fr = FindKey(*kProfile.Drv, port, &link);
    int row = FindRow(fr, CDIP_ROW_M_PORT, CDIP_ROW_M_CONNECT);
    if (fr == kFound) {
        row = kProfile.Format(&link, kc);
        CloseLink(&link);
    }
    WipeKeyConstants(&kc);
    return row;
}

int KeyMInit(cdip::Call&, int port, int area, int, const char*, const char* new_pin) {
    if (area < 1 || area > 3 || !new_pin) return CDIP_ROW_M_PARAMETER;
    KeyConstants kc;
    uint8_t h[8];
    if (!LoadKeyConstants(&kc)) return CDIP_ROW_M_FILE;
    // A PIN that cannot be hashed is reported as an init failure, not as a parameter error.
    if (!PinHash(new_pin, h)) {
        WipeKeyConstants(&kc);
        return CDIP_ROW_M_INIT;
    }
    Link link;
    FindResult fr = FindKey(*kProfile.Drv, port, &link);
    int row = FindRow(fr, CDIP_ROW_M_PORT, CDIP_ROW_M_CONNECT);
    if (fr == kFound) {
        row = kProfile.InitArea(&link, area, h, kc);
        CloseLink(&link);
    }
    OPENSSL_cleanse(h, sizeof h);
    WipeKeyConstants(&kc);
    return row;
}

int KeyMChangePass(cdip::Call&, int port, int area, int, const char*, const char* old_pin,
                   const char* new_pin) {
    if (area < 1 || area > 3 || !old_pin || !new_pin) return CDIP_ROW_M_PARAMETER;
    KeyConstants kc;
    uint8_t h_old[8], h_new[8];
    if (!LoadKeyConstants(&kc)) return CDIP_ROW_M_FILE;
    int row = CDIP_ROW_M_CHANGE_PIN;
    // If either PIN fails to hash, the row stays CDIP_ROW_M_CHANGE_PIN and no key is searched for.
    if (PinHash(old_pin, h_old) && PinHash(new_pin, h_new)) {
        Link link;
        FindResult fr = FindKey(*kProfile.Drv, port, &link);
        row = FindRow(fr, CDIP_ROW_M_PORT, CDIP_ROW_M_CONNECT);
        if (fr == kFound) {
            row = kProfile.ChangePin(&link, area, h_old, h_new, kc);
            CloseLink(&link);
        }
    }
    OPENSSL_cleanse(h_old, sizeof h_old);
    OPENSSL_cleanse(h_new, sizeof h_new);
    WipeKeyConstants(&kc);
    return row;
}

int KeyMWrite(cdip::Call&, int port, int area, int, const char*, const char* pin, int kind,
              const unsigned char* data, int len) {
    if (area < 1 || area > 3) return CDIP_ROW_M_PARAMETER;
    // The kind is checked only outside area 3; area 3 takes any kind as its single data item.
    if (area != 3 && (kind < 0 || kind > 4)) return CDIP_ROW_M_PARAMETER;
    if (len < 0 || (len > 0 && !data)) return CDIP_ROW_M_PARAMETER;
    bool key_item = area != 3 && (kind == 1 || kind == 2);

    RsaPrivateKeyRecord* pri = nullptr;
    RsaPublicKeyRecord pub;
    uint8_t h[8] = {0};
    // A private key is decoded, size-checked and its PIN hashed before any key is searched for, so
    // bad input never opens a device. The OpenSSL zeroed allocation pairs with OPENSSL_clear_free
    // on every exit.
    if (key_item && kind == 2) {
        pri = static_cast<RsaPrivateKeyRecord*>(OPENSSL_zalloc(sizeof *pri));
        if (!pri) return CDIP_ROW_M_WRITE;
        // A null PIN, undecodable DER, a key outside the 1024-bit, 65537 and 64-byte CRT limits,
        // or a failed hash all give the same parameter row.
        bool ok = pin && cdip::DerToPrivateRecord(data, uint32_t(len), pri) == 0 &&
                  PrivateFits(*pri) && PinHash(pin, h);
        if (!ok) {
            OPENSSL_clear_free(pri, sizeof *pri);
            return CDIP_ROW_M_PARAMETER;
        }
    } else if (key_item) {
        memset(&pub, 0, sizeof pub);
        if (cdip::DerToPublicRecord(data, uint32_t(len), &pub) != 0 ||
            !Is1024F4(pub.bits, pub.modulus, pub.exponent))
            return CDIP_ROW_M_PARAMETER;
    } else if (len > ItemOf(area, kind).Size - 2) {
        return CDIP_ROW_M_WRITE;
    }

    Link link;
    FindResult fr = FindKey(*kProfile.Drv, port, &link);
    int row = FindRow(fr, CDIP_ROW_M_PORT, CDIP_ROW_M_CONNECT);
    if (fr == kFound) {
        row = CDIP_ROW_SUCCESS;
        if (pri) {
            // Only a private key needs the area's PIN, checked on this link; public keys and data
            // items are written without one.
            PinResult r = CheckPin(&link, area, h);
            if (r != kPinOk)
                row = r == kPinFile ? CDIP_ROW_M_FILE : CDIP_ROW_M_PIN;
            else if (!kProfile.WritePrivate(&link, area, *pri))
                row = CDIP_ROW_M_WRITE;
        } else if (key_item) {
            // Only the last 128 bytes of the decoded modulus go to the key, and the exponent was
            // already required to be 65537.
            if (!kProfile.WritePublic(&link, area, pub.modulus + RSA_MAX_MODULUS_LEN - kModulusLen))
                row = CDIP_ROW_M_WRITE;
        } else {
            ItemFile f = ItemOf(area, kind);
            if (WriteItem(&link, f.Fid, f.Size, data, len) != kItemOk) row = CDIP_ROW_M_WRITE;
        }
        CloseLink(&link);
    }
    if (pri) OPENSSL_clear_free(pri, sizeof *pri);
    OPENSSL_cleanse(h, sizeof h);
    return row;
}

int KeyMRead(cdip::Call&, int port, int area, int, const char*, const char*, int kind,
             unsigned char* out, int* len) {
    if (area < 1 || area > 3) return CDIP_ROW_M_PARAMETER;
    // Kind 2, the private key, cannot be read back.
    if (area != 3 && (kind < 0 || kind > 4 || kind == 2)) return CDIP_ROW_M_PARAMETER;
    if (!out || !len) return CDIP_ROW_M_PARAMETER;
    // The length is an output. A positive one on entry is the buffer's room; 0 (or less)
    // says the buffer holds the area's largest item, so only the item's room bounds it.
    const int cap = *len > 0 ? *len : INT_MAX;
    Link link;
    FindResult fr = FindKey(*kProfile.Drv, port, &link);
    if (fr != kFound) return FindRow(fr, CDIP_ROW_M_PORT, CDIP_ROW_M_CONNECT);
    int row = CDIP_ROW_SUCCESS;
    // Kind 1 is read as the stored modulus and handed back as DER, with ModulusToDer holding the
    // encoding to cap.
    if (area != 3 && kind == 1) {
        uint8_t modulus[kModulusLen];
        if (!kProfile.ReadPublic(&link, area, modulus) || !ModulusToDer(modulus, out, cap, len))
            row = CDIP_ROW_M_READ;
    } else {
        ItemFile f = ItemOf(area, kind);
        int n = 0;
        // ReadItem rejects an item longer than cap or than its file's room, and *len is then left
        // as it was.
        if (ReadItem(&link, f.Fid, f.Size, out, cap, &n) == kItemOk)
            *len = n;
        else
            row = CDIP_ROW_M_READ;
    }
    CloseLink(&link);
    return row;
}

}  // namespace usbkey
