// RSA family of vmcsp: key generation, the raw public and private operations on the card
// (stored keys, keys carried in the command, the host key) and their PKCS #1 forms.
#include <string.h>

#include <openssl/crypto.h>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/pkcs1.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

// Op picks the card command and which keys may travel in the call: Public takes a public record,
// Private takes a private record at index 0, and HostPrivate takes only the host key index.
enum class Op { Public, Private, HostPrivate };

// Only 1024-bit and 2048-bit moduli are accepted, so a full block is always 128 or 256 bytes.
bool ValidBits(uint32_t bits) { return bits == 1024 || bits == 2048; }

// Argument checks of the raw operations; 0 or 0xEE20. `key` is the record the call
// carries (public or private), or null.
int CheckRaw(Op op, int index, const void* key, uint32_t key_bits, const unsigned char* in,
             int len, const unsigned char* out, const int* out_len) {
    // The input must already be one full modulus block. The length is checked before the index, so
    // a bad length is reported even when the index is also bad.
    if (!in || !out || !out_len || (len != 128 && len != 256)) return VMCSP_ERR_PARAM;
    bool carried;
    switch (op) {
        case Op::Public:
            // Every index from 0 to the maximum is allowed for public operations, including the
            // host key index, whose public half travels with the call.
            if (index < 0 || index > VMCSP_MAX_RSA_INDEX) return VMCSP_ERR_PARAM;
            carried = index == 0 || index == VMCSP_HOST_KEY_INDEX;
            break;
        case Op::Private:
            // Private operations take either a carried record (index 0) or a stored index that
            // ValidRsaIndex accepts. The host index belongs to HostPrivate.
            if (index != 0 && !ValidRsaIndex(index)) return VMCSP_ERR_PARAM;
            carried = index == 0;
            break;
        default:
            if (index != VMCSP_HOST_KEY_INDEX) return VMCSP_ERR_PARAM;
            carried = true;
            break;
    }
    // A carried record must be present, must be 1024 or 2048 bits, and must match the input
    // length. A 2048-bit record needs len 256 (2048 / 8), so a 128-byte input with it gives
    // VMCSP_ERR_PARAM.
    if (carried && (!key || !ValidBits(key_bits) || static_cast<uint32_t>(len) != key_bits / 8))
        return VMCSP_ERR_PARAM;
    return 0;
}

// The raw operation on one card: `len` bytes in, `len` bytes out.
int RawOnCard(uint32_t card, Op op, int index, const void* key, const uint8_t* in, int len,
              uint8_t* out, int* out_len) {
    // Each Op maps to its own card command, and the carried-key layout below depends on the Op as
    // well.
    uint16_t code = op == Op::Public    ? VMCSP_CMD_RSA_PUBLIC
                    : op == Op::Private ? VMCSP_CMD_RSA_PRIVATE
                                        : VMCSP_CMD_RSA_PRIVATE_HOST;
    // The host key's public half is sent exactly like a carried public key. Its index is therefore
    // rewritten to 0 before the command is built, and the branch below relies on that rewrite
    // coming first.
    if (op == Op::Public && index == VMCSP_HOST_KEY_INDEX) index = 0;
    Command cmd(code);
    cmd.Word(index);
    // A carried public key goes field by field (bits, the whole modulus array, the whole exponent
    // array). A carried private record, at index 0 or the host index, goes as one block the size
    // of the record.
    if (op == Op::Public && index == 0) {
        auto* pub = static_cast<const VmcspRsaPublicKey*>(key);
        cmd.Word(pub->bits);
        cmd.Bytes(pub->modulus, sizeof pub->modulus);
        cmd.Bytes(pub->exponent, sizeof pub->exponent);
    } else if (op != Op::Public && (index == 0 || index == VMCSP_HOST_KEY_INDEX)) {
        cmd.Bytes(static_cast<const uint8_t*>(key), sizeof(VmcspRsaPrivateKey));
    }
    // The card counts data in 16-bit words, so a 256-byte block is announced as 128.
    cmd.Word(len / 2);
    cmd.Bytes(in, len);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    uint8_t result[256];
    size_t got = 0;
    // The reply must hold exactly len bytes. Anything else gives VMCSP_ERR_RESPONSE and leaves the
    // caller's out and out_len untouched.
    r.ByteString(result, static_cast<size_t>(len), &got);
    if (r.bad || got != static_cast<size_t>(len)) return VMCSP_ERR_RESPONSE;
    memcpy(out, result, got);
    *out_len = static_cast<int>(got);
    // result can hold the output of a private-key operation, so it is wiped before returning.
    OPENSSL_cleanse(result, sizeof result);
    return 0;
}

// Modulus length in bytes of the key an operation uses: from the carried record, or the
// stored key's status on this card.
int ModulusBytes(uint32_t card, Op op, int index, uint32_t key_bits, size_t* k) {
    // For a carried key the size comes from the record's bits. For a stored key it is asked from
    // the card that will run the operation.
    bool carried = op == Op::HostPrivate || index == 0 ||
                   (op == Op::Public && index == VMCSP_HOST_KEY_INDEX);
    if (carried) {
        *k = key_bits / 8;
        return 0;
    }
    Command cmd(VMCSP_CMD_KEY_STATUS);
    cmd.Word(VMCSP_KEY_RSA);
    cmd.Word(index);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    // The key status reply is two words: presence first, then the size in bits.
    int exists = r.Word();
    int bits = r.Word();
    if (r.bad) return VMCSP_ERR_RESPONSE;
    // An absent key, or one the card reports with any size other than 1024 or 2048, counts as a
    // parameter error rather than a bad reply.
    if (!exists || !ValidBits(bits)) return VMCSP_ERR_PARAM;
    *k = static_cast<size_t>(bits) / 8;
    return 0;
}

// Checks the session, then the arguments, and then runs the exchange on whichever idle card
// OnIdleCard hands over.
int Raw(VMCSP_HANDLE s, Op op, int index, const void* key, uint32_t key_bits,
        const unsigned char* in, int len, unsigned char* out, int* out_len) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    int rc = CheckRaw(op, index, key, key_bits, in, len, out, out_len);
    if (rc != 0) return rc;
    return OnIdleCard(s, [&](uint32_t card) {
        return RawOnCard(card, op, index, key, in, len, out, out_len);
    });
}

// A null record gives 0 bits. CheckRaw rejects that only when the index says the key is carried.
uint32_t BitsOf(const VmcspRsaPublicKey* k) { return k ? k->bits : 0; }
uint32_t BitsOf(const VmcspRsaPrivateKey* k) { return k ? k->bits : 0; }

// Checks shared by the PKCS #1 forms: the key-carrying rules of the raw operation with a
// modulus-sized stand-in length.
int CheckPkcs(Op op, int index, const void* key, uint32_t key_bits, const unsigned char* in,
              int len, const unsigned char* out, const int* out_len) {
    // Empty data (len 0 with a null pointer) is allowed so that a block of pure padding can be
    // made; negative lengths are refused.
    if ((len > 0 && !in) || len < 0) return VMCSP_ERR_PARAM;
    uint8_t dummy = 0;
    // CheckRaw insists on a full-block length, which the PKCS #1 input need not have. A length of
    // key_bits / 8 is passed instead, or 128 when the record gives no valid size, as for a stored
    // key. This reuses CheckRaw's index and key rules, and dummy satisfies its null check when in
    // is null.
    int stand_in = ValidBits(key_bits) ? static_cast<int>(key_bits / 8) : 128;
    return CheckRaw(op, index, key, key_bits, in ? in : &dummy, stand_in, out, out_len);
}

// Pads `in` with `block_type` to the key's modulus length and runs the raw operation.
int PkcsEncrypt(VMCSP_HANDLE s, Op op, int block_type, int index, const void* key,
                uint32_t key_bits, const unsigned char* in, int len, unsigned char* out,
                int* out_len) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    int rc = CheckPkcs(op, index, key, key_bits, in, len, out, out_len);
    if (rc != 0) return rc;
    // 245 is 256 minus the 11 bytes PKCS #1 padding needs at least. The modulus is only known per
    // card, so this early bound uses the larger size.
    if (len > 256 - 11) return VMCSP_ERR_PKCS_TOO_LONG;
    return OnIdleCard(s, [&](uint32_t card) {
        size_t k = 0;
        // k is measured on the same card that then runs the operation, so a stored key is sized
        // where it is used.
        int e = ModulusBytes(card, op, index, key_bits, &k);
        if (e != 0) return e;
        uint8_t block[256];
        // The message is padded to exactly k bytes, and that k-byte block is what the raw
        // operation receives.
        e = Pkcs1Pad(block_type, in, static_cast<size_t>(len), k, block);
        if (e == 0) e = RawOnCard(card, op, index, key, block, static_cast<int>(k), out, out_len);
        OPENSSL_cleanse(block, sizeof block);
        return e;
    });
}

// Runs the raw operation on a modulus-length block and checks its padding.
int PkcsDecrypt(VMCSP_HANDLE s, Op op, unsigned accept, int index, const void* key,
                uint32_t key_bits, const unsigned char* in, int len, unsigned char* out,
                int* out_len) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    int rc = CheckPkcs(op, index, key, key_bits, in, len, out, out_len);
    if (rc != 0) return rc;
    // CheckPkcs only validated its derived length, so the real ciphertext length is checked here.
    if (len != 128 && len != 256) return VMCSP_ERR_PARAM;
    return OnIdleCard(s, [&](uint32_t card) {
        size_t k = 0;
        int e = ModulusBytes(card, op, index, key_bits, &k);
        if (e != 0) return e;
        // The ciphertext must match this key's modulus. For example, 128 bytes against a 2048-bit
        // key (k = 256) gives VMCSP_ERR_PKCS_LENGTH.
        if (static_cast<size_t>(len) != k) return VMCSP_ERR_PKCS_LENGTH;
        uint8_t block[256];
        int block_len = 0;
        e = RawOnCard(card, op, index, key, in, len, block, &block_len);
        if (e == 0) {
            size_t data_len = 0;
            // accept is the set of block types Pkcs1Unpad may take. out_len is written only when
            // the padding passes.
            e = Pkcs1Unpad(accept, block, static_cast<size_t>(block_len), k, out, &data_len);
            if (e == 0) *out_len = static_cast<int>(data_len);
        }
        // block held the padded plaintext, so it is wiped whether or not unpadding succeeded.
        OPENSSL_cleanse(block, sizeof block);
        return e;
    });
}

// Key generation: index 0 or 6 on one card with both records returned; a stored index on
// the first card under the pool lock, then copied enciphered to the others.
int Generate(VMCSP_HANDLE s, int index, int bits, const unsigned char* exponent, int exponent_len,
             VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    // The exponent is 1 to 4 bytes. A public record is always required, because both paths return
    // the new public key.
    if (!ValidBits(static_cast<uint32_t>(bits)) || !exponent || exponent_len < 1 ||
        exponent_len > 4 || !pub)
        return VMCSP_ERR_PARAM;
    // Index 0 and the host index create a pair that is returned to the caller, so a private record
    // is required. Any other index must be a valid stored index; that key stays on the cards, and
    // only its public half comes back.
    bool host = index == 0 || index == VMCSP_HOST_KEY_INDEX;
    if (host && !priv) return VMCSP_ERR_PARAM;
    if (!host && !ValidRsaIndex(index)) return VMCSP_ERR_PARAM;

    // The command is built once and sent by whichever path below runs it.
    Command cmd(host ? VMCSP_CMD_GEN_RSA_HOST : VMCSP_CMD_GEN_RSA_STORED);
    cmd.Word(index);
    cmd.Word(bits);
    cmd.Word(exponent_len);
    cmd.Bytes(exponent, exponent_len);
    VmcspRsaPublicKey new_pub;
    VmcspRsaPrivateKey new_priv;
    auto run = [&](uint32_t card) {
        Reply r;
        int e = Exchange(card, cmd, r);
        if (e != 0) return e;
        // ExactString needs the reply field to be exactly the record's size; otherwise r.bad is
        // set.
        r.ExactString(reinterpret_cast<uint8_t*>(&new_pub), sizeof new_pub);
        if (host) r.ExactString(reinterpret_cast<uint8_t*>(&new_priv), sizeof new_priv);
        return r.bad ? VMCSP_ERR_RESPONSE : 0;
    };
    int rc;
    if (host) {
        // A returned pair changes no card state, so any idle card can make it.
        rc = OnIdleCard(s, run);
    } else {
        // A stored key must end up the same on every card. It is made on Card[0] while the pool
        // lock is held, and its enciphered form is then copied to the other cards before the lock
        // is released.
        rc = UnderPoolLock(s, [&] {
            int e = run(s->Card[0]);
            if (e != 0) return e;
            return CopyFromFirstCard(s, VMCSP_SYNC_RSA, index, nullptr);
        });
    }
    // The caller's records are written only after everything succeeded, including the copy to the
    // other cards.
    if (rc == 0) {
        memcpy(pub, &new_pub, sizeof new_pub);
        if (host) memcpy(priv, &new_priv, sizeof new_priv);
    }
    // new_priv is wiped on every path, including when the card never filled it.
    OPENSSL_cleanse(&new_priv, sizeof new_priv);
    return rc;
}

}  // namespace

extern "C" {

VMCSP_EXPORT int VMCSP_GenerateRSAKeyPair(VMCSP_HANDLE s, int index, int bits,
                                          const unsigned char* exponent, int exponent_len,
                                          VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv) {
    return Guard([&] {
        // This entry refuses the host index. The session is still checked first, so an invalid
        // handle reports VMCSP_ERR_NO_SESSION just as Generate would.
        if (index == VMCSP_HOST_KEY_INDEX)
            return ValidSession(s) ? VMCSP_ERR_PARAM : VMCSP_ERR_NO_SESSION;
        return Generate(s, index, bits, exponent, exponent_len, pub, priv);
    });
}

VMCSP_EXPORT int VMCSP_GenerateCRSAKeyPair(VMCSP_HANDLE s, int index, int bits,
                                           const unsigned char* exponent, int exponent_len,
                                           VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv) {
    return Guard([&] {
        // This is the counterpart of the entry above: only the host index gets through to
        // Generate.
        if (index != VMCSP_HOST_KEY_INDEX)
            return ValidSession(s) ? VMCSP_ERR_PARAM : VMCSP_ERR_NO_SESSION;
        return Generate(s, index, bits, exponent, exponent_len, pub, priv);
    });
}

VMCSP_EXPORT int VMCSP_RSAPublicRaw(VMCSP_HANDLE s, int index, const VmcspRsaPublicKey* key,
                                    const unsigned char* in, int len, unsigned char* out,
                                    int* out_len) {
    // The raw entries pass the record's own bit count, and CheckRaw compares it with len whenever
    // the key is carried.
    return Guard(
        [&] { return Raw(s, Op::Public, index, key, BitsOf(key), in, len, out, out_len); });
}

VMCSP_EXPORT int VMCSP_RSAPrivateRaw(VMCSP_HANDLE s, int index, const VmcspRsaPrivateKey* key,
                                     const unsigned char* in, int len, unsigned char* out,
                                     int* out_len) {
    return Guard(
        [&] { return Raw(s, Op::Private, index, key, BitsOf(key), in, len, out, out_len); });
}

VMCSP_EXPORT int VMCSP_CRSAPrivateRaw(VMCSP_HANDLE s, int index, const VmcspRsaPrivateKey* key,
                                      const unsigned char* in, int len, unsigned char* out,
                                      int* out_len) {
    return Guard(
        [&] { return Raw(s, Op::HostPrivate, index, key, BitsOf(key), in, len, out, out_len); });
}

// The raw operations under their other names share the entries above.
VMCSP_EXPORT int VMCSP_RSAPublicKeyEncrypt(VMCSP_HANDLE, int, const VmcspRsaPublicKey*,
                                           const unsigned char*, int, unsigned char*, int*)
    __attribute__((alias("VMCSP_RSAPublicRaw")));
VMCSP_EXPORT int VMCSP_RSAPublicKeyDecrypt(VMCSP_HANDLE, int, const VmcspRsaPublicKey*,
                                           const unsigned char*, int, unsigned char*, int*)
    __attribute__((alias("VMCSP_RSAPublicRaw")));
VMCSP_EXPORT int VMCSP_RSAPrivateKeyEncrypt(VMCSP_HANDLE, int, const VmcspRsaPrivateKey*,
                                            const unsigned char*, int, unsigned char*, int*)
    __attribute__((alias("VMCSP_RSAPrivateRaw")));
VMCSP_EXPORT int VMCSP_RSAPrivateKeyDecrypt(VMCSP_HANDLE, int, const VmcspRsaPrivateKey*,
                                            const unsigned char*, int, unsigned char*, int*)
    __attribute__((alias("VMCSP_RSAPrivateRaw")));
VMCSP_EXPORT int VMCSP_CRSAPrivateKeyEncrypt(VMCSP_HANDLE, int, const VmcspRsaPrivateKey*,
                                             const unsigned char*, int, unsigned char*, int*)
    __attribute__((alias("VMCSP_CRSAPrivateRaw")));
VMCSP_EXPORT int VMCSP_CRSAPrivateKeyDecrypt(VMCSP_HANDLE, int, const VmcspRsaPrivateKey*,
                                             const unsigned char*, int, unsigned char*, int*)
    __attribute__((alias("VMCSP_CRSAPrivateRaw")));

VMCSP_EXPORT int VMCSP_RSAPublicKeyPkcs1Encrypt(VMCSP_HANDLE s, int index,
                                                const VmcspRsaPublicKey* key,
                                                const unsigned char* in, int len,
                                                unsigned char* out, int* out_len) {
    return Guard([&] {
        // PKCS #1 encryption with a public key pads with block type 2.
        return PkcsEncrypt(s, Op::Public, 2, index, key, BitsOf(key), in, len, out, out_len);
    });
}

VMCSP_EXPORT int VMCSP_RSAPublicKeyPkcs1Decrypt(VMCSP_HANDLE s, int index,
                                                const VmcspRsaPublicKey* key,
                                                const unsigned char* in, int len,
                                                unsigned char* out, int* out_len) {
    return Guard([&] {
        // Deciphering with a public key accepts block types 0 and 1, the forms that encryption
        // with a private key produces.
        return PkcsDecrypt(s, Op::Public, kAcceptType0 | kAcceptType1, index, key, BitsOf(key), in,
                           len, out, out_len);
    });
}

VMCSP_EXPORT int VMCSP_RSAPrivateKeyPkcs1Encrypt(VMCSP_HANDLE s, int index,
                                                 const VmcspRsaPrivateKey* key,
                                                 const unsigned char* in, int len,
                                                 unsigned char* out, int* out_len) {
    return Guard([&] {
        // Encryption with a private key pads with block type 1. The matching decryption below
        // accepts only type 2.
        return PkcsEncrypt(s, Op::Private, 1, index, key, BitsOf(key), in, len, out, out_len);
    });
}

VMCSP_EXPORT int VMCSP_RSAPrivateKeyPkcs1Decrypt(VMCSP_HANDLE s, int index,
                                                 const VmcspRsaPrivateKey* key,
                                                 const unsigned char* in, int len,
                                                 unsigned char* out, int* out_len) {
    return Guard([&] {
        return PkcsDecrypt(s, Op::Private, kAcceptType2, index, key, BitsOf(key), in, len, out,
                           out_len);
    });
}

VMCSP_EXPORT int VMCSP_CRSAPrivateKeyPkcs1Encrypt(VMCSP_HANDLE s, int index,
                                                  const VmcspRsaPrivateKey* key,
                                                  const unsigned char* in, int len,
                                                  unsigned char* out, int* out_len) {
    return Guard([&] {
        // The host key forms use the same block types as the private-key forms.
        return PkcsEncrypt(s, Op::HostPrivate, 1, index, key, BitsOf(key), in, len, out, out_len);
    });
}

VMCSP_EXPORT int VMCSP_CRSAPrivateKeyPkcs1Decrypt(VMCSP_HANDLE s, int index,
                                                  const VmcspRsaPrivateKey* key,
                                                  const unsigned char* in, int len,
                                                  unsigned char* out, int* out_len) {
    return Guard([&] {
        return PkcsDecrypt(s, Op::HostPrivate, kAcceptType2, index, key, BitsOf(key), in, len, out,
                           out_len);
    });
}

}  // extern "C"
