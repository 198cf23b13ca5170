// SJY2 plug-in ciphers and RSA on the virtual card, compared with OpenSSL: the symmetric
// identifiers in 1024-byte pieces, key generation, key index by open mode, key backup and
// the raw RSA operations with the card's keys and with keys the caller gives.
#include <string.h>

#include <openssl/des.h>
#include <openssl/evp.h>

#include "tests/plugins/sjy2/sjy2_fixture.h"

namespace sjy2_test {
namespace {

// OpenSSL's single DES (the low-level routines: this OpenSSL keeps EVP single DES in its
// legacy provider).
Bytes OsslDes(const Bytes& key, const Bytes* iv, const Bytes& in, bool encrypt) {
    DES_cblock k;
    memcpy(k, key.data(), 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    Bytes out(in.size());
    if (!iv) {
        for (size_t i = 0; i < in.size(); i += 8) {
            const_DES_cblock block;
            memcpy(block, in.data() + i, 8);
            DES_ecb_encrypt(&block, reinterpret_cast<DES_cblock*>(out.data() + i), &ks,
                            encrypt ? DES_ENCRYPT : DES_DECRYPT);
        }
    } else {
        DES_cblock v;
        memcpy(v, iv->data(), 8);
        DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &ks, &v,
                         encrypt ? DES_ENCRYPT : DES_DECRYPT);
    }
    return out;
}

Bytes OsslEvp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& in,
              bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, f = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv ? iv->data() : nullptr,
                                encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &f), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

// The reference for one identifier: DES, triple DES, and the 128-bit cipher, which on this
// card is AES-128.
Bytes Reference(int id, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    switch (id) {
        case 0x1:
            return OsslDes(key, nullptr, in, encrypt);
        case 0x2:
            return OsslDes(key, &iv, in, encrypt);
        case 0x10:
            return OsslEvp(EVP_des_ede3_ecb(), key, nullptr, in, encrypt);
        case 0x20:
            return OsslEvp(EVP_des_ede3_cbc(), key, &iv, in, encrypt);
        case 0x100:
            return OsslEvp(EVP_aes_128_ecb(), key, nullptr, in, encrypt);
        case 0x200:
            return OsslEvp(EVP_aes_128_cbc(), key, &iv, in, encrypt);
        default:
            return {};
    }
}

struct SymCase {
    int id, key_len, iv_len;
};
constexpr SymCase kSymCases[] = {{0x1, 8, 0},   {0x2, 8, 8},    {0x10, 24, 0},
                                 {0x20, 24, 8}, {0x100, 16, 0}, {0x200, 16, 16}};

class Sjy2Crypto : public Sjy2Test {};

// 2504 bytes under identifier 1 go to the card as 1024, 1024 and 456 bytes and agree with
// OpenSSL's DES.
TEST_P(Sjy2Crypto, DesInPiecesOf1024Bytes) {
    CDIP_HANDLE h = Open();
    const Bytes key = Pattern(8, 3), in = Pattern(2504, 9);
    Bytes out(2504 + 16, 0xEE);
    int out_len = 0;
    ClearTrace();
    ASSERT_EQ(P().EncData(h, 0x1, key.data(), 8, nullptr, 0, in.data(), 2504, out.data(), &out_len),
              CDIP_OK);
    EXPECT_EQ(out_len, 2504);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2504), Reference(0x1, key, {}, in, true));
    EXPECT_EQ(out[2504], 0xEE);  // nothing past the output
    // Each piece is one cipher command: 2 head words, algorithm, key index, key length,
    // 4 key words, the data length word, then the piece's words.
    std::vector<unsigned> totals;
    for (const Sent& s : Trace(VMCSP_CMD_SYM_ENCRYPT)) {
        EXPECT_EQ(s.p1, unsigned(VMCSP_ALG_DES));
        totals.push_back(s.total);
    }
    EXPECT_EQ(totals, (std::vector<unsigned>{10 + 512, 10 + 512, 10 + 228}));

    Bytes back(2504);
    ASSERT_EQ(
        P().DecData(h, 0x1, key.data(), 8, nullptr, 0, out.data(), 2504, back.data(), &out_len),
        CDIP_OK);
    EXPECT_EQ(back, in);
}

// Every identifier of the card against OpenSSL over several pieces, CBC chained across
// the pieces, and back.
TEST_P(Sjy2Crypto, EveryIdentifierAgreesWithOpenSsl) {
    CDIP_HANDLE h = Open();
    for (const SymCase& k : kSymCases) {
        SCOPED_TRACE(k.id);
        const Bytes key = Pattern(size_t(k.key_len), 21), iv = Pattern(size_t(k.iv_len), 40),
                    in = Pattern(2560, 77);
        Bytes out(2560), back(2560);
        int n = 0;
        ASSERT_EQ(P().EncData(h, k.id, key.data(), k.key_len, iv.data(), k.iv_len, in.data(), 2560,
                              out.data(), &n),
                  CDIP_OK);
        EXPECT_EQ(n, 2560);
        EXPECT_EQ(out, Reference(k.id, key, iv, in, true));
        ASSERT_EQ(P().DecData(h, k.id, key.data(), k.key_len, iv.data(), k.iv_len, out.data(), 2560,
                              back.data(), &n),
                  CDIP_OK);
        EXPECT_EQ(back, in);
    }
    // The 128-bit cipher is the card's own one in the first build and AES in the later.
    EXPECT_EQ(Trace(VMCSP_CMD_SYM_ENCRYPT).back().p1,
              unsigned(V().First ? VMCSP_ALG_CARD128 : VMCSP_ALG_AES));
}

TEST_P(Sjy2Crypto, CipherRefusals) {
    CDIP_HANDLE h = Open();
    const Bytes key = Pattern(24, 1), iv = Pattern(16, 2), in = Pattern(16400, 3);
    Bytes out(16400);
    int n = 0;
    ClearTrace();
    const struct {
        int id, key_len, iv_len, len, result;
    } cases[] = {
        {0x1, 8, 0, 16385, CDIP_C_E_PARAMETER},  // longer than one call carries
        {0x1, 8, 0, 7, CDIP_C_E_PARAMETER},      // not whole blocks
        {0x1, 8, 0, 0, CDIP_C_E_PARAMETER},
        {0x1, 8, 0, -8, CDIP_C_E_PARAMETER},
        {0x1, 16, 0, 8, CDIP_C_E_PARAMETER},  // key length
        {0x10, 16, 0, 8, CDIP_C_E_PARAMETER},
        {0x2, 8, 16, 8, CDIP_C_E_PARAMETER},    // IV length
        {0x100, 16, 0, 8, CDIP_C_E_PARAMETER},  // 16-byte blocks
        {0x200, 16, 8, 16, CDIP_C_E_PARAMETER},
        {0x1000, 16, 0, 16, CDIP_C_E_NOSUPPORT_ALG},  // the USB keys' cipher
        {0x2000, 16, 16, 16, CDIP_C_E_NOSUPPORT_ALG},
        {0x4, 8, 0, 8, CDIP_C_E_NOSUPPORT_ALG},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.id) + "/" + std::to_string(k.len));
        EXPECT_EQ(P().EncData(h, k.id, key.data(), k.key_len, iv.data(), k.iv_len, in.data(), k.len,
                              out.data(), &n),
                  k.result);
        EXPECT_EQ(P().DecData(h, k.id, key.data(), k.key_len, iv.data(), k.iv_len, in.data(), k.len,
                              out.data(), &n),
                  k.result);
    }
    EXPECT_TRUE(Trace().empty()) << "refused before the card";
    EXPECT_EQ(P().EncData(h, 0x1, nullptr, 8, nullptr, 0, in.data(), 8, out.data(), &n),
              CDIP_C_E_PARAMETER);
    EXPECT_EQ(P().EncData(h, 0x1, key.data(), 8, nullptr, 0, in.data(), 8, out.data(), nullptr),
              CDIP_C_E_PARAMETER);

    // A failing card stops the loop: "Encrypt error!" / "Decrypt error!".
    for (const SymCase& k : kSymCases) {
        SCOPED_TRACE(k.id);
        Fault(VMCSP_CMD_SYM_ENCRYPT);
        EXPECT_EQ(P().EncData(h, k.id, key.data(), k.key_len, iv.data(), k.iv_len, in.data(), 2048,
                              out.data(), &n),
                  CDIP_C_E_ENCRYPT);
        EXPECT_EQ(LastErr(h), "Encr");
        Fault(VMCSP_CMD_SYM_DECRYPT);
        EXPECT_EQ(P().DecData(h, k.id, key.data(), k.key_len, iv.data(), k.iv_len, in.data(), 2048,
                              out.data(), &n),
                  CDIP_C_E_DECRYPT);
    }
}

// Raw RSA with the caller's keys on a mode-0 session: the key travels to the card.
TEST_P(Sjy2Crypto, RawRsaWithCallerKeysAgreesWithOpenSsl) {
    CDIP_HANDLE h = Open(0);
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        EVP_PKEY* key = MakeRsaKey(bits);
        const Bytes pub = PublicDer(key), pri = PrivateDer(key), in = BlockBelowModulus(key);
        const int k = bits / 8;
        Bytes out(size_t(k), 0);
        int n = 0;
        ASSERT_EQ(P().RSAPubkeyRaw(h, pub.data(), int(pub.size()), in.data(), k, out.data(), &n),
                  CDIP_OK);
        EXPECT_EQ(n, k);
        EXPECT_EQ(out, OsslRaw(key, false, in));
        ASSERT_EQ(P().RSAPriKeyRaw(h, pri.data(), int(pri.size()), in.data(), k, out.data(), &n),
                  CDIP_OK);
        EXPECT_EQ(out, OsslRaw(key, true, in));

        // Input not below the modulus, a block of the other size, a key that does not decode.
        const Bytes ff(size_t(k), 0xFF);
        EXPECT_EQ(P().RSAPubkeyRaw(h, pub.data(), int(pub.size()), ff.data(), k, out.data(), &n),
                  CDIP_C_E_PUBKEY_OP);
        EXPECT_EQ(P().RSAPriKeyRaw(h, pri.data(), int(pri.size()), ff.data(), k, out.data(), &n),
                  CDIP_C_E_PRIKEY_OP);
        EXPECT_EQ(LastErr(h), "Priv");
        Bytes big(256, 0x01);
        const int other = k == 128 ? 256 : 128;
        EXPECT_EQ(
            P().RSAPubkeyRaw(h, pub.data(), int(pub.size()), big.data(), other, big.data(), &n),
            CDIP_C_E_PUBKEY_OP);
        EVP_PKEY_free(key);
    }
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    Bytes in(128, 1), out(128);
    int n = 0;
    EXPECT_EQ(P().RSAPubkeyRaw(h, junk.data(), int(junk.size()), in.data(), 128, out.data(), &n),
              CDIP_C_E_PUBKEY);
    EXPECT_EQ(P().RSAPriKeyRaw(h, junk.data(), int(junk.size()), in.data(), 128, out.data(), &n),
              CDIP_C_E_PRIKEY);
    EXPECT_EQ(P().RSAPubkeyRaw(h, nullptr, 0, in.data(), 128, out.data(), &n), CDIP_C_E_PUBKEY);
    EXPECT_EQ(P().RSAPriKeyRaw(h, junk.data(), int(junk.size()), in.data(), 100, out.data(), &n),
              CDIP_C_E_PARAMETER);
    EXPECT_EQ(P().RSAPubkeyRaw(h, junk.data(), int(junk.size()), in.data(), 128, nullptr, &n),
              CDIP_C_E_PARAMETER);
}

// A device session generates its key pair on the card and uses it for raw operations;
// the key argument is not read.
TEST_P(Sjy2Crypto, CardKeyPairAndRawOperations) {
    CDIP_HANDLE h = Open(1);
    unsigned char pub[CDIP_PUBKEY_DER_MAX];
    int pub_len = 0, pri_len = -1;
    ASSERT_EQ(P().GenRSAKeyPair(h, 1, 1024, 65537, pub, &pub_len, nullptr, &pri_len), CDIP_OK);
    EXPECT_EQ(pri_len, 0);
    EVP_PKEY* from_der = FromPublicDer(Bytes(pub, pub + pub_len));
    EVP_PKEY* on_card = CardPublicKey(1);
    ASSERT_NE(from_der, nullptr);
    ASSERT_NE(on_card, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(from_der, on_card), 1);
    unsigned char again[CDIP_PUBKEY_DER_MAX];
    int again_len = 0;
    ASSERT_EQ(P().GetPubKey(h, again, &again_len), CDIP_OK);
    EXPECT_EQ(Bytes(again, again + again_len), Bytes(pub, pub + pub_len));

    const Bytes in = BlockBelowModulus(from_der), junk = {1, 2, 3};
    Bytes sig(128), plain(128);
    int n = 0;
    ClearTrace();
    ASSERT_EQ(P().RSAPriKeyRaw(h, junk.data(), 3, in.data(), 128, sig.data(), &n), CDIP_OK);
    EXPECT_EQ(n, 128);
    EXPECT_EQ(OsslRaw(from_der, false, sig), in);
    const std::vector<Sent> priv = Trace(VMCSP_CMD_RSA_PRIVATE);
    ASSERT_EQ(priv.size(), 1u);
    EXPECT_EQ(priv[0].p1, 1u);  // the stored key 1, not a key in the command
    ASSERT_EQ(P().RSAPubkeyRaw(h, nullptr, 0, sig.data(), 128, plain.data(), &n), CDIP_OK);
    EXPECT_EQ(plain, in);
    EVP_PKEY_free(from_der);
    EVP_PKEY_free(on_card);

    // Exponent 3 and 2048 bits; then the refusals.
    ASSERT_EQ(P().GenRSAKeyPair(h, 1, 2048, 3, pub, &pub_len, nullptr, nullptr), CDIP_OK);
    EVP_PKEY* k3 = CardPublicKey(1);
    ASSERT_NE(k3, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(k3), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k3, "e", &e), 1);
    EXPECT_TRUE(BN_is_word(e, 3));
    BN_free(e);
    EVP_PKEY_free(k3);
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 512, 65537, pub, &pub_len, nullptr, nullptr),
              CDIP_C_E_MODULUS);
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 512, 17, pub, &pub_len, nullptr, nullptr), CDIP_C_E_MODULUS);
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 1024, 17, pub, &pub_len, nullptr, nullptr),
              CDIP_C_E_EXPONENT);
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 1024, 65537, nullptr, &pub_len, nullptr, nullptr),
              CDIP_C_E_PARAMETER);
    Fault(VMCSP_CMD_GEN_RSA_STORED);
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 1024, 65537, pub, &pub_len, nullptr, nullptr),
              CDIP_C_E_GEN_KEYPAIR);
    Bytes block(256, 0x01), out(256);
    Fault(VMCSP_CMD_RSA_PRIVATE);
    EXPECT_EQ(P().RSAPriKeyRaw(h, nullptr, 0, block.data(), 256, out.data(), &n),
              CDIP_C_E_PRIKEY_OP);
    Fault(VMCSP_CMD_RSA_PUBLIC);
    EXPECT_EQ(P().RSAPubkeyRaw(h, nullptr, 0, block.data(), 256, out.data(), &n),
              CDIP_C_E_PUBKEY_OP);
    EXPECT_EQ(P().RSAPubkeyRaw(h, nullptr, 0, block.data(), 256, out.data(), &n), CDIP_OK);
}

// where = 0: the card makes the pair and keeps nothing; both keys come back as DER.
TEST_P(Sjy2Crypto, KeyPairForTheCaller) {
    CDIP_HANDLE h = Open(0);
    unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
    int pub_len = 0, pri_len = 0;
    ASSERT_EQ(P().GenRSAKeyPair(h, 0, 1024, 65537, pub, &pub_len, pri, &pri_len), CDIP_OK);
    EVP_PKEY* priv = FromPrivateDer(Bytes(pri, pri + pri_len));
    EVP_PKEY* pubk = FromPublicDer(Bytes(pub, pub + pub_len));
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(pubk, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(priv, pubk), 1);
    const Bytes in = BlockBelowModulus(pubk);
    EXPECT_EQ(OsslRaw(pubk, false, OsslRaw(priv, true, in)), in);
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pubk);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(CardPublicKey(i), nullptr) << i;
    EXPECT_EQ(P().GenRSAKeyPair(h, 0, 1024, 65537, pub, &pub_len, nullptr, &pri_len),
              CDIP_C_E_PARAMETER);

    // A mode-0 session names no stored key.
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 1024, 65537, pub, &pub_len, nullptr, nullptr),
              CDIP_C_E_NOSUPPORT);
    EXPECT_EQ(P().GetPubKey(h, pub, &pub_len), CDIP_C_E_NOSUPPORT);
    EXPECT_EQ(P().BackupRSAKeyPair(h), V().First ? CDIP_C_E_NOSUPPORT : CDIP_OK);
}

// Each open mode uses its own card key (the later build shares keys 1 and 3).
TEST_P(Sjy2Crypto, KeyIndexByOpenMode) {
    const unsigned char e[] = {1, 0, 1};
    VmcspRsaPublicKey rec;
    for (int slot : {1, 3, 4, 5})
        ASSERT_EQ(VMCSP_GenerateRSAKeyPair(Card(), slot, 1024, e, 3, &rec, nullptr), 0);
    for (int mode : {1, 2, 4, 5}) {
        SCOPED_TRACE(mode);
        CDIP_HANDLE h = Open(mode);
        unsigned char pub[CDIP_PUBKEY_DER_MAX];
        int len = 0;
        ASSERT_EQ(P().GetPubKey(h, pub, &len), CDIP_OK);
        EVP_PKEY* got = FromPublicDer(Bytes(pub, pub + len));
        EVP_PKEY* want = CardPublicKey(V().KeyOfMode[mode]);
        EXPECT_EQ(EVP_PKEY_eq(got, want), 1);
        EVP_PKEY_free(got);
        EVP_PKEY_free(want);
        Close(&h);
    }
}

// The first build copies the session's pair into its backup slot and back; the later
// build does nothing and succeeds.
TEST_P(Sjy2Crypto, KeyBackupAndRestore) {
    const unsigned char e[] = {1, 0, 1};
    VmcspRsaPublicKey rec;
    for (int mode : {1, 2, 4, 5}) {
        SCOPED_TRACE(mode);
        const int key = V().KeyOfMode[mode], backup = V().BackupOfMode[mode];
        ASSERT_EQ(VMCSP_GenerateRSAKeyPair(Card(), key, 1024, e, 3, &rec, nullptr), 0);
        EVP_PKEY* first = CardPublicKey(key);
        CDIP_HANDLE h = Open(mode);
        ClearTrace();
        ASSERT_EQ(P().BackupRSAKeyPair(h), CDIP_OK);
        if (!V().First) {
            EXPECT_TRUE(Trace(VMCSP_CMD_COPY_RSA).empty());
            EXPECT_EQ(P().ReStoreRSAKeyPair(h), CDIP_OK);
            EVP_PKEY_free(first);
            Close(&h);
            continue;
        }
        EVP_PKEY* copy = CardPublicKey(backup);
        EXPECT_EQ(EVP_PKEY_eq(copy, first), 1);
        ASSERT_EQ(VMCSP_GenerateRSAKeyPair(Card(), key, 1024, e, 3, &rec, nullptr), 0);
        ASSERT_EQ(P().ReStoreRSAKeyPair(h), CDIP_OK);
        EVP_PKEY* back = CardPublicKey(key);
        EXPECT_EQ(EVP_PKEY_eq(back, first), 1);
        Fault(VMCSP_CMD_COPY_RSA);
        EXPECT_EQ(P().BackupRSAKeyPair(h), CDIP_C_E_BACKUP);
        Fault(VMCSP_CMD_COPY_RSA);
        EXPECT_EQ(P().ReStoreRSAKeyPair(h), CDIP_C_E_RESTORE);
        EVP_PKEY_free(first);
        EVP_PKEY_free(copy);
        EVP_PKEY_free(back);
        Close(&h);
    }
}

INSTANTIATE_TEST_SUITE_P(Sjy2, Sjy2Crypto, ::testing::ValuesIn(kVariants), VariantName);

}  // namespace
}  // namespace sjy2_test
