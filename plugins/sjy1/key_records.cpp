// Card key records <-> DER keys for the SJY1 plug-in: numbers are copied field by field,
// right-aligned, between the card's 1024-bit records and the 2048-bit records of the
// plug-in library, whose DER routines do the encoding.
#include "plugins/sjy1/key_records.h"

#include <string.h>

#include <openssl/crypto.h>

#include "plugins/common/cdip_types.h"
#include "plugins/common/der.h"
#include "plugins/common/rsa_keys.h"

namespace sjy1 {
namespace {

// Right-aligns a narrow field into a wide one (zero-filled on the left).
void Widen(const uint8_t* narrow, size_t n, uint8_t* wide, size_t w) {
    memset(wide, 0, w - n);
    memcpy(wide + (w - n), narrow, n);
}

// Copies the low n bytes of a wide field; 0 when the number does not fit.
bool Narrow(const uint8_t* wide, size_t w, uint8_t* narrow, size_t n) {
    for (size_t i = 0; i < w - n; ++i)
        if (wide[i] != 0) return false;
    memcpy(narrow, wide + (w - n), n);
    return true;
}

// Copies a DER item out to the caller and frees it.
int Deliver(cdip::DerItem* item, unsigned char* out, int* out_len) {
    memcpy(out, item->data, item->len);
    *out_len = static_cast<int>(item->len);
    cdip::DerFreeItem(item);
    return 1;
}

constexpr size_t kMod = KRCSP_MAX_RSA_MODULUS_LEN, kPrime = KRCSP_MAX_RSA_PRIME_LEN;
constexpr size_t kWideMod = RSA_MAX_MODULUS_LEN, kWidePrime = RSA_MAX_PRIME_LEN;

}  // namespace

int CardPublicToDer(const KRCSP_RSA_PUBLIC_KEY* key, unsigned char* out, int* out_len) {
    RsaPublicKeyRecord wide;
    wide.bits = key->bits;
    Widen(key->modulus, kMod, wide.modulus, kWideMod);
    Widen(key->exponent, kMod, wide.exponent, kWideMod);
    cdip::DerItem item = {0, nullptr};
    if (cdip::PublicRecordToDer(&wide, &item) != 0) return 0;
    return Deliver(&item, out, out_len);
}

int CardPrivateToDer(const KRCSP_RSA_PRIVATE_KEY* key, unsigned char* out, int* out_len) {
    RsaPrivateKeyRecord wide;
    wide.bits = key->bits;
    Widen(key->modulus, kMod, wide.modulus, kWideMod);
    Widen(key->publicExponent, kMod, wide.publicExponent, kWideMod);
    Widen(key->exponent, kMod, wide.exponent, kWideMod);
    for (int i = 0; i < 2; ++i) {
        Widen(key->prime[i], kPrime, wide.prime[i], kWidePrime);
        Widen(key->primeExponent[i], kPrime, wide.primeExponent[i], kWidePrime);
    }
    Widen(key->coefficient, kPrime, wide.coefficient, kWidePrime);
    cdip::DerItem item = {0, nullptr};
    int rc = cdip::PrivateRecordToDer(&wide, &item);
    OPENSSL_cleanse(&wide, sizeof wide);
    if (rc != 0) return 0;
    return Deliver(&item, out, out_len);
}

int DerToCardPublic(const unsigned char* der, int len, KRCSP_RSA_PUBLIC_KEY* key) {
    memset(key, 0, sizeof *key);
    if (!der || len <= 0) return 0;
    RsaPublicKeyRecord wide;
    if (cdip::DerToPublicRecord(der, static_cast<uint32_t>(len), &wide) != 0) return 0;
    key->bits = wide.bits;
    if (!Narrow(wide.modulus, kWideMod, key->modulus, kMod) ||
        !Narrow(wide.exponent, kWideMod, key->exponent, kMod)) {
        memset(key, 0, sizeof *key);
        return 0;
    }
    return 1;
}

int DerToCardPrivate(const unsigned char* der, int len, KRCSP_RSA_PRIVATE_KEY* key) {
    memset(key, 0, sizeof *key);
    if (!der || len <= 0) return 0;
    RsaPrivateKeyRecord wide;
    memset(&wide, 0, sizeof wide);
    bool ok = cdip::DerToPrivateRecord(der, static_cast<uint32_t>(len), &wide) == 0;
    key->bits = wide.bits;
    ok = ok && Narrow(wide.modulus, kWideMod, key->modulus, kMod) &&
         Narrow(wide.publicExponent, kWideMod, key->publicExponent, kMod) &&
         Narrow(wide.exponent, kWideMod, key->exponent, kMod);
    for (int i = 0; ok && i < 2; ++i)
        ok = Narrow(wide.prime[i], kWidePrime, key->prime[i], kPrime) &&
             Narrow(wide.primeExponent[i], kWidePrime, key->primeExponent[i], kPrime);
    ok = ok && Narrow(wide.coefficient, kWidePrime, key->coefficient, kPrime);
    OPENSSL_cleanse(&wide, sizeof wide);
    if (!ok) {
        OPENSSL_cleanse(key, sizeof *key);
        return 0;
    }
    return 1;
}

}  // namespace sjy1
