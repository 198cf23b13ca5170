// Security engine: cipher lengths and known answers, password encryption,
// signatures, certificate information, and keys that stay in a device (signing
// and TLS client authentication through the device plug-in).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/pelt.h"
#include "tests/support/tempdir.h"
#include "tools/provision/pki.h"

namespace tarn {
namespace {

// Packs a key in the layout the engine reads: a 4-byte length, a 4-byte word, then the key bytes,
// each copied in host byte order. For len 16 the vector is 8 + 16 = 24 bytes. The tests pass a
// direction constant or an algorithm id as the word.
std::vector<unsigned char> KeyBlock(int len, int word, const unsigned char* key) {
    std::vector<unsigned char> kb(8 + size_t(len));
    memcpy(kb.data(), &len, 4);
    memcpy(kb.data() + 4, &word, 4);
    memcpy(kb.data() + 8, key, size_t(len));
    return kb;
}

// One 16-byte key shared by the channel tests; the OpenSSL cross-check below rebuilds a three-part
// key from its two 8-byte halves.
const unsigned char kKey16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Encrypts a body in 16384-byte chunks as the channel does; returns its length.
int ChannelLength(int n) {
    // The same encrypt key block serves every chunk, so each chunk is encrypted on its own rather
    // than chained to the one before.
    auto kb = KeyBlock(16, PELT_KEYBLOCK_ENCRYPT, kKey16);
    // Every chunk is written over the same output buffer; only the lengths are summed, and the
    // bytes themselves are never checked here.
    std::vector<unsigned char> in(size_t(n), 0x5A), out(PELT_CHANNEL_CHUNK_OUT);
    int total = 0, off = 0;
    // The do-while makes at least one call, even when n is 0, in which case the chunk length is 0.
    do {
        int chunk = std::min(PELT_CHANNEL_CHUNK, n - off);
        // olen is reset to the buffer size on every pass because PELT_Encrypt overwrites it with
        // the length it produced.
        int olen = PELT_CHANNEL_CHUNK_OUT;
        // A refused chunk makes the whole length -1, which no expected length in the case table
        // matches.
        if (PELT_Encrypt(PELT_ALG_CHANNEL, kb.data(), 0, 0, in.data() + off, chunk, out.data(), &olen) != 1) return -1;
        total += olen;
        off += chunk;
    } while (off < n);
    return total;
}

TEST(EngineCipherTest, ChannelLengthsAndRoundTrip) {
    struct {
        int in, out;
    } cases[] = {{128, 136}, {100, 104}, {16384, 16392}, {16385, 16400}, {1, 8}, {8, 16}};
    for (auto c : cases) EXPECT_EQ(ChannelLength(c.in), c.out) << c.in;

    // The two key blocks differ only in their word, so the same 16 bytes serve both encryption and
    // decryption.
    auto enc = KeyBlock(16, PELT_KEYBLOCK_ENCRYPT, kKey16), dec = KeyBlock(16, PELT_KEYBLOCK_DECRYPT, kKey16);
    std::vector<unsigned char> plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)(i * 7);
    // 1000 is already a multiple of 8, so the ciphertext gains a whole block and fills exactly
    // 1008 bytes.
    unsigned char ct[1008], back[1008];
    int clen = sizeof ct, blen = sizeof back;
    ASSERT_EQ(PELT_Encrypt(PELT_ALG_CHANNEL, enc.data(), 0, 0, plain.data(), 1000, ct, &clen), 1);
    ASSERT_EQ(clen, 1008);
    ASSERT_EQ(PELT_Decrypt(PELT_ALG_CHANNEL, dec.data(), 0, 0, ct, clen, back, &blen), 1);
    ASSERT_EQ(blen, 1000);
    EXPECT_EQ(memcmp(back, plain.data(), 1000), 0);

    // The cipher is two-key triple DES in CBC with a zero IV: OpenSSL's three-key
    // form with K3 = K1 gives the same bytes.
    unsigned char k24[24], iv[8] = {0}, ref[1008];
    // The 24-byte key is laid out as K1, K2, K1, from bytes 0 to 15 of kKey16 followed by its
    // bytes 0 to 7 again.
    memcpy(k24, kKey16, 16);
    memcpy(k24 + 16, kKey16, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, k24, iv);
    EVP_EncryptUpdate(ctx, ref, &n1, plain.data(), 1000);
    EVP_EncryptFinal_ex(ctx, ref + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // EVP's padding yields the same 1008 bytes, so the memcmp below checks the padding bytes as
    // well as the data.
    ASSERT_EQ(n1 + n2, 1008);
    EXPECT_EQ(memcmp(ref, ct, 1008), 0);

    // Refusals: small output, bad lengths, wrong key size, unknown algorithm.
    int small = 1007;
    // The output is one byte short of the 1008 bytes needed, so the call returns 0.
    EXPECT_EQ(PELT_Encrypt(PELT_ALG_CHANNEL, enc.data(), 0, 0, plain.data(), 1000, ct, &small), 0);
    blen = sizeof back;
    // 1007 is not a multiple of 8, so it cannot be a channel ciphertext and decryption is refused.
    EXPECT_EQ(PELT_Decrypt(PELT_ALG_CHANNEL, dec.data(), 0, 0, ct, 1007, back, &blen), 0);
    // An 8-byte key is the wrong size for the channel cipher.
    auto bad = KeyBlock(8, 1, kKey16);
    clen = sizeof ct;
    EXPECT_EQ(PELT_Encrypt(PELT_ALG_CHANNEL, bad.data(), 0, 0, plain.data(), 10, ct, &clen), 0);
    EXPECT_EQ(PELT_Encrypt(0x20000, enc.data(), 0, 0, plain.data(), 10, ct, &clen), 0);
    char text[128];
    // This reads the error left by the unknown-algorithm call just above it; the engine keeps a
    // last-error value that this formatter turns into text.
    PELT_SSL_FormatErrMsg(PELT_SSL_GetLastError(), text, sizeof text);
    EXPECT_STREQ(text, "unknown algorithm");
}

// The table cipher returns as many bytes as it is given, so records keep their length on disk. A
// different key must give a different ciphertext, and the test ends by checking that a 15-byte
// record is refused.
TEST(EngineCipherTest, TableCipherKeepsRecordLengths) {
    // The two keys differ only in their last byte, so the test shows that every key byte affects
    // the output.
    const unsigned char k8[8] = {'P', 'I', 'N', '1', '2', '3', '4', '5'}, other[8] = {'P', 'I', 'N', '1', '2', '3', '4', '6'};
    // For this cipher the key block's word is the algorithm id itself, not a direction constant.
    auto kb = KeyBlock(8, PELT_ALG_TABLE, k8), kb2 = KeyBlock(8, PELT_ALG_TABLE, other);
    for (int len : {123, 130, 54, 43, 70, 16}) {
        std::vector<unsigned char> rec(static_cast<size_t>(len)), ct(rec.size()), back(rec.size()), ct2(rec.size());
        // The records are filled with letters A to Z repeated, so no record's plaintext is all
        // zero.
        for (int i = 0; i < len; ++i) rec[size_t(i)] = (unsigned char)('A' + i % 26);
        int clen = len, blen = len, c2 = len;
        ASSERT_EQ(PELT_Encrypt(PELT_ALG_TABLE, kb.data(), 0, 0, rec.data(), len, ct.data(), &clen), 1) << len;
        EXPECT_EQ(clen, len);
        EXPECT_NE(ct, rec);
        ASSERT_EQ(PELT_Decrypt(PELT_ALG_TABLE, kb.data(), 0, 0, ct.data(), len, back.data(), &blen), 1);
        EXPECT_EQ(back, rec);
        ASSERT_EQ(PELT_Encrypt(PELT_ALG_TABLE, kb2.data(), 0, 0, rec.data(), len, ct2.data(), &c2), 1);
        EXPECT_NE(ct2, ct);
    }
    unsigned char rec[15] = {0}, out[15];
    int olen = 15;
    EXPECT_EQ(PELT_Encrypt(PELT_ALG_TABLE, kb.data(), 0, 0, rec, 15, out, &olen), 0);
}

TEST(EngineCipherTest, Md5KnownAnswersAndRandom) {
    struct {
        const char* in;
        const char* hex;
    } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
    for (auto c : cases) {
        unsigned char d[16];
        int dlen = 0;
        // An empty input is hashed with length 0 and must still give the 16-byte digest listed in
        // the table.
        ASSERT_EQ(PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(c.in), int(strlen(c.in)), d, &dlen), 1);
        EXPECT_EQ(dlen, 16);
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, c.hex);
    }
    unsigned char d[16];
    EXPECT_EQ(PELT_HASH(2, nullptr, 0, d, nullptr), 0);
    // Two 8-byte draws that came out equal would fail the test; by chance alone that happens once
    // in 2^64 runs.
    unsigned char r1[8] = {0}, r2[8] = {0};
    ASSERT_EQ(PELT_GenRandData(8, r1), 1);
    ASSERT_EQ(PELT_GenRandData(8, r2), 1);
    EXPECT_NE(memcmp(r1, r2, 8), 0);
}

TEST(EngineCipherTest, PasswordEncryption) {
    const char check[] = "TARN-GATE-PIN!";
    unsigned char ct[64];
    int clen = sizeof ct;
    ASSERT_EQ(PELT_PasswordEncrypt("12345678", reinterpret_cast<const unsigned char*>(check), 14, ct, &clen), 1);
    // The 14-byte text becomes 50 bytes, which puts the fixed overhead at 36 bytes; the 35-byte
    // decrypt below falls one byte short of it.
    EXPECT_EQ(clen, 50);  // the PIN file's size
    unsigned char out[64];
    int olen = sizeof out;
    ASSERT_EQ(PELT_PasswordDecrypt("12345678", ct, clen, out, &olen), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(olen)), check);

    // The output buffer is filled with 'x' first, so the test can show that a failed decrypt
    // writes nothing.
    memset(out, 'x', sizeof out);
    olen = sizeof out;
    EXPECT_EQ(PELT_PasswordDecrypt("12345679", ct, clen, out, &olen), 0);
    EXPECT_EQ(out[0], 'x');  // untouched
    // Flipping one bit inside the ciphertext makes decryption fail rather than return altered
    // text.
    ct[30] ^= 1;
    olen = sizeof out;
    EXPECT_EQ(PELT_PasswordDecrypt("12345678", ct, clen, out, &olen), 0);
    olen = sizeof out;
    EXPECT_EQ(PELT_PasswordDecrypt("12345678", ct, 35, out, &olen), 0);  // shorter than the overhead
    // Two encryptions of the same text differ (fresh salt and nonce).
    unsigned char ct2[64];
    int c2 = sizeof ct2;
    PELT_PasswordEncrypt("12345678", reinterpret_cast<const unsigned char*>(check), 14, ct2, &c2);
    EXPECT_NE(memcmp(ct, ct2, 50), 0);
}

// A demo PKI: root CA, a gateway certificate for "GW01" and a server certificate.
class EnginePkiTest : public ::testing::Test {
protected:
    // Builds the PKI once for the whole suite, with a self-signed root that signs a gateway
    // certificate and a server certificate. The keys and certificates are static and are shared
    // with EngineDeviceTest, and they are freed only in TearDownTestSuite.
    static void SetUpTestSuite() {
        root_key_ = pki::NewRsaKey(1024);
        pki::CertSpec ca{.common_name = "TARN Demo Root", .ca = true};
        root_ = pki::IssueCert(ca, root_key_, nullptr, nullptr);
        gw_key_ = pki::NewRsaKey(1024);
        gw_ = pki::IssueCert({.common_name = "GW01"}, gw_key_, root_, root_key_);
        srv_key_ = pki::NewRsaKey(1024);
        srv_ = pki::IssueCert({.common_name = "HALVOR", .server = true}, srv_key_, root_, root_key_);
    }
    static void TearDownTestSuite() {
        for (X509* x : {root_, gw_, srv_}) X509_free(x);
        for (EVP_PKEY* k : {root_key_, gw_key_, srv_key_}) EVP_PKEY_free(k);
    }
    // Writes a device configuration with CRLF lines, in which [Default] names the device and that
    // device's section gives DevLib, DevNum=1 and PriKeyFromFile=0. It returns the path of the
    // file written under the test's own temporary directory.
    std::string CdipConf(const std::string& device, const std::string& lib) {
        return dir_.Write("localpub/cdip.conf", "[Default]\r\ndevice=" + device + "\r\n[" + device + "]\r\nDevLib=" + lib +
                                                    "\r\nDevNum=1\r\nPriKeyFromFile=0\r\n");
    }
    static EVP_PKEY *root_key_, *gw_key_, *srv_key_;
    static X509 *root_, *gw_, *srv_;
    test::TempDir dir_;
};
EVP_PKEY *EnginePkiTest::root_key_, *EnginePkiTest::gw_key_, *EnginePkiTest::srv_key_;
X509 *EnginePkiTest::root_, *EnginePkiTest::gw_, *EnginePkiTest::srv_;

TEST_F(EnginePkiTest, CertificateInformationRecord) {
    std::string path = dir_.Write("signcert.der", pki::CertDer(gw_));
    unsigned char info[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfo(path.c_str(), 0, info), 1);
    // The serial is read as a NUL-terminated hex string; 32 digits means a 16-byte serial.
    std::string serial(reinterpret_cast<char*>(info + PELT_CI_SERIAL));
    EXPECT_EQ(serial.size(), 32u);  // a long serial: the new kind
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The owner field holds 8 bytes padded with spaces, so "GW01" reads back as "GW01" followed by
    // four spaces; below, "ABCDEFGHIJ" is cut down to "ABCDEFGH".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info + PELT_CI_OWNER), 8), "GW01    ");
    uint32_t nb, na, number;
    memcpy(&nb, info + PELT_CI_NOT_BEFORE, 4);
    memcpy(&na, info + PELT_CI_NOT_AFTER, 4);
    memcpy(&number, info + PELT_CI_CERT_NUMBER, 4);
    // The test expects the start of validity to lie about one hour before now, allowing 60 seconds
    // either way.
    EXPECT_NEAR(double(nb), double(time(nullptr) - 3600), 60);
    EXPECT_GT(na, nb + 3000u * 86400);
    // The certificate number is the last 8 hex digits of the serial (from digit 24 of 32) with the
    // top bit cleared; "8000000A" would give 10.
    EXPECT_EQ(number, uint32_t(strtoul(serial.substr(24).c_str(), nullptr, 16) & 0x7FFFFFFF));

    unsigned char ex[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfoEx(gw_, ex), 1);
    // Reading the certificate from a file and from an X509 object must give byte-identical
    // records.
    EXPECT_EQ(memcmp(info, ex, sizeof ex), 0);

    X509* longcn = pki::IssueCert({.common_name = "ABCDEFGHIJ", .serial_bytes = 4}, gw_key_, root_, root_key_);
    ASSERT_EQ(PELT_GetCertInfoEx(longcn, ex), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ex + PELT_CI_OWNER), 8), "ABCDEFGH");
    // A 4-byte serial prints as no more than 15 characters.
    EXPECT_LE(strlen(reinterpret_cast<char*>(ex + PELT_CI_SERIAL)), 15u);  // the old kind
    X509_free(longcn);
    EXPECT_EQ(PELT_GetCertInfo((dir_ / "missing.der").c_str(), 0, info), 0);
}

TEST_F(EnginePkiTest, SignAndVerifyWithAKeyFromBytes) {
    PELT_ENGINE e = nullptr;
    // The "soft" device with an empty library path loads no plug-in; its key comes from the bytes
    // passed next.
    ASSERT_EQ(PELT_E_Init_Engine(&e, CdipConf("soft", "").c_str(), "", 1), 1);
    std::string der = pki::RsaPrivateDer(gw_key_);
    void* key = nullptr;
    ASSERT_EQ(PELT_E_Get_PriKey(PELT_KEY_FROM_BYTES, e, 1, reinterpret_cast<const unsigned char*>(der.data()),
                                int(der.size()), &key), 1);
    const unsigned char data[] = "request head and data to be signed";
    unsigned char sig[256];
    int siglen = sizeof sig;
    ASSERT_EQ(PELT_Sign(PELT_SIGN_ALG, key, data, sizeof data, sig, &siglen), 1);
    EXPECT_EQ(siglen, PELT_SIG_LEN);

    unsigned char info[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfoEx(gw_, info), 1);
    int result = -1;
    // Verification takes the certificate information record, not the certificate, so it works from
    // the record's fields alone.
    EXPECT_EQ(PELT_Verify(PELT_VERIFY_ALG, info, data, sizeof data, sig, siglen, &result), 1);
    EXPECT_EQ(result, 1);
    unsigned char tampered[sizeof data];
    memcpy(tampered, data, sizeof data);
    tampered[3] ^= 0x01;
    // A tampered input makes the call return 0 and also sets result to 0.
    EXPECT_EQ(PELT_Verify(PELT_VERIFY_ALG, info, tampered, sizeof data, sig, siglen, &result), 0);
    EXPECT_EQ(result, 0);
    sig[5] ^= 0x80;
    EXPECT_EQ(PELT_Verify(PELT_VERIFY_ALG, info, data, sizeof data, sig, siglen, &result), 0);

    // Files sign and verify like buffers.
    std::string file = dir_.Write("data.bin", std::string(reinterpret_cast<const char*>(data), sizeof data));
    siglen = sizeof sig;
    ASSERT_EQ(PELT_SignFile(PELT_SIGN_ALG, key, file.c_str(), sig, &siglen), 1);
    // The file holds the same bytes as data, so a signature made over the file must also verify
    // against the buffer.
    EXPECT_EQ(PELT_Verify(PELT_VERIFY_ALG, info, data, sizeof data, sig, siglen, &result), 1);
    EXPECT_EQ(PELT_VerifyFile(PELT_VERIFY_ALG, info, file.c_str(), sig, siglen, &result), 1);
    EXPECT_EQ(PELT_SignFile(PELT_SIGN_ALG, key, (dir_ / "none").c_str(), sig, &siglen), 0);

    // Garbage key bytes are refused.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(PELT_E_Get_PriKey(PELT_KEY_FROM_BYTES, e, 1, junk, sizeof junk, &key), 0);
    // Ending the engine also sets the caller's handle back to null.
    EXPECT_EQ(PELT_E_End_Engine(&e), 1);
    EXPECT_EQ(e, nullptr);
}

TEST_F(EnginePkiTest, InitRefusesBadConfiguration) {
    PELT_ENGINE e = nullptr;
    std::string empty = dir_.Write("empty.conf", "[Default]\r\n");
    // A configuration holding only an empty [Default] section names no device, so the engine is
    // refused.
    EXPECT_EQ(PELT_E_Init_Engine(&e, empty.c_str(), "", 1), 0);
    EXPECT_EQ(PELT_E_Init_Engine(&e, CdipConf("usbkey", "/nonexistent/libplug.so").c_str(), "", 1), 0);
    char text[128];
    PELT_SSL_FormatErrMsg(PELT_SSL_GetLastError(), text, sizeof text);
    EXPECT_STREQ(text, "cannot load the device plug-in");
    // The handle stays null after every failed init.
    EXPECT_EQ(e, nullptr);
}

// The device test: the key lives in the fake plug-in; signing and TLS client
// authentication run its private operation.
class EngineDeviceTest : public EnginePkiTest {
protected:
    // The fake plug-in's key file must be named in the environment before Init_Engine loads the
    // plug-in; "1234" is the device PIN the plug-in accepts. TARN_BUILD_DIR must be set for the
    // library path to be built.
    void SetUp() override {
        std::string keyfile = dir_.Write("device-key.pem", pki::PrivatePem(gw_key_));
        setenv("TARN_FAKE_DEVICE_KEY", keyfile.c_str(), 1);
        lib_ = std::string(getenv("TARN_BUILD_DIR")) + "/lib/libtest_fake_device.so";
        ASSERT_EQ(PELT_E_Init_Engine(&engine_, CdipConf("usbkey", lib_).c_str(), "1234", 1), 1);
        // With PELT_KEY_IN_DEVICE no key bytes are passed; the handle refers to the key kept
        // inside the plug-in.
        ASSERT_EQ(PELT_E_Get_PriKey(PELT_KEY_IN_DEVICE, engine_, 1, nullptr, 0, &key_), 1);
        std::string certpath = dir_.Write("signcert.der", pki::CertDer(gw_));
        ASSERT_EQ(PELT_E_Get_Cert(PELT_CERT_FROM_FILE, engine_, 0, certpath.c_str(), 0, &cert_), 1);
    }
    void TearDown() override {
        PELT_E_End_Engine(&engine_);
        unsetenv("TARN_FAKE_DEVICE_KEY");
    }
    // Reads the plug-in's count of private-key operations. RTLD_NOLOAD returns a handle only for a
    // library that is already loaded, so a second copy is never opened; the dlclose drops the
    // extra reference again. It returns -1 when the symbol is not found.
    int DeviceOps() {
        void* h = dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto fn = reinterpret_cast<int (*)()>(dlsym(h, "fake_device_private_ops"));
        int n = fn ? fn() : -1;
        if (h) dlclose(h);
        return n;
    }
    std::string lib_;
    PELT_ENGINE engine_ = nullptr;
    void* key_ = nullptr;
    void* cert_ = nullptr;
};

TEST_F(EngineDeviceTest, WrongDevicePinIsRefused) {
    PELT_ENGINE e = nullptr;
    // This reuses the configuration that SetUp wrote and changes only the PIN; the fixture's own
    // engine is unaffected.
    EXPECT_EQ(PELT_E_Init_Engine(&e, (dir_ / "localpub/cdip.conf").c_str(), "9999", 1), 0);
}

TEST_F(EngineDeviceTest, SignsInTheDevice) {
    int before = DeviceOps();
    const unsigned char data[] = "signed by the device";
    unsigned char sig[128];
    int siglen = sizeof sig;
    ASSERT_EQ(PELT_Sign(PELT_SIGN_ALG, key_, data, sizeof data, sig, &siglen), 1);
    // One signature must cost exactly one private operation in the device; verifying with gw_'s
    // record then shows the device key matches that certificate.
    EXPECT_EQ(DeviceOps(), before + 1);
    unsigned char info[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfoEx(gw_, info), 1);
    int result = 0;
    EXPECT_EQ(PELT_Verify(PELT_VERIFY_ALG, info, data, sizeof data, sig, siglen, &result), 1);
}

// Runs a TLS server on one end of a socket pair that requires a client
// certificate of the demo CA; returns the client's common name, or "" on failure.
std::string ServeOnce(int fd, X509* cert, EVP_PKEY* key, X509* root, int max_version) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Security level 1 accepts the suite's 1024-bit RSA keys, which higher levels refuse.
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
    // Without a client certificate the handshake fails and cn stays "".
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string cn;
    if (SSL_accept(ssl) == 1) {
        X509* peer = SSL_get1_peer_certificate(ssl);
        char buf[64] = {0};
        if (peer) X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
        X509_free(peer);
        cn = buf;
        char byte;
        // The server echoes one byte, which lets the client's write and read after the handshake
        // complete.
        SSL_read(ssl, &byte, 1);
        SSL_write(ssl, &byte, 1);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The error queue of the server thread is cleared so its failures do not leak into later
    // checks.
    ERR_clear_error();
    return cn;
}

TEST_F(EngineDeviceTest, TlsClientAuthenticationByTheDevice) {
    std::string root = dir_.Write("root.der", pki::CertDer(root_));
    SSL_CTX* ctx = PELT_SSL_SetupCtx(root.c_str(), key_, cert_, 0, 0, 0, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 3);
    ASSERT_NE(ctx, nullptr);
    // Both TLS 1.3 and TLS 1.2 are run, so the device's signing is exercised in each version's
    // handshake.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        int before = DeviceOps();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string cn;
        // cn is shared with the server thread by reference; it is read only after the join.
        std::thread server([&] { cn = ServeOnce(sv[1], srv_, srv_key_, root_, version); });
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, sv[0]);
        EXPECT_EQ(SSL_connect(ssl), 1) << version;
        char byte = 'x';
        SSL_write(ssl, &byte, 1);
        SSL_read(ssl, &byte, 1);
        server.join();
        EXPECT_EQ(cn, "GW01");
        EXPECT_GT(DeviceOps(), before);  // the handshake signature came from the device
        SSL_free(ssl);
        // Both ends of the socket pair are closed on each pass, so no descriptor carries over to
        // the next version.
        close(sv[0]);
        close(sv[1]);
    }
    SSL_CTX_free(ctx);

    // A server outside the demo CA is refused by the context.
    EVP_PKEY* other_key = pki::NewRsaKey(1024);
    X509* other = pki::IssueCert({.common_name = "Other Root", .ca = true}, other_key, nullptr, nullptr);
    std::string other_root = dir_.Write("other.der", pki::CertDer(other));
    ctx = PELT_SSL_SetupCtx(other_root.c_str(), key_, cert_, 0, 0, 0, "ALL", 3);
    ASSERT_NE(ctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([&] { ServeOnce(sv[1], srv_, srv_key_, root_, TLS1_3_VERSION); });
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[0]);
    EXPECT_NE(SSL_connect(ssl), 1);
    SSL_free(ssl);
    // The client end is closed before the join, so a server still blocked in SSL_accept reads end
    // of file and returns.
    close(sv[0]);
    server.join();
    close(sv[1]);
    SSL_CTX_free(ctx);
    // This clears the client's verification errors so they do not remain on the test thread's
    // error queue.
    ERR_clear_error();
    X509_free(other);
    EVP_PKEY_free(other_key);
}

}  // namespace
}  // namespace tarn
