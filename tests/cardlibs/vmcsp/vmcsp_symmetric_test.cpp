// Symmetric ciphers through vmcsp: ECB on the card and CBC in the library agree with
// OpenSSL for DES, triple DES, the card's 128-bit cipher and AES; stored keys need the
// operator.
#include <string.h>

#include <openssl/evp.h>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

// OpenSSL reference: ECB or CBC without padding.
Bytes Ossl(const char* cipher, const Bytes& key, const Bytes& iv, bool enc, const Bytes& in) {
    // Fetches the cipher by name, turns padding off so the input must be a whole number of blocks,
    // and returns an empty result if any step fails; an empty iv passes no IV, as ECB needs.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // 32 spare bytes cover whatever the final step could add.
    Bytes out(in.size() + 32);
    int l1 = 0, l2 = 0;
    bool ok = c && EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                     enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (!ok) return {};
    out.resize(l1 + l2);
    return out;
}

// One family: vmcsp ECB entry points, the OpenSSL names, the key as given and as OpenSSL
// takes it.
struct EcbCase {
    const char* name;
    // The vmcsp algorithm code, which the card receives as p1.
    int algorithm;
    // The key length in bytes, as passed to vmcsp.
    int key_len;
    const char* ossl_ecb;
    const char* ossl_cbc;  // null: no CBC family
    // The block size in bytes, used for the refused-length checks and the CBC piece sizes.
    int block;
};
void PrintTo(const EcbCase& c, std::ostream* os) { *os << c.name; }

// Card128 is checked against AES-128-ECB and has no CBC family; the CBC test uses entries 0 to 2
// and 4 to 6.
const EcbCase kEcbCases[] = {
    {"Des", VMCSP_ALG_DES, 8, "DES-EDE3-ECB", "DES-EDE3-CBC", 8},
    {"TripleDes24", VMCSP_ALG_3DES, 24, "DES-EDE3-ECB", "DES-EDE3-CBC", 8},
    {"TripleDes16", VMCSP_ALG_3DES, 16, "DES-EDE3-ECB", "DES-EDE3-CBC", 8},
    {"Card128", VMCSP_ALG_CARD128, 16, "AES-128-ECB", nullptr, 16},
    {"Aes128", VMCSP_ALG_AES, 16, "AES-128-ECB", "AES-128-CBC", 16},
    {"Aes192", VMCSP_ALG_AES, 24, "AES-192-ECB", "AES-192-CBC", 16},
    {"Aes256", VMCSP_ALG_AES, 32, "AES-256-ECB", "AES-256-CBC", 16},
};

// The key OpenSSL needs for the same cipher (single DES as triple DES with equal keys).
Bytes OsslKey(const EcbCase& c, const Bytes& key) {
    // A single DES key repeated three times makes triple DES give the single DES result.
    if (c.algorithm == VMCSP_ALG_DES) {
        Bytes k;
        for (int i = 0; i < 3; ++i) k.insert(k.end(), key.begin(), key.end());
        return k;
    }
    // A 16-byte triple DES key K1 K2 becomes K1 K2 K1.
    if (c.algorithm == VMCSP_ALG_3DES && key.size() == 16) {
        Bytes k = key;
        k.insert(k.end(), key.begin(), key.begin() + 8);
        return k;
    }
    return key;
}

class VmcspSymmetricTest : public VmcspFixture, public ::testing::WithParamInterface<EcbCase> {};

TEST_P(VmcspSymmetricTest, EcbAgreesWithOpenSslInCommandsOfAtMost2000Bytes) {
    const EcbCase& c = GetParam();
    Open(2);
    // 2512 bytes do not fit in one command, so the card receives two.
    Bytes key = Pattern(c.key_len, 0x31), in = Pattern(2512, 0x10), out(in.size()), back(in.size());
    int len = 0;
    ClearTrace();
    ASSERT_EQ(VMCSP_SymmetricKeyEncrypt(s_, c.algorithm, 0, key.data(), c.key_len, in.data(),
                                        static_cast<int>(in.size()), out.data(), &len),
              0);
    EXPECT_EQ(len, static_cast<int>(in.size()));
    // An empty iv selects ECB in the reference.
    EXPECT_EQ(out, Ossl(c.ossl_ecb, OsslKey(c, key), {}, true, in));
    auto sent = SentCommands(VMCSP_CMD_SYM_ENCRYPT);
    ASSERT_EQ(sent.size(), 2u);  // 2000 bytes, then 512
    for (const Sent& s : sent) EXPECT_EQ(s.p1, static_cast<unsigned>(c.algorithm));
    // Deciphering the ciphertext on the card gives the input back.
    ASSERT_EQ(VMCSP_SymmetricKeyDecrypt(s_, c.algorithm, 0, key.data(), c.key_len, out.data(),
                                        static_cast<int>(out.size()), back.data(), &len),
              0);
    EXPECT_EQ(back, in);

    // The family entry points give the same.
    Bytes fam(in.size());
    // Card128 has no family entry point, so enc is null and that check is skipped.
    int (*enc)(VMCSP_ECB_ARGS) = c.algorithm == VMCSP_ALG_DES    ? VMCSP_DESEncrypt
                                 : c.algorithm == VMCSP_ALG_3DES ? VMCSP_3DESEncrypt
                                 : c.algorithm == VMCSP_ALG_AES  ? VMCSP_AESEncrypt
                                                                 : nullptr;
    if (enc) {
        ASSERT_EQ(enc(s_, 0, key.data(), c.key_len, in.data(), static_cast<int>(in.size()),
                      fam.data(), &len),
                  0);
        EXPECT_EQ(fam, out);
    }
    // Length not a whole number of blocks, bad key length: refused before the card.
    ClearTrace();
    // c.block - 1 bytes and a key one byte short are both refused, and the trace shows nothing was
    // sent.
    EXPECT_EQ(VMCSP_SymmetricKeyEncrypt(s_, c.algorithm, 0, key.data(), c.key_len, in.data(),
                                        c.block - 1, out.data(), &len),
              VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_SymmetricKeyEncrypt(s_, c.algorithm, 0, key.data(), c.key_len - 1, in.data(),
                                        c.block, out.data(), &len),
              VMCSP_ERR_PARAM);
    EXPECT_TRUE(Trace().empty());
}

class VmcspCbcTest : public VmcspFixture, public ::testing::WithParamInterface<EcbCase> {};

TEST_P(VmcspCbcTest, CbcInPiecesAgreesWithOpenSsl) {
    const EcbCase& c = GetParam();
    Open(1);
    using Init = int (*)(VMCSP_HANDLE, unsigned char*, const unsigned char*, const unsigned char*,
                         int, int);
    using Update = int (*)(VMCSP_HANDLE, unsigned char*, const unsigned char*, int, unsigned char*,
                           int*);
    using Final = int (*)(VMCSP_HANDLE, unsigned char*);
    // Init, update and final are chosen per family; the Card128 case is not run with this test.
    Init init = c.algorithm == VMCSP_ALG_DES    ? VMCSP_DESCBCInit
                : c.algorithm == VMCSP_ALG_3DES ? VMCSP_3DESCBCInit
                                                : VMCSP_AESCBCInit;
    Update update = c.algorithm == VMCSP_ALG_DES    ? VMCSP_DESCBCUpdate
                    : c.algorithm == VMCSP_ALG_3DES ? VMCSP_3DESCBCUpdate
                                                    : VMCSP_AESCBCUpdate;
    Final fin = c.algorithm == VMCSP_ALG_DES    ? VMCSP_DESCBCFinalize
                : c.algorithm == VMCSP_ALG_3DES ? VMCSP_3DESCBCFinalize
                                                : VMCSP_AESCBCFinalize;
    const size_t ctx_len = c.algorithm == VMCSP_ALG_DES    ? VMCSP_DESCBC_CTX_LEN
                           : c.algorithm == VMCSP_ALG_3DES ? VMCSP_3DESCBC_CTX_LEN
                                                           : VMCSP_AESCBC_CTX_LEN;
    Bytes key = Pattern(c.key_len, 0x51), iv = Pattern(c.block, 0x77);
    Bytes in = Pattern(c.block * 300, 0x21);
    // One block, then 2000 bytes, then the rest: with 8-byte blocks the input is 2400 bytes and
    // the last piece 392; with 16-byte blocks it is 4800 and 2784.
    const size_t pieces[] = {static_cast<size_t>(c.block), 2000, in.size() - 2000 - c.block};

    Bytes ctx(ctx_len + 8, 0xAB);  // 8 guard bytes after the context
    ASSERT_EQ(init(s_, ctx.data(), iv.data(), key.data(), c.key_len, VMCSP_ENCRYPT), 0);
    Bytes out(in.size());
    size_t at = 0;
    for (size_t p : pieces) {
        int len = 0;
        // The context carries the chaining value between calls, so the pieces must give the same
        // output as a single OpenSSL run.
        ASSERT_EQ(update(s_, ctx.data(), in.data() + at, static_cast<int>(p), out.data() + at, &len), 0);
        EXPECT_EQ(len, static_cast<int>(p));
        at += p;
    }
    EXPECT_EQ(out, Ossl(c.ossl_cbc, OsslKey(c, key), iv, true, in));
    ASSERT_EQ(fin(s_, ctx.data()), 0);
    EXPECT_EQ(Bytes(ctx.begin(), ctx.begin() + ctx_len), Bytes(ctx_len, 0));  // key wiped
    EXPECT_EQ(Bytes(ctx.begin() + ctx_len, ctx.end()), Bytes(8, 0xAB));

    // Deciphering in place, in other pieces.
    ASSERT_EQ(init(s_, ctx.data(), iv.data(), key.data(), c.key_len, VMCSP_DECRYPT), 0);
    at = 0;
    // Deciphered in two pieces, all but the last three blocks and then three blocks, with input
    // and output at the same address.
    for (size_t p : {in.size() - 3 * static_cast<size_t>(c.block), 3 * static_cast<size_t>(c.block)}) {
        int len = 0;
        ASSERT_EQ(update(s_, ctx.data(), out.data() + at, static_cast<int>(p), out.data() + at, &len), 0);
        at += p;
    }
    EXPECT_EQ(out, in);
    int len = 0;
    // A length of one block plus one byte is refused, and so is direction 7.
    EXPECT_EQ(update(s_, ctx.data(), in.data(), c.block + 1, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(init(s_, ctx.data(), iv.data(), key.data(), c.key_len, 7), VMCSP_ERR_PARAM);
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspSymmetricTest, ::testing::ValuesIn(kEcbCases),
                         [](const auto& info) { return std::string(info.param.name); });
// The CBC families: DES, triple DES (24 and 16-byte keys) and AES.
INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspCbcTest,
                         ::testing::Values(kEcbCases[0], kEcbCases[1], kEcbCases[2], kEcbCases[4],
                                           kEcbCases[5], kEcbCases[6]),
                         [](const auto& info) { return std::string(info.param.name); });

class VmcspSymmetric : public VmcspFixture {};

TEST_F(VmcspSymmetric, StoredKeysNeedTheOperator) {
    Open(3);
    // One manager is set up, and there is no operator password yet.
    SetUpManagers(1);
    Bytes key = Pattern(16, 0x61), in = Pattern(64, 2), out(64);
    ASSERT_EQ(VMCSP_PutSymmetricKey(s_, 5, key.data(), 16), 0);
    int status = 0, len = 0;
    ASSERT_EQ(VMCSP_GetKeyStatus(s_, VMCSP_KEY_SYMMETRIC, 5, &status), 0);
    // For a symmetric key the status is its length, 16 here, and it becomes 0 once the key is
    // deleted.
    EXPECT_EQ(status, 16);
    uint8_t got[32];
    ASSERT_EQ(VMCSP_GetSymmetricKey(s_, 5, got, &len), 0);
    EXPECT_EQ(Bytes(got, got + len), key);

    // Stored 16-byte key used as two-key triple DES on the card.
    ASSERT_EQ(VMCSP_3DESEncrypt(s_, 5, nullptr, 0, in.data(), 64, out.data(), &len), 0);
    // The stored key is used as two-key triple DES, so the reference extends it to K1 K2 K1, as
    // for kEcbCases[2].
    EXPECT_EQ(out, Ossl("DES-EDE3-ECB", OsslKey(kEcbCases[2], key), {}, true, in));

    // Once an operator password exists, the stored key is denied until an operator logs in.
    ASSERT_EQ(VMCSP_InitOperatorPassword(s_, reinterpret_cast<const uint8_t*>("op"), 2), 0);
    EXPECT_EQ(VMCSP_3DESEncrypt(s_, 5, nullptr, 0, in.data(), 64, out.data(), &len), VMRTL_SW_DENIED);
    EXPECT_EQ(VMCSP_OperatorLogin(s_, reinterpret_cast<const uint8_t*>("no"), 2), VMRTL_SW_PASSWORD);
    // A null password is refused as well.
    EXPECT_EQ(VMCSP_OperatorLogin(s_, nullptr, 0), VMRTL_SW_PASSWORD);
    // A second operator is added, and its password logs in.
    ASSERT_EQ(VMCSP_AddOneOperator(s_, reinterpret_cast<const uint8_t*>("op2"), 3), 0);
    ASSERT_EQ(VMCSP_OperatorLogin(s_, reinterpret_cast<const uint8_t*>("op2"), 3), 0);
    EXPECT_EQ(VMCSP_3DESEncrypt(s_, 5, nullptr, 0, in.data(), 64, out.data(), &len), 0);
    // Keys in the command need no login.
    ASSERT_EQ(VMCSP_OperatorLogout(s_), 0);
    EXPECT_EQ(VMCSP_AESEncrypt(s_, 0, key.data(), 16, in.data(), 64, out.data(), &len), 0);

    ASSERT_EQ(VMCSP_DelSymmetricKey(s_, 5), 0);
    ASSERT_EQ(VMCSP_GetKeyStatus(s_, VMCSP_KEY_SYMMETRIC, 5, &status), 0);
    EXPECT_EQ(status, 0);
    // Index 101 and a 12-byte key are refused.
    EXPECT_EQ(VMCSP_PutSymmetricKey(s_, 101, key.data(), 16), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_PutSymmetricKey(s_, 1, key.data(), 12), VMCSP_ERR_PARAM);
}

TEST_F(VmcspSymmetric, SystemMasterKeyMessagesCurrentAndOld) {
    Open(2);
    Bytes k1 = Pattern(16, 1), k2 = Pattern(16, 2), msg = Pattern(48, 3), out(48), back(48);
    int len = 0;
    // Before any system master key is set, the card reports none.
    EXPECT_EQ(VMCSP_EncMsgSystemMasterKeyCur(s_, msg.data(), 48, out.data(), &len), VMRTL_SW_NO_KEY);
    // Setting two keys in turn, each with Begin, Set and End, makes k2 current and k1 old.
    for (const Bytes* k : {&k1, &k2}) {
        ASSERT_EQ(VMCSP_SetSystemMasterKeyBegin(s_), 0);
        ASSERT_EQ(VMCSP_SetSystemMasterKey(s_, k->data(), 16), 0);
        ASSERT_EQ(VMCSP_SetSystemMasterKeyEnd(s_), 0);
    }
    ASSERT_EQ(VMCSP_EncMsgSystemMasterKeyCur(s_, msg.data(), 48, out.data(), &len), 0);
    // Current messages match AES-128-ECB under k2, and old ones match it under k1.
    EXPECT_EQ(out, Ossl("AES-128-ECB", k2, {}, true, msg));
    ASSERT_EQ(VMCSP_DecMsgSystemMasterKeyCur(s_, out.data(), 48, back.data(), &len), 0);
    EXPECT_EQ(back, msg);
    ASSERT_EQ(VMCSP_EncMsgSystemMasterKeyOld(s_, msg.data(), 48, out.data(), &len), 0);
    EXPECT_EQ(out, Ossl("AES-128-ECB", k1, {}, true, msg));
    ASSERT_EQ(VMCSP_DecMsgSystemMasterKeyOld(s_, out.data(), 48, back.data(), &len), 0);
    EXPECT_EQ(back, msg);
    // 40 bytes is not a multiple of 16 and is refused; an 8-byte key is refused too.
    EXPECT_EQ(VMCSP_EncMsgSystemMasterKeyCur(s_, msg.data(), 40, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_SetSystemMasterKey(s_, k1.data(), 8), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_SetSystemMasterKeyEnd(s_), VMRTL_SW_SEQUENCE);  // nothing begun
}

}  // namespace
}  // namespace vmcsp_test
