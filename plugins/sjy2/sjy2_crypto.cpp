// SJY2 crypto bodies: random data, the symmetric ciphers in 1024-byte pieces, RSA key
// generation, public keys, key backup and the raw RSA operations, all on the card.
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "plugins/sjy2/sjy2_backend.h"
#include "plugins/sjy2/sjy2_card.h"

namespace sjy2 {
namespace {

// Keys move between the card structs and the CDIP records by memcpy, so a size mismatch must stop
// the build.
static_assert(sizeof(VmcspRsaPublicKey) == sizeof(RsaPublicKeyRecord), "same public layout");
static_assert(sizeof(VmcspRsaPrivateKey) == sizeof(RsaPrivateKeyRecord), "same private layout");

// ---- symmetric ciphers --------------------------------------------------------------------

// The identifiers the card carries out, with the lengths each one takes (IV 0: none).
struct SymAlg {
    int Id;
    int KeyLen;
    int IvLen;
    int Block;
};
// Key lengths are in bytes. ECB rows have IvLen 0, so Cipher checks no IV for them. Block sizes 8
// and 16 both divide the 1024-byte piece.
constexpr SymAlg kSymAlgs[] = {
    {CDIP_ALG_DES_ECB, 8, 0, 8},       {CDIP_ALG_DES_CBC, 8, 8, 8},
    {CDIP_ALG_3DES_ECB, 24, 0, 8},     {CDIP_ALG_3DES_CBC, 24, 8, 8},
    {CDIP_ALG_CARD128_ECB, 16, 0, 16}, {CDIP_ALG_CARD128_CBC, 16, 16, 16},
};

// Linear search; a nullptr result makes Cipher return CDIP_ROW_C_NOSUPPORT_ALG.
const SymAlg* FindSymAlg(int id) {
    for (const SymAlg& a : kSymAlgs)
        if (a.Id == id) return &a;
    return nullptr;
}

// One cipher call in progress: the CBC identifiers keep a context (the card library's,
// allocated at its family's size) or, for the first build's 128-bit CBC, the chaining
// block of the plug-in's own CBC.
class CipherRun {
  public:
    // Only pointers are kept, so key and iv must stay valid until the run ends. alg refers into
    // kSymAlgs.
    CipherRun(VMCSP_HANDLE h, const SymAlg& alg, bool encrypt, const unsigned char* key,
              const unsigned char* iv)
        : h_(h), alg_(alg), encrypt_(encrypt), key_(key), iv_(iv) {}
    CipherRun(const CipherRun&) = delete;
    CipherRun& operator=(const CipherRun&) = delete;
    // The finalize call matches the family whose context was allocated. When no allocation was
    // made or it failed, ctx_ is null and finalizing is skipped. The context and the chaining
    // block are both zeroed before release.
    ~CipherRun() {
        if (ctx_) {
            if (alg_.Id == CDIP_ALG_DES_CBC) VMCSP_DESCBCFinalize(h_, ctx_);
            if (alg_.Id == CDIP_ALG_3DES_CBC) VMCSP_3DESCBCFinalize(h_, ctx_);
            if (alg_.Id == CDIP_ALG_CARD128_CBC) VMCSP_AESCBCFinalize(h_, ctx_);
            OPENSSL_clear_free(ctx_, ctx_len_);
        }
        OPENSSL_cleanse(chain_, sizeof chain_);
    }

    // Sets up the chaining. Returns the card library's result (0 = done).
    int Begin() {
        // ECB identifiers need no set-up and return 0. The first build's 128-bit CBC only copies
        // the IV into chain_; Cipher has already checked that the IV is 16 bytes.
        const int dir = encrypt_ ? VMCSP_ENCRYPT : VMCSP_DECRYPT;
        switch (alg_.Id) {
            case CDIP_ALG_DES_CBC:
                // An allocation failure is reported as VMCSP_ERR_PARAM. Cipher logs it as a set-up
                // failure and returns its encrypt or decrypt row.
                if (!Alloc(VMCSP_DESCBC_CTX_LEN)) return VMCSP_ERR_PARAM;
                return VMCSP_DESCBCInit(h_, ctx_, iv_, key_, alg_.KeyLen, dir);
            case CDIP_ALG_3DES_CBC:
                if (!Alloc(VMCSP_3DESCBC_CTX_LEN)) return VMCSP_ERR_PARAM;
                return VMCSP_3DESCBCInit(h_, ctx_, iv_, key_, alg_.KeyLen, dir);
            case CDIP_ALG_CARD128_CBC:
                if (kBuild.First) {
                    memcpy(chain_, iv_, 16);
                    return 0;
                }
                if (!Alloc(VMCSP_AESCBC_CTX_LEN)) return VMCSP_ERR_PARAM;
                return VMCSP_AESCBCInit(h_, ctx_, iv_, key_, alg_.KeyLen, dir);
            default:
                return 0;
        }
    }

    // Carries one piece of n bytes (a multiple of the block) into out. *got: bytes out.
    int Piece(const unsigned char* in, int n, unsigned char* out, int* got) {
        // ECB calls pass the key again with every piece. CBC calls go through the context, so
        // chaining carries across the 1024-byte pieces.
        const unsigned char* k = key_;
        const int kl = alg_.KeyLen;
        switch (alg_.Id) {
            case CDIP_ALG_DES_ECB:
                return encrypt_ ? VMCSP_DESEncrypt(h_, 0, k, kl, in, n, out, got)
                                : VMCSP_DESDecrypt(h_, 0, k, kl, in, n, out, got);
            case CDIP_ALG_3DES_ECB:
                return encrypt_ ? VMCSP_3DESEncrypt(h_, 0, k, kl, in, n, out, got)
                                : VMCSP_3DESDecrypt(h_, 0, k, kl, in, n, out, got);
            case CDIP_ALG_CARD128_ECB:
                // The first build sends the key with the generic symmetric command; the later
                // build uses the AES calls.
                if (kBuild.First)
                    return encrypt_ ? VMCSP_SymmetricKeyEncrypt(h_, VMCSP_ALG_CARD128, 0, k, kl, in,
                                                                n, out, got)
                                    : VMCSP_SymmetricKeyDecrypt(h_, VMCSP_ALG_CARD128, 0, k, kl, in,
                                                                n, out, got);
                return encrypt_ ? VMCSP_AESEncrypt(h_, 0, k, kl, in, n, out, got)
                                : VMCSP_AESDecrypt(h_, 0, k, kl, in, n, out, got);
            case CDIP_ALG_DES_CBC:
                return VMCSP_DESCBCUpdate(h_, ctx_, in, n, out, got);
            case CDIP_ALG_3DES_CBC:
                return VMCSP_3DESCBCUpdate(h_, ctx_, in, n, out, got);
            case CDIP_ALG_CARD128_CBC:
                if (kBuild.First) return Card128Cbc(in, n, out, got);
                return VMCSP_AESCBCUpdate(h_, ctx_, in, n, out, got);
            // Not reached for table entries, since every id in kSymAlgs has a case.
            default:
                return VMCSP_ERR_PARAM;
        }
    }

  private:
    // The context is zero-filled. The length is recorded even on failure, but the destructor uses
    // it only when ctx_ is set.
    bool Alloc(size_t len) {
        ctx_ = static_cast<unsigned char*>(OPENSSL_zalloc(len));
        ctx_len_ = len;
        return ctx_ != nullptr;
    }

    // CBC over the card's 128-bit cipher in ECB, one block per card call, the key carried
    // in the command. in and out may be the same buffer.
    int Card128Cbc(const unsigned char* in, int n, unsigned char* out, int* got) {
        // Encrypting computes x = P xor chain, y = E(x), chain = y. Decrypting computes y = D(C)
        // xor chain, chain = C. Each block is copied into x before out is written, which is what
        // lets in and out alias. n must be a multiple of 16, as Cipher ensures.
        unsigned char x[16], y[16];
        int rc = 0;
        *got = 0;
        // The loop stops at the first failing block; *got then counts only the blocks already
        // written to out.
        for (int off = 0; off < n && rc == 0; off += 16) {
            int one = 0;
            memcpy(x, in + off, 16);
            if (encrypt_) {
                for (int i = 0; i < 16; ++i) x[i] ^= chain_[i];
                rc = VMCSP_SymmetricKeyEncrypt(h_, VMCSP_ALG_CARD128, 0, key_, 16, x, 16, y, &one);
                if (rc == 0 && one == 16) memcpy(chain_, y, 16);
            } else {
                rc = VMCSP_SymmetricKeyDecrypt(h_, VMCSP_ALG_CARD128, 0, key_, 16, x, 16, y, &one);
                if (rc == 0 && one == 16) {
                    for (int i = 0; i < 16; ++i) y[i] ^= chain_[i];
                    memcpy(chain_, x, 16);
                }
            }
            // A card answer that is not exactly one block long is treated as a failed response.
            if (rc == 0 && one != 16) rc = VMCSP_ERR_RESPONSE;
            if (rc == 0) {
                memcpy(out + off, y, 16);
                *got += 16;
            }
        }
        // Either x or y holds plaintext of the last block, depending on the direction, so both are
        // zeroed.
        OPENSSL_cleanse(x, sizeof x);
        OPENSSL_cleanse(y, sizeof y);
        return rc;
    }

    VMCSP_HANDLE h_;
    const SymAlg& alg_;
    bool encrypt_;
    const unsigned char* key_;
    const unsigned char* iv_;
    unsigned char* ctx_ = nullptr;
    size_t ctx_len_ = 0;
    unsigned char chain_[16] = {0};
};

// EncData / DecData: checks, then the data in pieces of 1024 bytes and a last shorter one.
int Cipher(cdip::Call& c, cdip::Session* s, bool encrypt, int id, const unsigned char* key,
           int key_len, const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
           unsigned char* out, int* out_len) {
    // Checks run in this order: data length range, algorithm, then key, IV, length and buffers.
    // For 3DES CBC, key_len must be 24, iv_len must be 8 and in_len must be a nonzero multiple of
    // 8; in_len 0 is a parameter error.
    const int fail = encrypt ? CDIP_ROW_C_ENCRYPT : CDIP_ROW_C_DECRYPT;
    if (in_len < 0 || in_len > CDIP_MAX_SYM_DATA) return CDIP_ROW_C_PARAMETER;
    const SymAlg* alg = FindSymAlg(id);
    if (!alg) return CDIP_ROW_C_NOSUPPORT_ALG;
    if (!key || key_len != alg->KeyLen || (alg->IvLen && (!iv || iv_len != alg->IvLen)) ||
        in_len == 0 || in_len % alg->Block != 0 || !in || !out || !out_len)
        return CDIP_ROW_C_PARAMETER;
    // The card handle is the one stored in the session record when the library was opened.
    CipherRun run(Rec(s)->Card, *alg, encrypt, key, iv);
    int rc = run.Begin();
    if (rc != 0) {
        CardFailed(c, __LINE__, "cipher set-up", rc);
        return fail;
    }
    int total = 0;
    // Output lands at the same offset as its input. With in_len 2560, the pieces are 1024, 1024
    // and 512 bytes, each a whole number of blocks. A failed or short piece returns at once,
    // leaving partial output in out and *out_len unset.
    for (int off = 0; off < in_len; off += kCipherPiece) {
        int n = in_len - off < kCipherPiece ? in_len - off : kCipherPiece;
        int got = 0;
        rc = run.Piece(in + off, n, out + off, &got);
        if (rc != 0 || got != n) {
            CardFailed(c, __LINE__, "cipher piece", rc);
            return fail;
        }
        total += got;
    }
    *out_len = total;
    return CDIP_ROW_SUCCESS;
}

// ---- RSA ------------------------------------------------------------------------------------

// Hands a DER item to the caller's buffer and frees it.
void HandDer(cdip::DerItem* item, unsigned char* out, int* out_len) {
    // The item is freed here and must not be used after the call.
    memcpy(out, item->data, item->len);
    *out_len = static_cast<int>(item->len);
    cdip::DerFreeItem(item);
}

// The card struct is copied into a CDIP record of the same size before encoding; a result of 1
// means encoding failed.
int PublicToDer(const VmcspRsaPublicKey& pub, unsigned char* out, int* out_len) {
    RsaPublicKeyRecord rec;
    memcpy(&rec, &pub, sizeof rec);
    cdip::DerItem item = {0, nullptr};
    if (cdip::PublicRecordToDer(&rec, &item) != 0) return 1;
    HandDer(&item, out, out_len);
    return 0;
}

int RawOp(cdip::Call& c, cdip::Session* s, bool priv, const unsigned char* der, int der_len,
          const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    // Only 128- or 256-byte inputs pass, the byte lengths of 1024- and 2048-bit moduli. The output
    // must have the same length.
    if (in_len != 128 && in_len != 256) return CDIP_ROW_C_PARAMETER;
    if (!in || !out || !out_len) return CDIP_ROW_C_PARAMETER;
    VMCSP_HANDLE h = Rec(s)->Card;
    // A nonzero session key selects the key held on the card; key 0 means the caller supplies the
    // key as DER.
    const int key = SessionKey(s);
    int got = 0, rc;
    if (key != 0) {
        // A device session uses its own card key; the key argument is not read.
        rc = priv ? VMCSP_RSAPrivateRaw(h, key, nullptr, in, in_len, out, &got)
                  : VMCSP_RSAPublicRaw(h, key, nullptr, in, in_len, out, &got);
    } else if (priv) {
        // The caller's key travels to the card inside the command.
        RsaPrivateKeyRecord rec;
        // der_len is checked to be positive before its cast to uint32_t. A parse failure gives the
        // private-key row.
        if (!der || der_len <= 0 ||
            cdip::DerToPrivateRecord(der, static_cast<uint32_t>(der_len), &rec) != 0)
            return CDIP_ROW_C_PRIKEY;
        VmcspRsaPrivateKey card;
        memcpy(&card, &rec, sizeof card);
        rc = VMCSP_RSAPrivateRaw(h, 0, &card, in, in_len, out, &got);
        // Both copies of the private key are zeroed right after the card call, whatever its
        // result.
        OPENSSL_cleanse(&rec, sizeof rec);
        OPENSSL_cleanse(&card, sizeof card);
    } else {
        RsaPublicKeyRecord rec;
        if (!der || der_len <= 0 ||
            cdip::DerToPublicRecord(der, static_cast<uint32_t>(der_len), &rec) != 0)
            return CDIP_ROW_C_PUBKEY;
        VmcspRsaPublicKey card;
        memcpy(&card, &rec, sizeof card);
        rc = VMCSP_RSAPublicRaw(h, 0, &card, in, in_len, out, &got);
    }
    // A result whose length differs from the input counts as a failed operation.
    if (rc != 0 || got != in_len) {
        CardFailed(c, __LINE__, priv ? "VMCSP_RSAPrivateRaw" : "VMCSP_RSAPublicRaw", rc);
        return priv ? CDIP_ROW_C_PRIKEY_OP : CDIP_ROW_C_PUBKEY_OP;
    }
    *out_len = got;
    return CDIP_ROW_SUCCESS;
}

}  // namespace

int GenRandom(cdip::Call& c, cdip::Session* s, int len, unsigned char* out) {
    // Only a positive length and a non-null buffer are checked here.
    if (len <= 0 || !out) return CDIP_ROW_C_PARAMETER;
    int rc = VMCSP_GenerateTrueRandData(Rec(s)->Card, len, out);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GenerateTrueRandData", rc);
        return CDIP_ROW_C_RANDOM;
    }
    return CDIP_ROW_SUCCESS;
}

int EncData(cdip::Call& c, cdip::Session* s, int alg, const unsigned char* key, int key_len,
            const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
            unsigned char* out, int* out_len) {
    return Cipher(c, s, true, alg, key, key_len, iv, iv_len, in, in_len, out, out_len);
}

int DecData(cdip::Call& c, cdip::Session* s, int alg, const unsigned char* key, int key_len,
            const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
            unsigned char* out, int* out_len) {
    return Cipher(c, s, false, alg, key, key_len, iv, iv_len, in, in_len, out, out_len);
}

int GenRSAKeyPair(cdip::Call& c, cdip::Session* s, int where, int bits, int exponent,
                  unsigned char* pub, int* pub_len, unsigned char* pri, int* pri_len) {
    // Size and exponent are checked before the buffers. When where is 0, the private-key buffers
    // are also required, since both keys are handed back. An exponent of 65537 is sent as 00 01 00
    // 01.
    if (bits != CDIP_GEN_BITS_1024 && bits != CDIP_GEN_BITS_2048) return CDIP_ROW_C_MODULUS;
    if (exponent != CDIP_GEN_EXP_F4 && exponent != CDIP_GEN_EXP_3) return CDIP_ROW_C_EXPONENT;
    if (!pub || !pub_len || (where == 0 && (!pri || !pri_len))) return CDIP_ROW_C_PARAMETER;
    VMCSP_HANDLE h = Rec(s)->Card;
    // The card takes the exponent as big-endian bytes.
    const unsigned char e[4] = {uint8_t(exponent >> 24), uint8_t(exponent >> 16),
                                uint8_t(exponent >> 8), uint8_t(exponent)};
    VmcspRsaPublicKey card_pub;
    if (where != 0) {
        // On the card, into the session's key: only the public key comes back.
        const int key = SessionKey(s);
        // A session without a card key has no slot to hold the generated pair.
        if (key == 0) return CDIP_ROW_C_NOSUPPORT;
        int rc = VMCSP_GenerateRSAKeyPair(h, key, bits, e, 4, &card_pub, nullptr);
        // The public key is read back from the slot. A failure of either call is logged under the
        // generate name.
        if (rc == 0) rc = VMCSP_GetRSAPublicKey(h, key, &card_pub);
        if (rc != 0) {
            CardFailed(c, __LINE__, "VMCSP_GenerateRSAKeyPair", rc);
            return CDIP_ROW_C_GEN_KEYPAIR;
        }
        if (PublicToDer(card_pub, pub, pub_len) != 0) return CDIP_ROW_C_GEN_KEYPAIR;
        // *pri_len is zeroed if given, since no private key leaves the card.
        if (pri_len) *pri_len = 0;
        return CDIP_ROW_SUCCESS;
    }
    // Key index 0: the card makes the pair and keeps nothing; both keys come back.
    VmcspRsaPrivateKey card_pri;
    int rc = VMCSP_GenerateRSAKeyPair(h, 0, bits, e, 4, &card_pub, &card_pri);
    int row = CDIP_ROW_SUCCESS;
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GenerateRSAKeyPair", rc);
        row = CDIP_ROW_C_GEN_KEYPAIR;
    } else {
        RsaPrivateKeyRecord rec;
        memcpy(&rec, &card_pri, sizeof rec);
        cdip::DerItem pub_der = {0, nullptr}, pri_der = {0, nullptr};
        RsaPublicKeyRecord pub_rec;
        memcpy(&pub_rec, &card_pub, sizeof pub_rec);
        // Both keys are handed over only when both encode, so the caller never gets a public key
        // without its private key.
        if (cdip::PublicRecordToDer(&pub_rec, &pub_der) == 0 &&
            cdip::PrivateRecordToDer(&rec, &pri_der) == 0) {
            HandDer(&pub_der, pub, pub_len);
            HandDer(&pri_der, pri, pri_len);
        } else {
            row = CDIP_ROW_C_GEN_KEYPAIR;
        }
        cdip::DerFreeItem(&pub_der);
        cdip::DerFreeItem(&pri_der);
        OPENSSL_cleanse(&rec, sizeof rec);
    }
    // The card-format private key is zeroed on every path.
    OPENSSL_cleanse(&card_pri, sizeof card_pri);
    return row;
}

int GetPubKey(cdip::Call& c, cdip::Session* s, unsigned char* pub, int* pub_len) {
    // The key check comes before the buffer check, so a session without a card key gets
    // CDIP_ROW_C_NOSUPPORT even with null buffers.
    const int key = SessionKey(s);
    if (key == 0) return CDIP_ROW_C_NOSUPPORT;
    if (!pub || !pub_len) return CDIP_ROW_C_PARAMETER;
    VmcspRsaPublicKey card_pub;
    int rc = VMCSP_GetRSAPublicKey(Rec(s)->Card, key, &card_pub);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GetRSAPublicKey", rc);
        return CDIP_ROW_C_GET_PUBKEY;
    }
    return PublicToDer(card_pub, pub, pub_len) == 0 ? CDIP_ROW_SUCCESS : CDIP_ROW_C_GET_PUBKEY;
}

// In the first build, mode 1 backs up to slot 4, mode 2 to 5, mode 4 to 1 and mode 5 to 3. The
// later build's table is all zeros, but its bodies return before reading it.
static int BackupSlot(const cdip::Session* s) {
    int mode = s->OpenMode;
    return mode >= 0 && mode < kModes ? kBuild.BackupOfMode[mode] : 0;
}

// The first build copies the session's key pair into its backup slot and back; the later
// build keeps no backup and succeeds without touching the card.
int BackupRSAKeyPair(cdip::Call& c, cdip::Session* s) {
    if (!kBuild.First) return CDIP_ROW_SUCCESS;
    const int key = SessionKey(s), backup = BackupSlot(s);
    if (key == 0 || backup == 0) return CDIP_ROW_C_NOSUPPORT;
    // Copies from the key slot into the backup slot; ReStoreRSAKeyPair copies the other way.
    int rc = VMCSP_CopyRSAKeyPair(Rec(s)->Card, key, backup);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_CopyRSAKeyPair", rc);
        return CDIP_ROW_C_BACKUP;
    }
    return CDIP_ROW_SUCCESS;
}

int ReStoreRSAKeyPair(cdip::Call& c, cdip::Session* s) {
    if (!kBuild.First) return CDIP_ROW_SUCCESS;
    const int key = SessionKey(s), backup = BackupSlot(s);
    if (key == 0 || backup == 0) return CDIP_ROW_C_NOSUPPORT;
    int rc = VMCSP_CopyRSAKeyPair(Rec(s)->Card, backup, key);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_CopyRSAKeyPair", rc);
        return CDIP_ROW_C_RESTORE;
    }
    return CDIP_ROW_SUCCESS;
}

int RSAPubkeyRaw(cdip::Call& c, cdip::Session* s, const unsigned char* der, int der_len,
                 const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    return RawOp(c, s, false, der, der_len, in, in_len, out, out_len);
}

int RSAPriKeyRaw(cdip::Call& c, cdip::Session* s, const unsigned char* der, int der_len,
                 const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    return RawOp(c, s, true, der, der_len, in, in_len, out, out_len);
}

}  // namespace sjy2
