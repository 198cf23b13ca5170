// Symmetric cipher family of vmcsp: ECB on the card (DES, triple DES, the card's 128-bit
// cipher, AES) in commands of at most 1000 data words, and CBC made in the library over
// the card's ECB with a caller-held context.
#include <string.h>

#include <openssl/crypto.h>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

constexpr int kChunkBytes = VMCSP_MAX_DATA_WORDS * 2;  // 2000: a multiple of 8 and of 16

// Block size in bytes. 0 marks an algorithm this code does not support, and Cipher treats it as a
// parameter error.
int BlockSize(int algorithm) {
    switch (algorithm) {
        case VMCSP_ALG_DES:
        case VMCSP_ALG_3DES:
            return 8;
        case VMCSP_ALG_CARD128:
        case VMCSP_ALG_AES:
            return 16;
        default:
            return 0;
    }
}

// Checks a key carried in the command and copies it to `key_out` in the form the card
// takes (a 16-byte triple DES key becomes K1 K2 K1). Returns the card key length, or 0.
int CardKey(int algorithm, const unsigned char* key, int key_len, uint8_t key_out[32]) {
    // A return of 0 (a null key or a length the algorithm does not take) is turned into
    // VMCSP_ERR_PARAM by every caller.
    if (!key) return 0;
    switch (algorithm) {
        case VMCSP_ALG_DES:
            if (key_len != 8) return 0;
            break;
        case VMCSP_ALG_CARD128:
            if (key_len != 16) return 0;
            break;
        case VMCSP_ALG_3DES:
            // A 16-byte key becomes 24 bytes by repeating its first 8: bytes 0 to 15 and then 0 to
            // 7 again.
            if (key_len == 16) {
                memcpy(key_out, key, 16);
                memcpy(key_out + 16, key, 8);
                return 24;
            }
            if (key_len != 24) return 0;
            break;
        case VMCSP_ALG_AES:
            if (key_len != 16 && key_len != 24 && key_len != 32) return 0;
            break;
        default:
            return 0;
    }
    // Every other accepted key is copied unchanged, so the returned length equals key_len.
    memcpy(key_out, key, key_len);
    return key_len;
}

// ECB over `len` bytes on one card (len a multiple of the block size), in chunks of at
// most 2000 bytes. `key` is the card key (key_index 0) or ignored.
int EcbOnCard(uint32_t card, bool encrypt, int algorithm, int key_index, const uint8_t* key,
              int key_len, const uint8_t* in, int len, uint8_t* out) {
    // Each command carries at most 2000 bytes: 4096 bytes go as 2000, 2000 and 96. Because 2000 is
    // a multiple of both block sizes, every piece is whole blocks.
    for (int done = 0; done < len;) {
        int piece = len - done < kChunkBytes ? len - done : kChunkBytes;
        Command cmd(encrypt ? VMCSP_CMD_SYM_ENCRYPT : VMCSP_CMD_SYM_DECRYPT);
        cmd.Word(algorithm);
        cmd.Word(key_index);
        // A stored key is announced with length 0 and no key bytes follow.
        cmd.Word(key_index == 0 ? key_len : 0);
        if (key_index == 0) cmd.Bytes(key, key_len);
        // The data length is given in 16-bit words, for example 1000 for a full piece.
        cmd.Word(piece / 2);
        cmd.Bytes(in + done, piece);
        Reply r;
        int rc = Exchange(card, cmd, r);
        if (rc != 0) return rc;
        uint8_t buf[kChunkBytes];
        size_t got = 0;
        r.ByteString(buf, sizeof buf, &got);
        // Each piece must come back exactly as long as it went out. Earlier pieces already copied
        // stay in out.
        if (r.bad || got != static_cast<size_t>(piece)) return VMCSP_ERR_RESPONSE;
        memcpy(out + done, buf, piece);
        OPENSSL_cleanse(buf, got);
        done += piece;
    }
    return 0;
}

int Cipher(VMCSP_HANDLE s, bool encrypt, int algorithm, int key_index, const unsigned char* key,
           int key_len, const unsigned char* in, int len, unsigned char* out, int* out_len) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    int block = BlockSize(algorithm);
    // len must be positive and made of whole blocks. For example, 24 bytes is three DES blocks but
    // is refused for AES.
    if (!block || !in || !out || !out_len || len <= 0 || len % block != 0 || key_index < 0 ||
        key_index > VMCSP_MAX_SYM_INDEX)
        return VMCSP_ERR_PARAM;
    uint8_t card_key[32] = {0};
    int card_key_len = 0;
    // Only key_index 0 carries a key; for a stored index, key and key_len are not read.
    if (key_index == 0) {
        card_key_len = CardKey(algorithm, key, key_len, card_key);
        if (!card_key_len) return VMCSP_ERR_PARAM;
    }
    int rc = OnIdleCard(s, [&](uint32_t card) {
        return EcbOnCard(card, encrypt, algorithm, key_index, card_key, card_key_len, in, len, out);
    });
    OPENSSL_cleanse(card_key, sizeof card_key);
    // out_len is set only on success. After a failure in a later piece, out may already hold the
    // earlier pieces.
    if (rc == 0) *out_len = len;
    return rc;
}

// CBC contexts: key field, IV, [key length,] direction.
struct CbcFamily {
    int algorithm;
    int key_field;  // bytes reserved for the key
    int block;      // IV and block size
    // AES contexts also store the key length, which may be 16, 24 or 32. The DES forms always use
    // their whole key field.
    bool keeps_key_len;
    // ctx_len is the number of bytes zeroed by SaveCtx and wiped by CbcFinalize.
    int ctx_len;
};
// The context layout is key field, IV, optional key length, then direction. That gives 8 + 8 + 4 =
// 20 bytes here, 24 + 8 + 4 = 36 for triple DES, and 32 + 16 + 4 + 4 = 56 for AES.
constexpr CbcFamily kDesCbc{VMCSP_ALG_DES, 8, 8, false, VMCSP_DESCBC_CTX_LEN};
constexpr CbcFamily k3DesCbc{VMCSP_ALG_3DES, 24, 8, false, VMCSP_3DESCBC_CTX_LEN};
constexpr CbcFamily kAesCbc{VMCSP_ALG_AES, 32, 16, true, VMCSP_AESCBC_CTX_LEN};

// CbcState is the unpacked context. Between calls, iv holds the last cipher block, so the chain
// continues across Update calls.
struct CbcState {
    uint8_t key[32];
    int key_len;
    uint8_t iv[16];
    uint32_t direction;
};

// The integers are stored in native byte order, so a context reads back correctly only on the same
// kind of machine.
void StoreU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void SaveCtx(const CbcFamily& f, const CbcState& st, uint8_t* ctx) {
    // Zeroing first clears the tail beyond the fields written below, up to ctx_len.
    memset(ctx, 0, f.ctx_len);
    memcpy(ctx, st.key, f.key_field);
    memcpy(ctx + f.key_field, st.iv, f.block);
    int off = f.key_field + f.block;
    if (f.keeps_key_len) {
        StoreU32(ctx + off, static_cast<uint32_t>(st.key_len));
        off += 4;
    }
    StoreU32(ctx + off, st.direction);
}

bool LoadCtx(const CbcFamily& f, const uint8_t* ctx, CbcState* st) {
    memset(st, 0, sizeof *st);
    memcpy(st->key, ctx, f.key_field);
    memcpy(st->iv, ctx + f.key_field, f.block);
    int off = f.key_field + f.block;
    // The DES forms take the whole key field as the length: 8 for DES and 24 for triple DES, which
    // also covers a 16-byte key that CardKey stretched.
    st->key_len = f.key_field;
    if (f.keeps_key_len) {
        st->key_len = static_cast<int>(LoadU32(ctx + off));
        off += 4;
    }
    st->direction = LoadU32(ctx + off);
    bool key_ok = f.keeps_key_len ? (st->key_len == 16 || st->key_len == 24 || st->key_len == 32)
                                  : true;
    // A stored key length or direction outside the allowed values makes Update refuse the context
    // with VMCSP_ERR_PARAM.
    return key_ok && (st->direction == VMCSP_ENCRYPT || st->direction == VMCSP_DECRYPT);
}

int CbcInit(const CbcFamily& f, VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
            const unsigned char* key, int key_len, int direction) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    if (!ctx || !iv || (direction != VMCSP_ENCRYPT && direction != VMCSP_DECRYPT))
        return VMCSP_ERR_PARAM;
    CbcState st{};
    // CardKey checks the key and stores it in the form the card takes; the IV is not read until
    // the key passes.
    st.key_len = CardKey(f.algorithm, key, key_len, st.key);
    if (!st.key_len) return VMCSP_ERR_PARAM;
    // The IV is read as exactly one block: 8 bytes for the DES forms, 16 for AES.
    memcpy(st.iv, iv, f.block);
    st.direction = static_cast<uint32_t>(direction);
    SaveCtx(f, st, ctx);
    // The key now lives only in ctx; the local copy is wiped.
    OPENSSL_cleanse(&st, sizeof st);
    return 0;
}

// CBC over whole blocks. Enciphering runs one block per card command (each block needs
// the previous cipher block); deciphering runs the card's ECB on whole chunks and chains
// afterwards, which gives the same result. `in` and `out` may be the same buffer.
int CbcUpdate(const CbcFamily& f, VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
              int len, unsigned char* out, int* out_len) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    // len 0 is allowed, with null in and out: no card is used, the context is written back
    // unchanged and out_len becomes 0.
    if (!ctx || !out_len || len < 0 || len % f.block != 0 || (len > 0 && (!in || !out)))
        return VMCSP_ERR_PARAM;
    CbcState st;
    if (!LoadCtx(f, ctx, &st)) {
        OPENSSL_cleanse(&st, sizeof st);
        return VMCSP_ERR_PARAM;
    }
    int rc = 0;
    if (len > 0) {
        rc = OnIdleCard(s, [&](uint32_t card) {
            uint8_t cbuf[kChunkBytes], pbuf[kChunkBytes];
            int e = 0;
            for (int done = 0; e == 0 && done < len;) {
                if (st.direction == VMCSP_ENCRYPT) {
                    uint8_t x[16];
                    // The block is XORed with the previous cipher block (the IV at first) and
                    // enciphered. EcbOnCard writes the result straight into st.iv, making it the
                    // next chaining value. Because in is read before out is written, in-place use
                    // works.
                    for (int i = 0; i < f.block; ++i) x[i] = in[done + i] ^ st.iv[i];
                    e = EcbOnCard(card, true, f.algorithm, 0, st.key, st.key_len, x, f.block, st.iv);
                    if (e == 0) memcpy(out + done, st.iv, f.block);
                    OPENSSL_cleanse(x, sizeof x);
                    done += f.block;
                } else {
                    int piece = len - done < kChunkBytes ? len - done : kChunkBytes;
                    // The cipher chunk is copied into cbuf first, so chaining still sees the
                    // ciphertext when out overwrites in.
                    memcpy(cbuf, in + done, piece);
                    e = EcbOnCard(card, false, f.algorithm, 0, st.key, st.key_len, cbuf, piece, pbuf);
                    if (e == 0) {
                        for (int b = 0; b < piece; b += f.block) {
                            // The first block of a chunk chains with st.iv; every later block
                            // chains with the cipher block before it in cbuf.
                            const uint8_t* prev = b == 0 ? st.iv : cbuf + b - f.block;
                            for (int i = 0; i < f.block; ++i) out[done + b + i] = pbuf[b + i] ^ prev[i];
                        }
                        // The chunk's last cipher block carries the chain into the next chunk and
                        // the next Update call.
                        memcpy(st.iv, cbuf + piece - f.block, f.block);
                    }
                    done += piece;
                }
            }
            OPENSSL_cleanse(pbuf, sizeof pbuf);
            return e;
        });
    }
    // The context is saved only on success. After a failure, the chain stays where the previous
    // call left it, though out may already hold some output.
    if (rc == 0) {
        SaveCtx(f, st, ctx);
        *out_len = len;
    }
    OPENSSL_cleanse(&st, sizeof st);
    return rc;
}

int CbcFinalize(const CbcFamily& f, VMCSP_HANDLE s, unsigned char* ctx) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    if (!ctx) return VMCSP_ERR_PARAM;
    // Finalize only wipes the context bytes; no card is used.
    OPENSSL_cleanse(ctx, f.ctx_len);
    return 0;
}

}  // namespace

extern "C" {

VMCSP_EXPORT int VMCSP_SymmetricKeyEncrypt(VMCSP_HANDLE s, int algorithm, int key_index,
                                           const unsigned char* key, int key_len,
                                           const unsigned char* in, int len, unsigned char* out,
                                           int* out_len) {
    return Guard(
        [&] { return Cipher(s, true, algorithm, key_index, key, key_len, in, len, out, out_len); });
}

VMCSP_EXPORT int VMCSP_SymmetricKeyDecrypt(VMCSP_HANDLE s, int algorithm, int key_index,
                                           const unsigned char* key, int key_len,
                                           const unsigned char* in, int len, unsigned char* out,
                                           int* out_len) {
    return Guard([&] {
        return Cipher(s, false, algorithm, key_index, key, key_len, in, len, out, out_len);
    });
}

VMCSP_EXPORT int VMCSP_DESEncrypt(VMCSP_ECB_ARGS) {
    return Guard([&] {
        return Cipher(s, true, VMCSP_ALG_DES, key_index, key, key_len, in, len, out, out_len);
    });
}
VMCSP_EXPORT int VMCSP_DESDecrypt(VMCSP_ECB_ARGS) {
    return Guard([&] {
        return Cipher(s, false, VMCSP_ALG_DES, key_index, key, key_len, in, len, out, out_len);
    });
}
VMCSP_EXPORT int VMCSP_3DESEncrypt(VMCSP_ECB_ARGS) {
    return Guard([&] {
        return Cipher(s, true, VMCSP_ALG_3DES, key_index, key, key_len, in, len, out, out_len);
    });
}
VMCSP_EXPORT int VMCSP_3DESDecrypt(VMCSP_ECB_ARGS) {
    return Guard([&] {
        return Cipher(s, false, VMCSP_ALG_3DES, key_index, key, key_len, in, len, out, out_len);
    });
}
VMCSP_EXPORT int VMCSP_AESEncrypt(VMCSP_ECB_ARGS) {
    return Guard([&] {
        return Cipher(s, true, VMCSP_ALG_AES, key_index, key, key_len, in, len, out, out_len);
    });
}
VMCSP_EXPORT int VMCSP_AESDecrypt(VMCSP_ECB_ARGS) {
    return Guard([&] {
        return Cipher(s, false, VMCSP_ALG_AES, key_index, key, key_len, in, len, out, out_len);
    });
}

VMCSP_EXPORT int VMCSP_DESCBCInit(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
                                  const unsigned char* key, int key_len, int direction) {
    // Each CBC entry passes its algorithm's family, which fixes the block size, key field and
    // context layout.
    return Guard([&] { return CbcInit(kDesCbc, s, ctx, iv, key, key_len, direction); });
}
VMCSP_EXPORT int VMCSP_DESCBCUpdate(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
                                    int len, unsigned char* out, int* out_len) {
    return Guard([&] { return CbcUpdate(kDesCbc, s, ctx, in, len, out, out_len); });
}
VMCSP_EXPORT int VMCSP_DESCBCFinalize(VMCSP_HANDLE s, unsigned char* ctx) {
    return Guard([&] { return CbcFinalize(kDesCbc, s, ctx); });
}
VMCSP_EXPORT int VMCSP_3DESCBCInit(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
                                   const unsigned char* key, int key_len, int direction) {
    return Guard([&] { return CbcInit(k3DesCbc, s, ctx, iv, key, key_len, direction); });
}
VMCSP_EXPORT int VMCSP_3DESCBCUpdate(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
                                     int len, unsigned char* out, int* out_len) {
    return Guard([&] { return CbcUpdate(k3DesCbc, s, ctx, in, len, out, out_len); });
}
VMCSP_EXPORT int VMCSP_3DESCBCFinalize(VMCSP_HANDLE s, unsigned char* ctx) {
    return Guard([&] { return CbcFinalize(k3DesCbc, s, ctx); });
}
VMCSP_EXPORT int VMCSP_AESCBCInit(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
                                  const unsigned char* key, int key_len, int direction) {
    return Guard([&] { return CbcInit(kAesCbc, s, ctx, iv, key, key_len, direction); });
}
VMCSP_EXPORT int VMCSP_AESCBCUpdate(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
                                    int len, unsigned char* out, int* out_len) {
    return Guard([&] { return CbcUpdate(kAesCbc, s, ctx, in, len, out, out_len); });
}
VMCSP_EXPORT int VMCSP_AESCBCFinalize(VMCSP_HANDLE s, unsigned char* ctx) {
    return Guard([&] { return CbcFinalize(kAesCbc, s, ctx); });
}

}  // extern "C"
