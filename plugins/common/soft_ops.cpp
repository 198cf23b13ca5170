// Software paths shared by the backends: key generation, raw RSA with DER keys, records.
#include "plugins/common/soft_ops.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <openssl/crypto.h>

#include "plugins/common/der.h"
#include "plugins/common/rsa.h"
#include "plugins/common/rsa_keys.h"

namespace cdip {

namespace {
// Copies a DER item to a caller's buffer and length.
void Hand(const DerItem& item, unsigned char* out, int* out_len) {
    // The caller's buffer must hold item.len bytes; this copy does not check its size, so callers
    // pass buffers of at least CDIP_PUBKEY_DER_MAX or CDIP_PRIKEY_DER_MAX bytes.
    memcpy(out, item.data, item.len);
    *out_len = static_cast<int>(item.len);
}

// Copies at most size bytes of the text and adds no terminating zero when the text fills the
// field; a null text leaves the field as it was, and any bytes after a shorter text keep their old
// contents.
void CopyText(char* field, size_t size, const char* text) {
    if (!text) return;
    size_t n = strnlen(text, size);
    memcpy(field, text, n);
}
}  // namespace

int SoftGenRsaKeyPair(int bits, int exponent, unsigned char* pub, int* pub_len, unsigned char* pri,
                      int* pri_len) {
    if (bits != CDIP_GEN_BITS_1024 && bits != CDIP_GEN_BITS_2048) return CDIP_ROW_C_MODULUS;
    if (exponent != CDIP_GEN_EXP_F4 && exponent != CDIP_GEN_EXP_3) return CDIP_ROW_C_EXPONENT;
    if (!pub || !pub_len || !pri || !pri_len) return CDIP_ROW_C_PARAMETER;

    // Both records are zero-filled heap blocks; the private one is cleansed before it is freed on
    // every path, including when only one allocation succeeded.
    RsaPublicKeyRecord* pk = static_cast<RsaPublicKeyRecord*>(calloc(1, sizeof *pk));
    RsaPrivateKeyRecord* sk = static_cast<RsaPrivateKeyRecord*>(calloc(1, sizeof *sk));
    // The starting row covers a failed allocation and a failed generator alike, so both return
    // CDIP_ROW_C_GEN_KEYPAIR.
    int row = CDIP_ROW_C_GEN_KEYPAIR;
    if (pk && sk && RsaGenerateKeyPair(pk, sk, static_cast<uint32_t>(bits), 1) == 0) {
        DerItem pub_der = {0, nullptr}, pri_der = {0, nullptr};
        if (PublicRecordToDer(pk, &pub_der) == 0 && PrivateRecordToDer(sk, &pri_der) == 0) {
            Hand(pub_der, pub, pub_len);
            Hand(pri_der, pri, pri_len);
            row = CDIP_ROW_SUCCESS;
        } else {
            row = CDIP_ROW_C_FILE;
        }
        // Both items are freed whether or not encoding succeeded; an item never filled still holds
        // the {0, nullptr} it started with.
        DerFreeItem(&pub_der);
        DerFreeItem(&pri_der);
    }
    if (sk) OPENSSL_cleanse(sk, sizeof *sk);
    free(pk);
    free(sk);
    return row;
}

int SoftRsaPublicRaw(const unsigned char* der, int der_len, const unsigned char* in, int in_len,
                     unsigned char* out, int* out_len) {
    // Length and pointers are checked before the DER is decoded, so a bad block size reports
    // CDIP_ROW_C_PARAMETER even when the key is also unreadable.
    if ((in_len != 128 && in_len != 256) || !in || !out || !out_len) return CDIP_ROW_C_PARAMETER;
    RsaPublicKeyRecord key;
    if (!der || der_len <= 0 || DerToPublicRecord(der, static_cast<uint32_t>(der_len), &key) != 0)
        return CDIP_ROW_C_PUBKEY;
    // The modulus length in bytes is bits rounded up to whole bytes: a 1024-bit key gives (1024 +
    // 7) / 8 = 128, so a 256-byte block against it is refused here.
    if (static_cast<uint32_t>(in_len) != (key.bits + 7) / 8) return CDIP_ROW_C_PARAMETER;
    uint32_t n = 0;
    if (RsaPublicRaw(out, &n, in, static_cast<uint32_t>(in_len), &key) != 0)
        return CDIP_ROW_C_PUBKEY_OP;
    *out_len = static_cast<int>(n);
    return CDIP_ROW_SUCCESS;
}

int SoftRsaPrivateRaw(const unsigned char* der, int der_len, const unsigned char* in, int in_len,
                      unsigned char* out, int* out_len) {
    if ((in_len != 128 && in_len != 256) || !in || !out || !out_len) return CDIP_ROW_C_PARAMETER;
    // The private record is zero-filled on the heap so that a single exit path can cleanse and
    // free it.
    RsaPrivateKeyRecord* key = static_cast<RsaPrivateKeyRecord*>(calloc(1, sizeof *key));
    if (!key) return CDIP_ROW_C_PRIKEY_OP;
    int row = CDIP_ROW_SUCCESS;
    uint32_t n = 0;
    // The chain stops at the first failure, and only the last branch writes *out_len, so on any
    // error the caller's length is left unchanged.
    if (!der || der_len <= 0 || DerToPrivateRecord(der, static_cast<uint32_t>(der_len), key) != 0)
        row = CDIP_ROW_C_PRIKEY;
    else if (static_cast<uint32_t>(in_len) != (key->bits + 7) / 8)
        row = CDIP_ROW_C_PARAMETER;
    else if (RsaPrivateRaw(out, &n, in, static_cast<uint32_t>(in_len), key) != 0)
        row = CDIP_ROW_C_PRIKEY_OP;
    else
        *out_len = static_cast<int>(n);
    OPENSSL_cleanse(key, sizeof *key);
    free(key);
    return row;
}

int FillDeviceInfo(CdipDeviceInfo* info, const char* kind, const char* model,
                   const uint8_t version[4]) {
    if (!info) return CDIP_ROW_C_PARAMETER;
    CopyText(info->Manufacturer, sizeof info->Manufacturer, "Volmar");
    CopyText(info->DeviceKind, sizeof info->DeviceKind, kind);
    CopyText(info->Model, sizeof info->Model, model);
    if (version) memcpy(info->Version, version, 4);
    return CDIP_ROW_SUCCESS;
}

int FillAbility(CdipAbility* ability, uint32_t sym_mask, uint32_t rsa) {
    if (!ability) return CDIP_ROW_C_PARAMETER;
    ability->SymAlgMask = sym_mask;
    ability->RsaAbility = rsa;
    ability->Always1 = 1;
    return CDIP_ROW_SUCCESS;
}

// Loops because getrandom may return fewer bytes than asked. An interrupted call (EINTR) is
// retried; any other error returns -1 with out possibly part-filled. A len of 0 returns 0 without
// any call.
int SystemRandom(unsigned char* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace cdip
