// SJY1 card library operations on the virtual cards: argument checks before any card is
// used, card statuses, managers and operators, raw RSA against OpenSSL, key generation,
// session keys, master keys, EEPROM, backup and restore.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "tests/cardlibs/krcsp/krcsp_fixture.h"

namespace krcsp_test {
namespace {

// An empty subclass for the operation tests.
class KrcspOps : public KrcspTest {};

// ---- argument checks: each fails with its code before a card is used ----

struct EdgeCase {
    // Shown by PrintTo and used as the generated test name.
    const char* name;
    // Gets the context of two open cards and returns the library's result, which is 1 on refusal.
    std::function<int(void*)> call;
    // The last error code the call must leave behind.
    uint32_t code;
};

// Each case goes one step beyond what a passing test below uses, so the check that catches it has
// to run before any command is sent.
const EdgeCase kEdgeCases[] = {
    {"Random256",
     [](void* c) {
         unsigned char b[256];
         // 256 bytes, one more than the 255 that RandomNumbersUpTo255Bytes reads.
         return KRCSP_GenerateRandomNumber(c, 256, b);
     },
     0x30000054},
    {"PrivateRaw127",
     [](void* c) {
         unsigned char in[128] = {}, out[128];
         int len = 0;
         // 127 input bytes, where the raw operations take a 128-byte block.
         return KRCSP_RSAPrivateKeyDecryRaw(c, 1, nullptr, in, 127, out, &len);
     },
     0x30000054},
    {"PublicRaw127",
     [](void* c) {
         unsigned char in[128] = {}, out[128];
         int len = 0;
         return KRCSP_RSAPublicKeyEncryRaw(c, 1, nullptr, in, 127, out, &len);
     },
     0x30000054},
    {"Session12",
     [](void* c) {
         unsigned char key[16] = {}, in[16] = {}, out[16];
         int len = 0;
         // 12 bytes, where 16 works in SessionKeyCipherTakesOneExchangePerBlock.
         return KRCSP_SessionKeyEncry(c, 1, 128, key, in, 12, out, &len);
     },
     0x30000054},
    {"Session4096",
     [](void* c) {
         std::vector<unsigned char> in(4096), out(4096);
         unsigned char key[16] = {};
         int len = 0;
         // 4096 bytes, with algorithm and key size as in the passing session tests.
         return KRCSP_SessionKeyDecry(c, 1, 128, key, in.data(), 4096, out.data(), &len);
     },
     0x30000054},
    {"Generate2048",
     [](void* c) {
         KRCSP_RSA_PUBLIC_KEY pub;
         KRCSP_RSA_PRIVATE_KEY priv;
         // 2048 bits; every key generated elsewhere is 1024 bits.
         return KRCSP_GenerateRSAKeyPair(c, 0, 2048, 65537, &pub, &priv);
     },
     0x30000055},
    {"GenerateExponent17",
     [](void* c) {
         KRCSP_RSA_PUBLIC_KEY pub;
         KRCSP_RSA_PRIVATE_KEY priv;
         // Exponent 17, where 3 and 65537 are accepted.
         return KRCSP_GenerateRsaKeyPair(c, 1, 1024, 17, &pub, &priv);
     },
     0x30000055},
    {"GenerateSlot6",
     [](void* c) {
         KRCSP_RSA_PUBLIC_KEY pub;
         KRCSP_RSA_PRIVATE_KEY priv;
         // Slot 6 is refused for generation, although KRCSP_CRSAPrivateKeyDecryRaw accepts slot 6
         // in RawOperationsAgreeWithOpenSSL: the slot range depends on the call.
         return KRCSP_GenerateRSAKeyPair(c, 6, 1024, 3, &pub, &priv);
     },
     0x30000053},
    {"CopyFrom6", [](void* c) { return KRCSP_CopyRSAKeyPair(c, 6, 1); }, 0x30000053},
    {"CopyTo0", [](void* c) { return KRCSP_CopyRsaKeyPair(c, 1, 0); }, 0x30000053},
    {"PutSlot0",
     [](void* c) {
         KRCSP_RSA_PUBLIC_KEY pub = {};
         KRCSP_RSA_PRIVATE_KEY priv = {};
         // Slot 0 is refused for storing, though the raw operations accept slot 0 when a record is
         // passed in.
         return KRCSP_PutRsaKeyPair(c, 0, &pub, &priv);
     },
     0x30000053},
    {"PutPublicExponent5",
     [](void* c) {
         KRCSP_RSA_PUBLIC_KEY pub = {};
         KRCSP_RSA_PRIVATE_KEY priv = {};
         pub.bits = 1024;
         // Exponents are big-endian over 128 bytes, so the last byte alone makes e = 5.
         pub.exponent[127] = 5;
         return KRCSP_PutRsaKeyPair(c, 1, &pub, &priv);
     },
     0x30000055},
    {"GetPubKeySlot0",
     [](void* c) {
         KRCSP_RSA_PUBLIC_KEY p;
         return KRCSP_GetPubKey(c, 0, &p);
     },
     0x30000053},
    {"PrivateRawSlot7",
     [](void* c) {
         unsigned char in[128] = {}, out[128];
         int len = 0;
         // Slot 7, one beyond the highest slot accepted anywhere in these tests.
         return KRCSP_RSAPrivateKeyDecryRaw(c, 7, nullptr, in, 128, out, &len);
     },
     0x30000053},
    {"PrivateRawHostKeyMissing",
     [](void* c) {
         unsigned char in[128] = {}, out[128];
         int len = 0;
         // Slot 0 with no private record: the slot is valid, but there is nothing to compute with.
         return KRCSP_RSAPrivateKeyDecryRaw(c, 0, nullptr, in, 128, out, &len);
     },
     0x30000013},
    {"SessionAlgorithm2",
     [](void* c) {
         unsigned char k[16];
         // Algorithm 2, where 1 is accepted.
         return KRCSP_GenerateSessionKey(c, 2, 128, k);
     },
     0x30000070},
    {"SessionBits64",
     [](void* c) {
         unsigned char k[16];
         return KRCSP_GenerateSessionKey(c, 1, 64, k);
     },
     0x30000071},
    {"AppMasterKey12",
     [](void* c) {
         unsigned char d[16] = {};
         // 12 bytes, where the master key calls accept 16 and 24.
         return KRCSP_EncMsgAppMasterKeyCur(c, d, 12);
     },
     0x30000054},
    {"AppMasterKey0",
     [](void* c) {
         unsigned char d[16] = {}, o[16];
         // A length of zero.
         return KRCSP_DecMsgAppMasterKeyOld(c, d, 0, o);
     },
     0x30000054},
    {"TwoManagerFlags", [](void* c) { return KRCSP_InitManagerPasswordBegin(c, 1, 1, 0, 0, 2); },
     0x10000017},
    {"EepromTooLong",
     [](void* c) {
         std::vector<unsigned char> b(5000);
         // 5000 bytes from offset 0.
         return KRCSP_ReadEeprom(c, 0, 5000, b.data());
     },
     0x30000054},
    {"EepromNegative",
     [](void* c) {
         unsigned char b[4] = {};
         // An offset of -1.
         return KRCSP_WriteEeprom(c, -1, b, 4);
     },
     0x30000054},
    {"BackupNoBuffer",
     [](void* c) {
         int len = 8192;
         // A null buffer, even with a length that would be enough room.
         return KRCSP_BackupKey(c, nullptr, &len);
     },
     0x30000054},
    {"CPrivateSlot0",
     [](void* c) {
         unsigned char in[128] = {}, out[128];
         int len = 0;
         // The C variant refuses slot 0, which the plain private operation accepts with a record.
         return KRCSP_CRSAPrivateKeyDecryRaw(c, 0, nullptr, in, 128, out, &len);
     },
     0x30000053},
};

// gtest prints a parameter with this, so failures show the case name rather than the struct's
// bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class KrcspEdge : public KrcspOps, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(KrcspEdge, FailsWithItsCodeBeforeAnyCardIsUsed) {
    // Two cards, so a command sent to either one would show in TotalCommands.
    void* ctx = Open(2);
    uint64_t before = TotalCommands();
    EXPECT_EQ(GetParam().call(ctx), 1);
    EXPECT_EQ(LastCode(), GetParam().code);
    // Unchanged counters on both cards show that the refusal came before any exchange.
    EXPECT_EQ(TotalCommands(), before);
}

// The case names become the test names, so they must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KrcspEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- card answers ----

TEST_F(KrcspOps, RandomNumbersUpTo255Bytes) {
    void* ctx = Open(1);
    unsigned char buf[256];
    // 0xEE marks the bytes the call must leave alone.
    memset(buf, 0xEE, sizeof(buf));
    ASSERT_EQ(KRCSP_GenerateRandomNumber(ctx, 255, buf), 0);
    EXPECT_EQ(buf[255], 0xEE);  // exactly 255 bytes written
    int zeros = 0;
    for (int i = 0; i < 255; ++i) zeros += buf[i] == 0;
    // Among 255 random bytes about one zero is expected; 20 or more would point to a buffer not
    // filled with random data.
    EXPECT_LT(zeros, 20);
    // A zero length is accepted even with no buffer.
    EXPECT_EQ(KRCSP_GenerateRandomNumber(ctx, 0, nullptr), 0);
    EXPECT_EQ(KRCSP_GenerateRandomNumber(ctx, 5, buf), 0);
}

TEST_F(KrcspOps, CardStatusOtherThanZeroLeavesTheLastError) {
    void* ctx = Open(1);
    unsigned char buf[256];
    // This sets a last error before any card is used, so the calls below can show that they leave
    // it alone.
    ASSERT_EQ(KRCSP_GenerateRandomNumber(ctx, 300, buf), 1);  // last error 0x30000054
    // Forced statuses last until they are set back; only instruction 2 is cleared below, and that
    // is enough for the status read.
    ASSERT_EQ(Sjy1SimForceStatus(0, 2, 1), 0);
    ASSERT_EQ(Sjy1SimForceStatus(0, 144, 1), 0);
    unsigned short st[2];
    EXPECT_EQ(KRCSP_GetCSPStatus(ctx, st), 1);
    EXPECT_EQ(KRCSP_GenerateRandomNumber(ctx, 16, buf), 1);
    KRCSP_RSA_PUBLIC_KEY pub;
    EXPECT_EQ(KRCSP_GetPubKey(ctx, 1, &pub), 1);  // the status fetch fails first
    // Three failures by card status left the earlier code in place.
    EXPECT_EQ(LastCode(), 0x30000054u);
    ASSERT_EQ(Sjy1SimForceStatus(0, 2, 0), 0);
    EXPECT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
}

TEST_F(KrcspOps, EmptySlotHasNoPublicKey) {
    void* ctx = Open(1);
    KRCSP_RSA_PUBLIC_KEY pub;
    // Slot 3 is in range but empty on a fresh card; it gets the same code as the out-of-range slot
    // cases.
    EXPECT_EQ(KRCSP_GetPubKey(ctx, 3, &pub), 1);
    EXPECT_EQ(LastCode(), 0x30000053u);
    EXPECT_EQ(KRCSP_DeleteRsaKeyPair(ctx, 3), 1);
    EXPECT_EQ(LastCode(), 0x30000053u);
}

TEST_F(KrcspOps, ManagerSetUpLoginAddAndDelete) {
    void* ctx = Open(2);
    // Starts the set-up on a fresh pair of cards; each export then defines the next manager with
    // its own password.
    ASSERT_EQ(KRCSP_InitManagerPasswordBegin(ctx, 1, 1, 1, 0, 0), 0);
    for (int k = 1; k <= 3; ++k)
        ASSERT_EQ(KRCSP_ExportManagerPasswordToCard(ctx, 0x1110 + k), 0) << k;
    ASSERT_EQ(KRCSP_InitManagerPasswordEnd(ctx), 0);
    // Both cards received the same set-up.
    EXPECT_EQ(Digest(0), Digest(1));

    unsigned short st[2];
    ASSERT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
    EXPECT_EQ(st[0], 0x0700);  // managers 1-3 defined, none logged in
    unsigned short count[2];
    ASSERT_EQ(KRCSP_GetManagerCount(ctx, count), 0);
    EXPECT_EQ(count[0], 3);

    // One manager: logged in, no permission yet.
    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_MANAGER, 3), 0);
    int number = 0;
    ASSERT_EQ(KRCSP_CheckOneManagerPassword(ctx, &number), 0);
    EXPECT_EQ(number, 3);
    ASSERT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
    // A logged-in manager k shows as bit k + 2, so manager 3 sets bit 5.
    EXPECT_EQ(st[0], 0x0700 | 1 << 5);
    EXPECT_EQ(KRCSP_AddOneManagerBegin(ctx, 4), 1);
    // One logged-in manager is not enough to add another; SlotKeysNeedManagersAndReachEveryCard
    // gets the same code with no managers at all.
    EXPECT_EQ(LastCode(), 0x30000051u);

    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_MANAGER, 1), 0);
    ASSERT_EQ(KRCSP_CheckOneManagerPassword(ctx, &number), 0);
    ASSERT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
    // Manager 1 adds bit 3, and with two managers logged in, 0x02 appears as well.
    EXPECT_EQ(st[0], 0x0700 | 1 << 3 | 1 << 5 | 0x02);

    EXPECT_EQ(KRCSP_AddOneManagerBegin(ctx, 2), 1);
    // Manager 2 already exists.
    EXPECT_EQ(LastCode(), 0x30000050u);
    EXPECT_EQ(KRCSP_DelOneManager(ctx, 2), 1);  // three managers must remain
    EXPECT_EQ(LastCode(), 0x10000017u);
    // With manager 5 added there are four, so deleting manager 2 later still leaves three.
    ASSERT_EQ(KRCSP_AddOneManagerBegin(ctx, 5), 0);
    ASSERT_EQ(KRCSP_AddOneManagerEnd(ctx, 0x5555), 0);
    // Manager 4 was never defined.
    EXPECT_EQ(KRCSP_DelOneManager(ctx, 4), 1);
    EXPECT_EQ(LastCode(), 0x30000052u);
    ASSERT_EQ(KRCSP_DelOneManager(ctx, 2), 0);
    ASSERT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
    EXPECT_EQ(st[0] & 0x1F00, 0x1500);  // managers 1, 3, 5
    EXPECT_EQ(Digest(0), Digest(1));

    // A changed password: the old IC card no longer logs in (a card's refusal).
    ASSERT_EQ(KRCSP_ChgManagerPasswordBegin(ctx, 3), 0);
    // The new password is 0x3333; the insert below logs in with the card issued for it.
    ASSERT_EQ(KRCSP_ChgManagerPasswordEnd(ctx, 0x3333), 0);
    ASSERT_EQ(KRCSP_Manager_Logout(ctx), 0);
    // After the logout no manager is logged in, so the change is refused.
    EXPECT_EQ(KRCSP_ChgManagerPasswordBegin(ctx, 3), 1);
    EXPECT_EQ(LastCode(), 0x30000051u);
    // Manager 3's first card holds its first password, 0x1113, low byte first.
    Sjy1IcCard old = {SJY1_IC_MANAGER, 3, {0x13, 0x11}};
    ASSERT_EQ(Sjy1SimWriteIcCard(&old), 0);
    EXPECT_EQ(KRCSP_CheckOneManagerPassword(ctx, &number), 1);
    // A refusal by the card leaves last error 0, unlike the library's own checks.
    EXPECT_EQ(LastCode(), 0u);
    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_MANAGER, 3), 0);
    EXPECT_EQ(KRCSP_CheckOneManagerPassword(ctx, &number), 0);
    EXPECT_EQ(KRCSP_BackupOneManager(ctx, 3), 0);
    // Only manager 3 has logged in since the logout.
    EXPECT_EQ(KRCSP_BackupOneManager(ctx, 1), 1);
    EXPECT_EQ(LastCode(), 0x30000051u);
}

TEST_F(KrcspOps, OperatorsLogInAndOut) {
    // On provisioned cards the reader already holds operator 1's card.
    void* ctx = OpenProvisioned(2);
    int number = 0;
    ASSERT_EQ(KRCSP_OperatorLogin(ctx, &number), 0);
    EXPECT_EQ(number, 1);
    unsigned short st[2];
    ASSERT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
    // 0x04 is set while an operator is logged in.
    EXPECT_TRUE(st[0] & 0x04);
    ASSERT_EQ(KRCSP_OperatorLogout(ctx, number), 0);
    ASSERT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
    EXPECT_FALSE(st[0] & 0x04);

    // A new operator, issued on card 1 and taken over by card 2.
    LoginManagers(ctx);
    // This needs the manager login above; the new operator gets number 2, whose card InsertIcCard
    // finds next.
    ASSERT_EQ(KRCSP_ExportOperatorPasswordToCard(ctx, 0x0202), 0);
    EXPECT_EQ(Digest(0), Digest(1));
    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 2), 0);
    ASSERT_EQ(KRCSP_OperatorLogin(ctx, &number), 0);
    EXPECT_EQ(number, 2);
    // The operator types a new password into the IC card; every card takes it.
    ASSERT_EQ(KRCSP_ChgOperatorPasswordBegin(ctx), 0);
    Sjy1IcCard ic;
    ASSERT_EQ(Sjy1SimReadIcCard(&ic), 0);
    // The secret is changed in the reader between Begin and End, and End carries the new value to
    // both cards.
    ic.secret[0] ^= 0xFF;
    ASSERT_EQ(Sjy1SimWriteIcCard(&ic), 0);
    ASSERT_EQ(KRCSP_ChgOperatorPasswordEnd(ctx), 0);
    EXPECT_EQ(Digest(0), Digest(1));
    // The changed card, still in the reader, logs in.
    ASSERT_EQ(KRCSP_OperatorLogin(ctx, &number), 0);
}

// ---- RSA against OpenSSL ----

struct PkeyDeleter {
    // Lets Pkey free the key with EVP_PKEY_free.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Makes a fresh 1024-bit key with public exponent e; on failure k stays null and the tests'
// ASSERT_TRUE catches it.
Pkey MakeKey(unsigned long e) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* ebn = BN_new();
    BN_set_word(ebn, e);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_rsa_keygen_bits(c, 1024);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(c, ebn);
    EVP_PKEY_keygen(c, &k);
    BN_free(ebn);
    EVP_PKEY_CTX_free(c);
    return Pkey(k);
}

// Writes the parameter big-endian, left-padded with zeros to exactly len bytes; a value longer
// than len fails the second assertion.
void PutBig(EVP_PKEY* k, const char* param, unsigned char* out, int len) {
    BIGNUM* b = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, param, &b), 1) << param;
    ASSERT_EQ(BN_bn2binpad(b, out, len), len);
    BN_clear_free(b);
}

// The RSAREF records of an OpenSSL key (p = first factor, coefficient = q⁻¹ mod p).
void ToRecords(EVP_PKEY* k, KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv) {
    memset(pub, 0, sizeof(*pub));
    memset(priv, 0, sizeof(*priv));
    // 1024 bits give a 128-byte modulus and exponents, and 64-byte primes, prime exponents and
    // coefficient.
    pub->bits = priv->bits = 1024;
    PutBig(k, OSSL_PKEY_PARAM_RSA_N, pub->modulus, 128);
    // For example, e = 65537 ends up as the last three bytes 01 00 01, with the rest zero.
    PutBig(k, OSSL_PKEY_PARAM_RSA_E, pub->exponent, 128);
    memcpy(priv->modulus, pub->modulus, 128);
    memcpy(priv->publicExponent, pub->exponent, 128);
    PutBig(k, OSSL_PKEY_PARAM_RSA_D, priv->exponent, 128);
    PutBig(k, OSSL_PKEY_PARAM_RSA_FACTOR1, priv->prime[0], 64);
    PutBig(k, OSSL_PKEY_PARAM_RSA_FACTOR2, priv->prime[1], 64);
    PutBig(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->primeExponent[0], 64);
    PutBig(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->primeExponent[1], 64);
    PutBig(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->coefficient, 64);
}

// An OpenSSL key from the library's private record.
Pkey FromRecord(const KRCSP_RSA_PRIVATE_KEY& r) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> nums;
    // The BIGNUMs are kept in nums and freed only after OSSL_PARAM_BLD_to_param, which reads them.
    auto add = [&](const char* name, const unsigned char* p, int len) {
        BIGNUM* b = BN_bin2bn(p, len, nullptr);
        nums.push_back(b);
        OSSL_PARAM_BLD_push_BN(bld, name, b);
    };
    add(OSSL_PKEY_PARAM_RSA_N, r.modulus, 128);
    add(OSSL_PKEY_PARAM_RSA_E, r.publicExponent, 128);
    add(OSSL_PKEY_PARAM_RSA_D, r.exponent, 128);
    add(OSSL_PKEY_PARAM_RSA_FACTOR1, r.prime[0], 64);
    add(OSSL_PKEY_PARAM_RSA_FACTOR2, r.prime[1], 64);
    add(OSSL_PKEY_PARAM_RSA_EXPONENT1, r.primeExponent[0], 64);
    add(OSSL_PKEY_PARAM_RSA_EXPONENT2, r.primeExponent[1], 64);
    add(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.coefficient, 64);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(c);
    // Builds a full key pair; if the data is refused, k stays null and the caller's ASSERT_TRUE
    // fails.
    EVP_PKEY_fromdata(c, &k, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : nums) BN_clear_free(b);
    return Pkey(k);
}

// Runs raw RSA without padding on one 128-byte block, decrypting on the private side and
// encrypting on the public side; any failure returns an empty vector, which the size checks in the
// tests catch.
std::vector<unsigned char> OsslRaw(EVP_PKEY* k, bool priv, const unsigned char* in) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    std::vector<unsigned char> out(128);
    size_t len = out.size();
    int ok = priv ? EVP_PKEY_decrypt_init(c) : EVP_PKEY_encrypt_init(c);
    ok = ok > 0 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) > 0 &&
         (priv ? EVP_PKEY_decrypt(c, out.data(), &len, in, 128)
               : EVP_PKEY_encrypt(c, out.data(), &len, in, 128)) > 0;
    EVP_PKEY_CTX_free(c);
    if (!ok) return {};
    out.resize(len);
    return out;
}

// A 128-byte block below the modulus (top byte 0).
std::vector<unsigned char> Block(unsigned seed) {
    std::vector<unsigned char> b(128);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 3));
    // Zeroing the top byte keeps the block below 2^1016, and so below any 1024-bit modulus, whose
    // top bit is set.
    b[0] = 0;
    return b;
}

// Parameterised by the public exponent.
class KrcspRsa : public KrcspOps, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(KrcspRsa, RawOperationsAgreeWithOpenSSL) {
    void* ctx = OpenProvisioned(2);
    LoginManagers(ctx);
    Pkey key = MakeKey(GetParam());
    ASSERT_TRUE(key);
    KRCSP_RSA_PUBLIC_KEY pub;
    KRCSP_RSA_PRIVATE_KEY priv;
    ToRecords(key.get(), &pub, &priv);
    // This needs managers logged in; slot 1 then holds the OpenSSL key on both cards.
    ASSERT_EQ(KRCSP_PutRsaKeyPair(ctx, 1, &pub, &priv), 0) << std::hex << LastCode();
    EXPECT_EQ(Digest(0), Digest(1));

    KRCSP_RSA_PUBLIC_KEY back;
    ASSERT_EQ(KRCSP_GetPubKey(ctx, 1, &back), 0);
    // The record read back must equal the stored one byte for byte.
    EXPECT_EQ(memcmp(&back, &pub, sizeof(pub)), 0);

    std::vector<unsigned char> in = Block(static_cast<unsigned>(GetParam()));
    std::vector<unsigned char> want_pub = OsslRaw(key.get(), false, in.data());
    std::vector<unsigned char> want_priv = OsslRaw(key.get(), true, in.data());
    ASSERT_EQ(want_pub.size(), 128u);
    ASSERT_EQ(want_priv.size(), 128u);
    unsigned char out[128];
    int len = 0;
    // Slot 0 computes with the records passed in, slot 1 with the key stored on the card; both
    // must match OpenSSL.
    for (int slot : {0, 1}) {
        ASSERT_EQ(KRCSP_RSAPublicKeyEncryRaw(ctx, slot, &pub, in.data(), 128, out, &len), 0)
            << slot;
        EXPECT_EQ(len, 128);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 128), want_pub) << slot;
        ASSERT_EQ(KRCSP_RSAPrivateKeyDecryRaw(ctx, slot, &priv, in.data(), 128, out, &len), 0)
            << slot;
        EXPECT_EQ(std::vector<unsigned char>(out, out + 128), want_priv) << slot;
    }
    // The C variant is checked on slot 1 and on slot 6.
    for (int slot : {1, 6}) {
        ASSERT_EQ(KRCSP_CRSAPrivateKeyDecryRaw(ctx, slot, &priv, in.data(), 128, out, &len), 0)
            << slot;
        EXPECT_EQ(std::vector<unsigned char>(out, out + 128), want_priv) << slot;
    }

    // A record whose primes do not make up the modulus is refused before any card.
    KRCSP_RSA_PRIVATE_KEY bad = priv;
    // Flips bit 1 of the last byte of the second prime, so p · q no longer equals the modulus.
    bad.prime[1][63] ^= 2;
    uint64_t before = TotalCommands();
    EXPECT_EQ(KRCSP_RSAPrivateKeyDecryRaw(ctx, 0, &bad, in.data(), 128, out, &len), 1);
    EXPECT_EQ(LastCode(), 0x30000013u);
    EXPECT_EQ(KRCSP_PutRsaKeyPair(ctx, 2, &pub, &bad), 1);
    EXPECT_EQ(LastCode(), 0x30000013u);
    // Neither refusal sent a command to either card.
    EXPECT_EQ(TotalCommands(), before);
}

INSTANTIATE_TEST_SUITE_P(Exponents, KrcspRsa, ::testing::Values(3ul, 65537ul));

TEST_F(KrcspOps, GeneratedHostKeyIsAWorkingKey) {
    void* ctx = Open(1);
    KRCSP_RSA_PUBLIC_KEY pub;
    KRCSP_RSA_PRIVATE_KEY priv;
    for (int e : {3, 65537}) {
        // Slot 0 generation returns the pair to the caller.
        ASSERT_EQ(KRCSP_GenerateRSAKeyPair(ctx, 0, 1024, e, &pub, &priv), 0) << e;
        EXPECT_EQ(pub.bits, 1024u);
        EXPECT_EQ(memcmp(pub.modulus, priv.modulus, 128), 0);
        Pkey key = FromRecord(priv);
        ASSERT_TRUE(key);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_private_check(c), 1) << e;  // d, the factors and the CRT values
        EXPECT_EQ(EVP_PKEY_pairwise_check(c), 1) << e;
        EVP_PKEY_CTX_free(c);
        std::vector<unsigned char> in = Block(e);
        unsigned char out[128];
        int len = 0;
        // The card's private operation with the returned record matches OpenSSL's with the same
        // key.
        ASSERT_EQ(KRCSP_RSAPrivateKeyDecryRaw(ctx, 0, &priv, in.data(), 128, out, &len), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 128), OsslRaw(key.get(), true, in.data()));
    }
    // The exponent 3 shows in the last byte of the big-endian field.
    ASSERT_EQ(KRCSP_GenerateCRsaKeyPair(ctx, 0, 1024, 3, &pub, &priv), 0);
    EXPECT_EQ(pub.exponent[127], 3);
}

TEST_F(KrcspOps, SlotKeysNeedManagersAndReachEveryCard) {
    void* ctx = OpenProvisioned(2);
    KRCSP_RSA_PUBLIC_KEY pub, got;
    KRCSP_RSA_PRIVATE_KEY priv;
    // Slot keys cannot be made without managers logged in.
    EXPECT_EQ(KRCSP_GenerateRsaKeyPair(ctx, 1, 1024, 65537, &pub, &priv), 1);
    EXPECT_EQ(LastCode(), 0x30000051u);
    LoginManagers(ctx);
    // Null outputs are accepted; the key stays on the cards.
    ASSERT_EQ(KRCSP_GenerateRsaKeyPair(ctx, 1, 1024, 65537, nullptr, nullptr), 0);
    EXPECT_EQ(Sjy1SimSlotOccupied(0, 1), 1);
    EXPECT_EQ(Sjy1SimSlotOccupied(1, 1), 1);
    // Copies slot 1 into slot 4; both slots then give the same public key.
    ASSERT_EQ(KRCSP_CopyRSAKeyPair(ctx, 1, 4), 0);
    ASSERT_EQ(KRCSP_GetPubKey(ctx, 4, &got), 0);
    ASSERT_EQ(KRCSP_GetPubKey(ctx, 1, &pub), 0);
    EXPECT_EQ(memcmp(&got, &pub, sizeof(pub)), 0);
    EXPECT_EQ(Digest(0), Digest(1));

    // The operator uses the slot key; the public operation undoes the private one.
    int number = 0;
    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 1), 0);
    ASSERT_EQ(KRCSP_OperatorLogin(ctx, &number), 0);
    std::vector<unsigned char> in = Block(9);
    unsigned char sig[128], back[128];
    int len = 0;
    ASSERT_EQ(KRCSP_RSAPrivateKeyDecryRaw(ctx, 4, nullptr, in.data(), 128, sig, &len), 0);
    ASSERT_EQ(KRCSP_RSAPublicKeyEncryRaw(ctx, 1, nullptr, sig, 128, back, &len), 0);
    // Slot 4 signs and slot 1 checks, which gives the block back only because the copy holds the
    // same key.
    EXPECT_EQ(std::vector<unsigned char>(back, back + 128), in);

    // Deleting slot 4 leaves slot 1 in place.
    ASSERT_EQ(KRCSP_DeleteRSAKeyPair(ctx, 4), 0);
    EXPECT_EQ(KRCSP_GetPubKey(ctx, 4, &got), 1);
    EXPECT_EQ(LastCode(), 0x30000053u);
    EXPECT_EQ(Digest(0), Digest(1));
}

// ---- session key, master keys, EEPROM, backup ----

TEST_F(KrcspOps, SessionKeyCipherTakesOneExchangePerBlock) {
    void* ctx = Open(1);
    unsigned char key[16];
    ASSERT_EQ(KRCSP_GenerateSessionKey(ctx, 1, 128, key), 0);
    unsigned char in[16], enc[16], dec[16];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(i * 17);
    int len = 0;
    // Instruction 113's counter on card 0 is read before and after the encryption.
    uint32_t before = Count(0, 113);
    ASSERT_EQ(KRCSP_SessionKeyEncry(ctx, 1, 128, key, in, 16, enc, &len), 0);
    EXPECT_EQ(len, 16);
    // 16 bytes cost two exchanges, one per 8-byte block.
    EXPECT_EQ(Count(0, 113), before + 2);
    // The card's cipher: two-key triple DES, each 8-byte block on its own.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    unsigned char want[16];
    int outl = 0;
    // des_ede_ecb takes the 16-byte key as two DES keys; ECB with padding off turns 16 input bytes
    // into 16 output bytes.
    EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, want, &outl, in, 16);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(memcmp(enc, want, 16), 0);
    ASSERT_EQ(KRCSP_SessionKeyDecry(ctx, 1, 128, key, enc, 16, dec, &len), 0);
    EXPECT_EQ(memcmp(dec, in, 16), 0);
}

TEST_F(KrcspOps, MasterKeysAreSetOnEveryCardAndRotate) {
    void* ctx = OpenProvisioned(2);
    unsigned char plain[24], data[24], out[24];
    for (int i = 0; i < 24; ++i) plain[i] = static_cast<unsigned char>(200 - i);
    memcpy(data, plain, sizeof(data));
    // Setting the application master key needs managers.
    EXPECT_EQ(KRCSP_SetAppMasterKeyBegin(ctx), 1);
    EXPECT_EQ(LastCode(), 0x30000051u);
    LoginManagers(ctx);
    ASSERT_EQ(KRCSP_SetAppMasterKeyBegin(ctx), 0);
    ASSERT_EQ(KRCSP_SetAppMasterKeyEnd(ctx), 0);
    EXPECT_EQ(Digest(0), Digest(1));
    // Encryption is in place: data now holds the ciphertext, which the next check compares with
    // plain.
    ASSERT_EQ(KRCSP_EncMsgAppMasterKeyCur(ctx, data, 24), 0);
    EXPECT_NE(memcmp(data, plain, 24), 0);
    ASSERT_EQ(KRCSP_DecMsgAppMasterKeyCur(ctx, data, 24, out), 0);
    EXPECT_EQ(memcmp(out, plain, 24), 0);
    // After the next change the old current key is the old key.
    ASSERT_EQ(KRCSP_SetAppMasterKeyBegin(ctx), 0);
    ASSERT_EQ(KRCSP_SetAppMasterKeyEnd(ctx), 0);
    // The ciphertext made under the first key still decrypts under the key now kept as old.
    ASSERT_EQ(KRCSP_DecMsgAppMasterKeyOld(ctx, data, 24, out), 0);
    EXPECT_EQ(memcmp(out, plain, 24), 0);
    EXPECT_EQ(Digest(0), Digest(1));

    // The SJY master key from two parts; translated data is under the current key.
    const unsigned char p1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, p2[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(KRCSP_SetSjyMasterKeyBegin(ctx), 0);
    // Parts are entered in order; the key is p1 followed by p2, as built below.
    ASSERT_EQ(KRCSP_InputSjyMasterKeyPart(ctx, p1), 0);
    ASSERT_EQ(KRCSP_InputSjyMasterKeyPart(ctx, p2), 0);
    ASSERT_EQ(KRCSP_SetSjyMasterKeyEnd(ctx), 0);
    EXPECT_EQ(Digest(0), Digest(1));
    unsigned char sjykey[16];
    memcpy(sjykey, p1, 8);
    memcpy(sjykey + 8, p2, 8);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    unsigned char under_sjy[16];
    int outl = 0;
    EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, sjykey, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, under_sjy, &outl, plain, 16);
    EVP_CIPHER_CTX_free(c);
    // Translation rewrites under_sjy in place under the current application master key, which
    // DecMsgAppMasterKeyCur then undoes.
    ASSERT_EQ(KRCSP_TranslateSjyMasterKey(ctx, under_sjy, 16), 0);
    ASSERT_EQ(KRCSP_DecMsgAppMasterKeyCur(ctx, under_sjy, 16, out), 0);
    EXPECT_EQ(memcmp(out, plain, 16), 0);
}

TEST_F(KrcspOps, EepromWritesReachEveryCard) {
    void* ctx = Open(2);
    const unsigned char data[7] = {'T', 'A', 'R', 'N', '-', 'S', 'J'};
    // Writes 7 bytes at offset 4 on both cards.
    ASSERT_EQ(KRCSP_WriteEeprom(ctx, 4, data, 7), 0);
    EXPECT_EQ(Digest(0), Digest(1));
    unsigned char back[8];
    memset(back, 0xEE, sizeof(back));
    ASSERT_EQ(KRCSP_ReadEeprom(ctx, 4, 7, back), 0);
    EXPECT_EQ(memcmp(back, data, 7), 0);
    // The byte after the 7 read still holds its marker.
    EXPECT_EQ(back[7], 0xEE);
    // Beyond the card's EEPROM: the card refuses.
    EXPECT_EQ(KRCSP_ReadEeprom(ctx, 8190, 4, back), 1);
    // As with the manager login the card refused, the last error is 0.
    EXPECT_EQ(LastCode(), 0u);
    ASSERT_EQ(KRCSP_InitEepromAll(ctx), 0);
    ASSERT_EQ(KRCSP_ReadEeprom(ctx, 4, 7, back), 0);
    // InitEepromAll cleared the bytes written earlier.
    EXPECT_EQ(back[0], 0);
    ASSERT_EQ(KRCSP_DisableAllInit(ctx), 0);
    // After DisableAllInit both init calls are refused, while ChgRandSeed still works.
    EXPECT_EQ(KRCSP_InitEepromAll(ctx), 1);
    EXPECT_EQ(KRCSP_ChgRandSeed(ctx), 0);
    EXPECT_EQ(KRCSP_InitIcCard(ctx), 1);
}

TEST_F(KrcspOps, BackupAndRestoreTheCardKeys) {
    void* ctx = OpenProvisioned(2);
    LoginManagers(ctx);
    Pkey key = MakeKey(65537);
    KRCSP_RSA_PUBLIC_KEY pub, got;
    KRCSP_RSA_PRIVATE_KEY priv;
    ToRecords(key.get(), &pub, &priv);
    // Slot 5 holds a known key, so the restore can be checked against pub.
    ASSERT_EQ(KRCSP_PutRsaKeyPair(ctx, 5, &pub, &priv), 0);
    std::vector<unsigned char> backup(8192);
    int len = static_cast<int>(backup.size());
    ASSERT_EQ(KRCSP_BackupKey(ctx, backup.data(), &len), 0);
    // With 8192 bytes of room, the backup takes more than 3000.
    ASSERT_GT(len, 3000);
    // The backup's IC card holds the backup key; it goes back in for the restore.
    Sjy1IcCard backup_card;
    ASSERT_EQ(Sjy1SimReadIcCard(&backup_card), 0);
    EXPECT_EQ(backup_card.kind, SJY1_IC_BACKUP);
    std::vector<unsigned char> small(100);
    int small_len = static_cast<int>(small.size());
    // 100 bytes are too few.
    EXPECT_EQ(KRCSP_BackupKey(ctx, small.data(), &small_len), 1);  // more than the room given
    EXPECT_EQ(LastCode(), 0x20000002u);
    // No room given (the length only an output): the same backup.
    std::vector<unsigned char> again(8192);
    int again_len = 0;
    // A length of 0 produces a backup of the same length as the first.
    ASSERT_EQ(KRCSP_BackupKey(ctx, again.data(), &again_len), 0);
    EXPECT_EQ(again_len, len);

    ASSERT_EQ(KRCSP_DeleteRsaKeyPair(ctx, 5), 0);
    EXPECT_EQ(KRCSP_GetPubKey(ctx, 5, &got), 1);
    // The card saved right after the first backup goes back into the reader before the restore
    // begins.
    ASSERT_EQ(Sjy1SimWriteIcCard(&backup_card), 0);
    ASSERT_EQ(KRCSP_RestoreKeyBegin(ctx), 0);
    ASSERT_EQ(KRCSP_InputBackupPassword(ctx), 0);
    // The first backup, with its length, restores slot 5 on both cards.
    ASSERT_EQ(KRCSP_RestoreKeyEnd(ctx, backup.data(), len), 0);
    ASSERT_EQ(KRCSP_GetPubKey(ctx, 5, &got), 0);
    EXPECT_EQ(memcmp(&got, &pub, sizeof(pub)), 0);
    EXPECT_EQ(Digest(0), Digest(1));
}

}  // namespace
}  // namespace krcsp_test
