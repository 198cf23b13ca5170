// RSAREF key records to and from their DER forms.
#include "plugins/common/rsa_keys.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

namespace cdip {

namespace {
// Encodes one number field (leading zeros stripped) and links it at *tail.
int AppendInteger(DerList*** tail, const uint8_t* field, uint32_t size) {
    // Leading zeros are skipped, but at least one byte is kept: a 256-byte field holding a
    // 128-byte modulus skips 128, and an all-zero field encodes as 02 01 00.
    uint32_t skip = 0;
    while (skip + 1 < size && field[skip] == 0) ++skip;
    DerList* node = static_cast<DerList*>(calloc(1, sizeof(DerList)));
    if (!node) return 1;
    // If encoding fails, only the node itself is freed, since a failing DER routine leaves no
    // result in node->item.
    if (DerEncodeInteger(field + skip, size - skip, &node->item) != 0) {
        free(node);
        return 1;
    }
    **tail = node;
    *tail = &node->next;
    return 0;
}

// Encodes the fields as one SEQUENCE of INTEGERs.
int EncodeFields(const uint8_t* const* fields, const uint32_t* sizes, int count, DerItem* out) {
    DerList* head = nullptr;
    // tail always points at the link to fill next, so nodes are appended in field order without
    // walking the list.
    DerList** tail = &head;
    for (int i = 0; i < count; ++i) {
        if (AppendInteger(&tail, fields[i], sizes[i]) != 0) {
            DerFreeList(&head);
            return 1;
        }
    }
    // The list is freed on both outcomes, and r passes on DerEncodeSequence's 0 or 1.
    int r = DerEncodeSequence(head, out);
    DerFreeList(&head);
    return r;
}

// Decodes the INTEGER element of a node right-aligned into a field of `size` bytes.
// *got receives the number's byte length. Fails when it does not fit.
int DecodeInto(const DerList* node, uint8_t* field, uint32_t size, uint32_t* got) {
    if (!node) return 1;
    DerItem num = {0, nullptr};
    // DerDecodeInteger drops one leading 00, so 02 02 00 C5 yields the byte C5; in a 256-byte
    // field this becomes 255 zeros then C5, with *got set to 1.
    if (DerDecodeInteger(node->item.data, node->item.len, &num) != 0) return 1;
    // A number longer than the field fails rather than being truncated.
    if (num.len > size) {
        DerFreeItem(&num);
        return 1;
    }
    memset(field, 0, size - num.len);
    memcpy(field + size - num.len, num.data, num.len);
    if (got) *got = num.len;
    DerFreeItem(&num);
    return 0;
}
}  // namespace

int PublicRecordToDer(const RsaPublicKeyRecord* key, DerItem* out) {
    if (!key || !out) return 1;
    const uint8_t* fields[] = {key->modulus, key->exponent};
    const uint32_t sizes[] = {RSA_MAX_MODULUS_LEN, RSA_MAX_MODULUS_LEN};
    return EncodeFields(fields, sizes, 2, out);
}

int DerToPublicRecord(const uint8_t* der, uint32_t len, RsaPublicKeyRecord* key) {
    if (!der || !key) return 1;
    DerList* list = nullptr;
    if (DerDecodeSequence(der, len, &list) != 0) return 1;
    // Decoding goes into a local record, so *key is written only once both numbers fit.
    RsaPublicKeyRecord tmp;
    memset(&tmp, 0, sizeof tmp);
    uint32_t mod_len = 0;
    int r = 1;
    if (list && DecodeInto(list, tmp.modulus, RSA_MAX_MODULUS_LEN, &mod_len) == 0 &&
        DecodeInto(list->next, tmp.exponent, RSA_MAX_MODULUS_LEN, nullptr) == 0) {
        // bits comes from the decoded modulus length, not its top bit: 64 bytes gives 512, 96
        // gives 1024 and 200 gives 2048.
        tmp.bits = mod_len <= 64 ? 512 : mod_len <= 128 ? 1024 : 2048;
        *key = tmp;
        r = 0;
    }
    DerFreeList(&list);
    return r;
}

int PrivateRecordToDer(const RsaPrivateKeyRecord* key, DerItem* out) {
    if (!key || !out) return 1;
    // The version comes from a one-byte zero field, which AppendInteger keeps and encodes as 02 01
    // 00.
    static const uint8_t kVersion[1] = {0};
    const uint8_t* fields[] = {
        kVersion,      key->modulus,          key->publicExponent,   key->exponent,   key->prime[0],
        key->prime[1], key->primeExponent[0], key->primeExponent[1], key->coefficient};
    const uint32_t sizes[] = {1,
                              RSA_MAX_MODULUS_LEN,
                              RSA_MAX_MODULUS_LEN,
                              RSA_MAX_MODULUS_LEN,
                              RSA_MAX_PRIME_LEN,
                              RSA_MAX_PRIME_LEN,
                              RSA_MAX_PRIME_LEN,
                              RSA_MAX_PRIME_LEN,
                              RSA_MAX_PRIME_LEN};
    return EncodeFields(fields, sizes, 9, out);
}

int DerToPrivateRecord(const uint8_t* der, uint32_t len, RsaPrivateKeyRecord* key) {
    if (!der || !key) return 1;
    DerList* list = nullptr;
    if (DerDecodeSequence(der, len, &list) != 0) return 1;
    // The record is built on the heap and wiped before it is freed on each path after allocation.
    RsaPrivateKeyRecord* tmp =
        static_cast<RsaPrivateKeyRecord*>(calloc(1, sizeof(RsaPrivateKeyRecord)));
    if (!tmp) {
        DerFreeList(&list);
        return 1;
    }
    uint8_t* fields[] = {tmp->publicExponent, tmp->exponent,         tmp->prime[0],
                         tmp->prime[1],       tmp->primeExponent[0], tmp->primeExponent[1],
                         tmp->coefficient};
    const uint32_t sizes[] = {RSA_MAX_MODULUS_LEN, RSA_MAX_MODULUS_LEN, RSA_MAX_PRIME_LEN,
                              RSA_MAX_PRIME_LEN,   RSA_MAX_PRIME_LEN,   RSA_MAX_PRIME_LEN,
                              RSA_MAX_PRIME_LEN};
    int r = 1;
    const DerList* node = list ? list->next : nullptr;  // the version is not checked
    uint32_t mod_len = 0;
    // Only these four exact modulus lengths pass, and bits is mod_len times 8; for example, 96
    // bytes gives 768.
    if (DecodeInto(node, tmp->modulus, RSA_MAX_MODULUS_LEN, &mod_len) == 0 &&
        (mod_len == 256 || mod_len == 128 || mod_len == 64 || mod_len == 96)) {
        tmp->bits = mod_len * 8;
        r = 0;
        node = node->next;
        // A list shorter than eight numbers reaches a null node, which DecodeInto turns into a
        // failure; elements after the coefficient are not read.
        for (int i = 0; i < 7 && r == 0; ++i, node = node ? node->next : nullptr)
            r = DecodeInto(node, fields[i], sizes[i], nullptr);
    }
    // *key is copied only after every number decoded, so a failure leaves it unchanged.
    if (r == 0) *key = *tmp;
    OPENSSL_cleanse(tmp, sizeof *tmp);
    free(tmp);
    DerFreeList(&list);
    return r;
}

}  // namespace cdip
