// Fixture helpers of the vmcsp tests.
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "sim/vmrtl/vmrtl.h"

namespace vmcsp_test {

// Ends the session if one was opened, then removes the state folder with the runtime's trace and
// the backup files.
void VmcspFixture::TearDown() {
    if (s_) VMCSP_End(&s_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Needs dir_, so it can only run after Open has made the folder.
std::string VmcspFixture::WriteConfig(const std::string& text) {
    std::string path = dir_ + "/vmcrypt.ini";
    std::ofstream(path) << text;
    return path;
}

// The environment must be set before VMCSP_Init so the runtime finds its folder, card count and
// trace switch. Open(3) writes "DeviceCount = 3;", "SserverNum = 1;", "WaitIdleTimeOut = 5;",
// "DeviceInitType = 0;" and a closing ".##" line.
void VmcspFixture::Open(int cards, int wait, int init_type) {
    char tmpl[] = "/tmp/vmcsp-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TARN_VMRTL_DIR", dir_.c_str(), 1);
    setenv("TARN_VMRTL_CARDS", std::to_string(cards).c_str(), 1);
    setenv("TARN_VMRTL_TRACE", "1", 1);
    std::string cfg = WriteConfig("DeviceCount = " + std::to_string(cards) +
                                  ";\nSserverNum = 1;\nWaitIdleTimeOut = " + std::to_string(wait) +
                                  ";\nDeviceInitType = " + std::to_string(init_type) + ";\n.##\n");
    ASSERT_EQ(VMCSP_Init(&s_, cfg.c_str(), "pin"), 0);
    ASSERT_NE(s_, nullptr);
}

// With no trace file, such as right after ClearTrace and before any command, the result is empty.
std::vector<std::string> VmcspFixture::Trace() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/trace.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void VmcspFixture::ClearTrace() const { std::filesystem::remove(dir_ + "/trace.log"); }

// Matches lines of the form "x card code total p1 status" whose code is `code` as four uppercase
// hex digits; e.g. 0xC505 becomes "C505". Lines with fewer fields or another code are skipped.
std::vector<VmcspFixture::Sent> VmcspFixture::SentCommands(uint16_t code) const {
    std::vector<Sent> out;
    char want[8];
    snprintf(want, sizeof want, "%04X", code);
    for (const std::string& line : Trace()) {
        int card;
        char c[8];
        unsigned total, p1, status;
        if (sscanf(line.c_str(), "x %d %7s %u %u %x", &card, c, &total, &p1, &status) == 5 &&
            strcmp(c, want) == 0)
            out.push_back({card, total, p1});
    }
    return out;
}

// rfind with position 0 is a starts-with test.
bool VmcspFixture::TraceHas(const std::string& prefix) const {
    for (const std::string& line : Trace())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// Word 0 counts the words after it, word 1 is the code, then the parameters, then the bytes packed
// high byte first; e.g. params {3} and bytes {0xAB, 0xCD, 0xEF} give {4, code, 3, 0xABCD, 0x00EF}.
RawReply VmcspFixture::Raw(int index, uint16_t code, const std::vector<uint16_t>& params,
                           const Bytes& bytes) const {
    std::vector<uint16_t> cmd{0, code};
    cmd.insert(cmd.end(), params.begin(), params.end());
    for (size_t i = 0; i < bytes.size(); i += 2)
        cmd.push_back(i + 1 < bytes.size() ? static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1])
                                           : bytes[i]);
    cmd[0] = static_cast<uint16_t>(cmd.size() - 1);
    std::vector<uint16_t> resp(4096);
    uint32_t got = 0;
    RawReply r;
    // Goes straight to the card handle, past the library's lock and logic.
    r.rc = VMRTL_Exchange(s_->Card[index], cmd.data(), static_cast<uint32_t>(cmd.size()),
                          resp.data(), static_cast<uint32_t>(resp.size()), &got);
    // On a runtime error or a reply under two words, status stays 0xFFFF and data stays empty.
    if (r.rc == 0 && got >= 2) {
        r.status = resp[1];
        r.data.assign(resp.begin() + 2, resp.begin() + got);
    }
    return r;
}

// Data word `at` counts the words that follow, each giving its high byte first; e.g. {2, 0x0102,
// 0x0304} gives {1, 2, 3, 4}. A count past the end of the data stops at the last word.
Bytes VmcspFixture::StringAt(const RawReply& r, size_t at) {
    Bytes out;
    if (at >= r.data.size()) return out;
    size_t words = r.data[at];
    for (size_t i = 0; i < words && at + 1 + i < r.data.size(); ++i) {
        out.push_back(static_cast<uint8_t>(r.data[at + 1 + i] >> 8));
        out.push_back(static_cast<uint8_t>(r.data[at + 1 + i]));
    }
    return out;
}

// Passwords are set between begin and end, then each manager logs in in order; the count after
// manager m's login must be m.
void VmcspFixture::SetUpManagers(int n) {
    ASSERT_EQ(VMCSP_InitManagerBegin(s_, n), 0);
    for (int m = 1; m <= n; ++m) {
        std::string pwd = "mgr" + std::to_string(m);
        ASSERT_EQ(VMCSP_InitManagerPassword(s_, m, reinterpret_cast<const uint8_t*>(pwd.data()),
                                            static_cast<int>(pwd.size())),
                  0);
    }
    ASSERT_EQ(VMCSP_InitManagerEnd(s_), 0);
    for (int m = 1; m <= n; ++m) {
        std::string pwd = "mgr" + std::to_string(m);
        int count = 0;
        ASSERT_EQ(VMCSP_ManagerLogin(s_, m, reinterpret_cast<const uint8_t*>(pwd.data()),
                                     static_cast<int>(pwd.size()), &count),
                  0);
        ASSERT_EQ(count, m);
    }
}

EVP_PKEY* MakeRsaKey(int bits) { return EVP_RSA_gen(static_cast<unsigned>(bits)); }

// Writes the value big-endian and left-padded to exactly `width` bytes; a value wider than that
// fails the assertion.
static void Field(EVP_PKEY* key, const char* name, unsigned char* out, int width) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    ASSERT_EQ(BN_bn2binpad(bn, out, width), width);
    BN_clear_free(bn);
}

// Modulus and both exponents take 256 bytes and the CRT values 128, so a 1024-bit modulus sits in
// the last 128 bytes after zero padding.
void ToRecords(EVP_PKEY* key, VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv) {
    VmcspRsaPrivateKey p{};
    p.bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    Field(key, OSSL_PKEY_PARAM_RSA_N, p.modulus, 256);
    Field(key, OSSL_PKEY_PARAM_RSA_E, p.publicExponent, 256);
    Field(key, OSSL_PKEY_PARAM_RSA_D, p.exponent, 256);
    Field(key, OSSL_PKEY_PARAM_RSA_FACTOR1, p.prime[0], 128);
    Field(key, OSSL_PKEY_PARAM_RSA_FACTOR2, p.prime[1], 128);
    Field(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, p.primeExponent[0], 128);
    Field(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, p.primeExponent[1], 128);
    Field(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, p.coefficient, 128);
    if (priv) *priv = p;
    if (pub) {
        pub->bits = p.bits;
        memcpy(pub->modulus, p.modulus, 256);
        memcpy(pub->exponent, p.publicExponent, 256);
    }
}

// Rebuilds a key pair from a record laid out as ToRecords writes it; returns null if the import
// fails, and the caller owns the key.
EVP_PKEY* FromPrivateRecord(const VmcspRsaPrivateKey& k) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    auto add = [&](const char* name, const unsigned char* p, int w) {
        BIGNUM* bn = BN_bin2bn(p, w, nullptr);
        bns.push_back(bn);
        OSSL_PARAM_BLD_push_BN(bld, name, bn);
    };
    add(OSSL_PKEY_PARAM_RSA_N, k.modulus, 256);
    add(OSSL_PKEY_PARAM_RSA_E, k.publicExponent, 256);
    add(OSSL_PKEY_PARAM_RSA_D, k.exponent, 256);
    add(OSSL_PKEY_PARAM_RSA_FACTOR1, k.prime[0], 128);
    add(OSSL_PKEY_PARAM_RSA_FACTOR2, k.prime[1], 128);
    add(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.primeExponent[0], 128);
    add(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.primeExponent[1], 128);
    add(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.coefficient, 128);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // The numbers can be freed once the parameters are built, as OSSL_PARAM_BLD_to_param keeps its
    // own copy.
    for (BIGNUM* bn : bns) BN_free(bn);
    return key;
}

// The output buffer has the input's size, so the input must be a full modulus-sized block.
Bytes OsslRaw(EVP_PKEY* key, bool private_op, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(in.size());
    size_t outlen = out.size();
    bool ok = private_op ? EVP_PKEY_decrypt_init(ctx) == 1 : EVP_PKEY_encrypt_init(ctx) == 1;
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    ok = ok && (private_op ? EVP_PKEY_decrypt(ctx, out.data(), &outlen, in.data(), in.size())
                           : EVP_PKEY_encrypt(ctx, out.data(), &outlen, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(outlen);
    return out;
}

Bytes BlockBelowModulus(EVP_PKEY* key) {
    Bytes b(static_cast<size_t>(EVP_PKEY_get_size(key)));
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    // A first byte of 0x01 keeps the block below any modulus of the same length.
    b[0] = 0x01;  // the modulus has its top bit set
    return b;
}

// Byte i is seed + 7i + i / 256, taken modulo 256; e.g. with seed 1, byte 0 is 1, byte 1 is 8 and
// byte 256 is 2, so each 256-byte run differs from the one before.
Bytes Pattern(size_t len, uint8_t seed) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

}  // namespace vmcsp_test
