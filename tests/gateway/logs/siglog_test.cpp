// Signature logs and body signatures: index records built here from their field
// table, entries checked against bodies signed here with OpenSSL, bodies in memory
// and spilled to files, two writers at once, full disks, and checked ranges.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/pelt.h"
#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/logs/log_io.h"
#include "gateway/logs/siglog.h"
#include "tests/gateway/logs/fake_clock.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tools/provision/pki.h"

namespace tarn {
namespace {

using test::FakeNow;
using test::g_now;
// Tests set g_now to this value, so each day-named file uses "20120302" and the first index time
// is "20120302235958". kNow + 1 gives "20120302235959", which is still the same day's files.
constexpr time_t kNow = 1330732798;  // 2012-03-02 23:59:58 UTC
// 3145728 bytes. This is more than the 2097151-byte in-memory limit that the range test checks, so
// a body this size puts its frame buffer in file mode.
constexpr int64_t k3MiB = 3 * 1024 * 1024;

using test::Pad;

// Zero-pads to nine digits, so 1256 becomes "000001256". A value of 10^9 or more comes out with
// more digits, which the refused cases rely on.
std::string Num9(int64_t v) {
    char b[16];
    snprintf(b, sizeof b, "%09lld", (long long)v);
    return b;
}

// The index record as its table lays it out: time 14, TransId 16, certificate
// number 9, offset 9, length 9.
std::string IndexRecord(const std::string& time14, const std::string& trans, int64_t cert,
                        int64_t off, int64_t len) {
    // 14 + 16 + 9 + 9 + 9 = 57 bytes, the record size that TiledEntries and the file-size checks
    // divide by.
    return time14 + Pad(trans, 16) + Num9(cert) + Num9(off) + Num9(len);
}

TEST(SigLogIndexTest, RecordLayoutAndLimits) {
    char rec[kSigIndexLen];
    // A return of 1 means the record was formatted. The cert, offset and length numbers are
    // written zero-padded, just as IndexRecord writes them.
    ASSERT_EQ(FormatSigIndex(rec, "20120302235958", "TRANS01", 123456789, 1256, 356), 1);
    const std::string want = IndexRecord("20120302235958", "TRANS01", 123456789, 1256, 356);
    ASSERT_EQ(want.size(), 57u);
    EXPECT_EQ(std::string(rec, sizeof rec), want);

    SigIndexRecord r;
    ASSERT_EQ(ParseSigIndex(rec, &r), 1);
    EXPECT_STREQ(r.time, "20120302235958");
    // The parsed TransId keeps the trailing spaces that padded it to 16 bytes.
    EXPECT_STREQ(r.trans_id, "TRANS01         ");
    EXPECT_EQ(r.cert_no, 123456789);
    EXPECT_EQ(r.offset, 1256);
    EXPECT_EQ(r.length, 356);

    // Numbers that do not fit nine digits are refused and nothing is written.
    struct {
        int64_t cert, off, len;
    } refused[] = {
        {1000000000, 0, 256}, {0, 1000000000, 256}, {0, 0, 1000000000}, {-1, 0, 256}, {0, -5, 256}};
    for (auto c : refused) {
        memset(rec, 'x', sizeof rec);
        EXPECT_EQ(FormatSigIndex(rec, "20120302235958", "T", c.cert, c.off, c.len), 0);
        EXPECT_EQ(rec[0], 'x');
    }
    // 999999999 is the largest value each numeric field accepts.
    ASSERT_EQ(FormatSigIndex(rec, "20120302235958", "T", 999999999, 999999999, 999999999), 1);
    std::string bad = want;
    // Bytes 30..38 hold the certificate number, so byte 40 is the second digit of the offset. A
    // space there makes the parse fail.
    bad[40] = ' ';
    EXPECT_EQ(ParseSigIndex(bad.c_str(), &r), 0);
    bad = want;
    // Byte 3 lies in the 14-digit time, and a letter there is refused.
    bad[3] = 'A';
    EXPECT_EQ(ParseSigIndex(bad.c_str(), &r), 0);

    // The certificate number: low 31 bits of the serial, kept to nine digits.
    unsigned char info[PELT_CERTINFO_LEN] = {0};
    // The raw four bytes are copied in host order. 0xFFFFFFFF masked to 31 bits is 2147483647, and
    // 2147483647 mod 10^9 = 147483647.
    uint32_t n = 0xFFFFFFFFu;
    memcpy(info + PELT_CI_CERT_NUMBER, &n, 4);
    EXPECT_EQ(SigCertNumber(info), 2147483647 % 1000000000);
    n = 4242;
    memcpy(info + PELT_CI_CERT_NUMBER, &n, 4);
    EXPECT_EQ(SigCertNumber(info), 4242);
}

class SigLogTest : public ::testing::Test {
  protected:
    // Keys and the certificate are made once and shared by every test of this fixture and of the
    // parameterized fixtures built on it.
    static void SetUpTestSuite() {
        key_ = pki::NewRsaKey(1024);
        cert_ = pki::IssueCert({.common_name = "HALVOR"}, key_, nullptr, nullptr);
        other_key_ = pki::NewRsaKey(1024);
    }
    static void TearDownTestSuite() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
        EVP_PKEY_free(other_key_);
    }
    void SetUp() override {
        // Index times and file dates are formatted from the fake clock in UTC, so kNow always maps
        // to 20120302 whatever the host zone is.
        setenv("TZ", "UTC", 1);
        tzset();
        SetClock(FakeNow);
        g_now = kNow;
        SetGateLogConsole(false);
        // Log holds the signature data and index files. Tmp is the frame folder where spilled
        // buffers and ".sig" temporary files go.
        mkdir((dir_ / "Log").c_str(), 0755);
        mkdir((dir_ / "Tmp").c_str(), 0755);
        SetFzxyDir(dir_ / "Tmp/");
        // The trailing slash matters because the log and gate-log paths are built by appending to
        // gate_.
        gate_ = dir_.path() + "/";
        SigLogStart(log_, gate_.c_str());
        // info_ carries the certificate's details. Every verify call here checks against it, and
        // SigCertNumber reads the index's certificate number from it.
        ASSERT_EQ(PELT_GetCertInfoEx(cert_, info_), 1);

        std::string conf = dir_.Write(
            "localpub/cdip.conf",
            "[Default]\r\ndevice=soft\r\n[soft]\r\nDevLib=\r\nDevNum=1\r\nPriKeyFromFile=0\r\n");
        ASSERT_EQ(PELT_E_Init_Engine(&engine_, conf.c_str(), "", 1), 1);
        // The same RSA key that signs the bodies is loaded into the engine, so signatures made
        // through handle_ verify with Holds and with info_.
        std::string der = pki::RsaPrivateDer(key_);
        ASSERT_EQ(PELT_E_Get_PriKey(PELT_KEY_FROM_BYTES, engine_, 1,
                                    reinterpret_cast<const unsigned char*>(der.data()),
                                    int(der.size()), &handle_),
                  1);
    }
    void TearDown() override {
        // Clears any injected write fault so it cannot carry into the next test.
        SetLogWriteFault("", 0);
        CloseGateLog();
        PELT_E_End_Engine(&engine_);
        SetClock(nullptr);
        SetGateLogConsole(true);
    }

    // The certificate number the index must carry, from the certificate's serial.
    static int64_t CertNumber() {
        // Computes the same value SigCertNumber gives: the low 31 bits of the serial, taken mod
        // 10^9.
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_), nullptr);
        BN_mask_bits(bn, 31);
        int64_t v = int64_t(BN_get_word(bn)) % 1000000000;
        BN_free(bn);
        return v;
    }

    // SHA-256 signature under the given key. A 1024-bit RSA key gives 128 bytes, and an empty
    // string is returned if signing fails.
    static std::string Sign(EVP_PKEY* key, const std::string& data) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[512];
        size_t len = sizeof sig;
        bool ok =
            EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok ? std::string(reinterpret_cast<char*>(sig), len) : std::string();
    }
    // Checks only against key_, so bodies signed with other_key_ never hold.
    static bool Holds(const std::string& data, const std::string& sig) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok =
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }

    // A signed reply body: "41", a RepHead wire text (TransId, DataSize at 64),
    // data_size bytes of data, and the 128-byte signature over the rest.
    static std::string SignedBody(int64_t data_size, const std::string& trans, unsigned seed,
                                  EVP_PKEY* key = key_) {
        // 16 + 48 + 9 + 1 + 52 = 126 bytes, and with "41" in front the prefix is 128. A body
        // therefore has data_size + 256 bytes: 1000 data bytes give a 1256-byte entry.
        std::string head =
            Pad(trans, 16) + std::string(48, ' ') + Num9(data_size) + "1" + std::string(52, ' ');
        std::string body = "41" + head;
        body.reserve(size_t(data_size) + 256);
        // A linear congruential sequence seeded per body gives distinct, repeatable data bytes.
        uint32_t x = seed * 2654435761u + 1;
        for (int64_t i = 0; i < data_size; ++i) {
            x = x * 1103515245u + 12345u;
            body.push_back(char(x >> 16));
        }
        std::string sig = Sign(key, body);
        EXPECT_EQ(sig.size(), 128u);
        return body + sig;
    }

    // Puts a body behind a header of hdr bytes into a frame buffer.
    static void Load(FzxyBuf& buf, int hdr, const std::string& body) {
        // The 'H' bytes stand in for a frame header. The checked range starts right after them at
        // offset hdr.
        ASSERT_EQ(buf.SetSize(int64_t(hdr + body.size())), int64_t(hdr + body.size()));
        ASSERT_EQ(buf.MemcpyToFzxy(0, std::string(size_t(hdr), 'H').data(), hdr), hdr);
        ASSERT_EQ(buf.MemcpyToFzxy(hdr, body.data(), int64_t(body.size())), int64_t(body.size()));
    }

    std::string DataFile() { return SigDataName(gate_, "20120302"); }
    std::string IndexFile() { return SigIndexName(gate_, "20120302"); }

    // Every index record names a whole entry of the data file; together they tile
    // it from 0 without a gap. Returns the entries by TransId.
    std::map<std::string, std::string> TiledEntries() {
        std::map<std::string, std::string> out;
        int64_t isize = FileSize(IndexFile().c_str()), dsize = FileSize(DataFile().c_str());
        // An index whose size is not a multiple of 57 holds a torn record.
        EXPECT_EQ(isize % 57, 0);
        std::vector<SigIndexRecord> recs(size_t(isize / 57));
        for (size_t i = 0; i < recs.size(); ++i)
            EXPECT_EQ(ReadSigIndex(IndexFile(), int64_t(i), &recs[i]), 1);
        // Records are sorted by offset because concurrent writers may append index records in a
        // different order from their data.
        std::sort(recs.begin(), recs.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
        int64_t at = 0;
        // 4 MiB is enough for the largest entry here, 3 MiB + 256.
        std::vector<unsigned char> entry(size_t(4 * 1024 * 1024));
        for (const auto& r : recs) {
            EXPECT_EQ(r.offset, at);
            EXPECT_EQ(ReadSigEntry(DataFile(), r, entry.data(), int64_t(entry.size())), r.length);
            // Keys include the TransId's padding spaces, which is why lookups use "FAILED
            // " or the 16 head bytes.
            out[r.trans_id] = std::string(reinterpret_cast<char*>(entry.data()), size_t(r.length));
            at += r.length;
        }
        // The entries must end exactly at the data file's size, so no unindexed bytes are left in
        // the file.
        EXPECT_EQ(at, dsize);
        return out;
    }

    test::TempDir dir_;
    std::string gate_;
    SigLog log_;
    unsigned char info_[PELT_CERTINFO_LEN];
    PELT_ENGINE engine_ = nullptr;
    void* handle_ = nullptr;
    static EVP_PKEY *key_, *other_key_;
    static X509* cert_;
};
EVP_PKEY *SigLogTest::key_, *SigLogTest::other_key_;
X509* SigLogTest::cert_;

TEST_F(SigLogTest, MemoryBodiesAreLoggedWhateverTheCheckSays) {
    const std::string good = SignedBody(1000, "TRANS00000000001", 1);
    FzxyBuf buf;
    Load(buf, 9, good);
    ASSERT_TRUE(buf.InMemory());
    int logged = -1;
    // DataSize 1000 with a 9-byte header: the entry starts right after the header and is 1256
    // bytes long.
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, 1000, info_, "TRANS00000000001", &logged),
              kSigOk);
    EXPECT_EQ(logged, 1);

    // One byte of the head changed: refused, and recorded as received.
    std::string tampered = SignedBody(0, "TRANS2", 2);
    // Byte 50 falls inside the head's run of 48 spaces, so the signature no longer matches.
    tampered[50] ^= 0x01;
    FzxyBuf buf2;
    Load(buf2, 9, tampered);
    g_now = kNow + 1;
    // The verdict is kSigRefused, yet logged is still 1: the refused body is still stored.
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf2, 9, 0, info_, "TRANS2", &logged), kSigRefused);
    EXPECT_EQ(logged, 1);
    // Signed by another key: refused.
    FzxyBuf buf3;
    Load(buf3, 17, SignedBody(10, "TRANS3", 3, other_key_));
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf3, 17, 10, info_, "TRANS3", nullptr), kSigRefused);

    // Offsets advance by each entry length: 0, then 1256, then 1256 + 256 = 1512. The TRANS3 entry
    // is 10 + 256 = 266 bytes.
    EXPECT_EQ(dir_.Read("Log/20120302SigIndex.dat"),
              IndexRecord("20120302235958", "TRANS00000000001", CertNumber(), 0, 1256) +
                  IndexRecord("20120302235959", "TRANS2", CertNumber(), 1256, 256) +
                  IndexRecord("20120302235959", "TRANS3", CertNumber(), 1512, 266));
    std::string data = dir_.Read("Log/20120302SigData.dat");
    ASSERT_EQ(data.size(), 1256u + 256 + 266);
    EXPECT_EQ(data.substr(0, 1256), good);
    EXPECT_EQ(data.substr(1256, 256), tampered);
}

TEST_F(SigLogTest, SpilledBodyOf3MiBIsLoggedAndVerified) {
    const std::string body = SignedBody(k3MiB, "BIGTRANS", 7);
    FzxyBuf buf;
    Load(buf, 9, body);
    // The body is above the memory limit, so the bytes live in the buffer's file and the check has
    // to work through the ".sig" temporary file.
    ASSERT_FALSE(buf.InMemory());
    int logged = 0;
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, k3MiB, info_, "BIGTRANS", &logged), kSigOk);
    EXPECT_EQ(logged, 1);
    // The temporary file is removed once the check and logging are done.
    EXPECT_FALSE(FileExists(SigTempName(buf).c_str()));

    // The stored entry is the whole body and its signature holds.
    auto entries = TiledEntries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string& stored = entries.begin()->second;
    ASSERT_EQ(stored.size(), size_t(k3MiB + 256));
    EXPECT_TRUE(stored == body);
    // The signature covers the first k3MiB + 128 bytes, that is "41", the head and the data.
    EXPECT_TRUE(Holds(stored.substr(0, size_t(k3MiB + 128)), stored.substr(size_t(k3MiB + 128))));

    // A byte changed 2.5 MiB in is refused by the file check.
    const char flip = char(body[size_t(9 + 2621440)] ^ 0x40);
    // Buffer offset 9 + 2621440 is body byte 2621440, 2.5 MiB in and well past the in-memory part.
    ASSERT_EQ(buf.MemcpyToFzxy(9 + 2621440, &flip, 1), 1);
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, k3MiB, info_, "BIGTRANS", &logged), kSigRefused);
    EXPECT_FALSE(FileExists(SigTempName(buf).c_str()));
}

// Signing and checking a range, in memory and through the ".sig" file.
class SigLogSignTest : public SigLogTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SigLogSignTest, RoundTripAndTamperedByteRefused) {
    const int64_t len = GetParam();
    // SignedBody(len - 128) has len + 128 bytes, so the substr drops its signature. The unsigned
    // range is exactly len bytes, and for len 128 that is just "41" and the head.
    std::string body = SignedBody(len - 128, "SIGNME", 11).substr(0, size_t(len));
    FzxyBuf buf;
    Load(buf, 17, body);
    // A frame of at most 2097151 bytes stays in memory. With the 17-byte header, the size 2097151
    // - 17 sits exactly at the limit.
    EXPECT_EQ(buf.InMemory(), len + 17 <= 2097151);
    unsigned char sig[SIG_LEN];
    ASSERT_EQ(SignBufferRange(handle_, buf, 17, len, sig), kSigOk);
    EXPECT_FALSE(FileExists(SigTempName(buf).c_str()));
    const std::string s(reinterpret_cast<char*>(sig), SIG_LEN);
    // The engine signs with SHA-256, as Sign does, so key_ verifies its output.
    EXPECT_TRUE(Holds(body, s));
    EXPECT_EQ(VerifyBufferRange(info_, buf, 17, len, sig), kSigOk);

    const char flip = char(body[size_t(len / 2)] ^ 0x01);
    ASSERT_EQ(buf.MemcpyToFzxy(17 + len / 2, &flip, 1), 1);
    EXPECT_EQ(VerifyBufferRange(info_, buf, 17, len, sig), kSigRefused);
    EXPECT_FALSE(FileExists(SigTempName(buf).c_str()));
    // With the data still altered, a changed signature byte must also be refused.
    sig[0] ^= 0x80;
    EXPECT_EQ(VerifyBufferRange(info_, buf, 17, len, sig), kSigRefused);

    // Ranges past the buffer, a key the engine refuses, and a temporary file that
    // cannot be made.
    EXPECT_EQ(SignBufferRange(handle_, buf, 18, len, sig), kSigBadRange);
    EXPECT_EQ(SignBufferRange(handle_, buf, -1, 10, sig), kSigBadRange);
    EXPECT_EQ(VerifyBufferRange(info_, buf, 17, len + 1, sig), kSigBadRange);
    // A null key handle gets a refusal from the engine, not a range error.
    EXPECT_EQ(SignBufferRange(nullptr, buf, 17, len, sig), kSigRefused);
    // Only buffers in file mode use a temporary file.
    if (!buf.InMemory()) {
        // A directory at the temporary name makes the file's creation fail.
        ASSERT_EQ(mkdir(SigTempName(buf).c_str(), 0700), 0);
        EXPECT_EQ(SignBufferRange(handle_, buf, 17, len, sig), kSigTempOpen);
        EXPECT_EQ(VerifyBufferRange(info_, buf, 17, len, sig), kSigTempOpen);
        rmdir(SigTempName(buf).c_str());
    }
}

// Sizes cover a head only, a small body, a body exactly at the memory limit, and a spilled one.
INSTANTIATE_TEST_SUITE_P(Sizes, SigLogSignTest, ::testing::Values(128, 5000, 2097151 - 17, k3MiB));

TEST_F(SigLogTest, TwoWritersTileTheDataFile) {
    log_.sync = false;  // the order of writes is what this test is about
    constexpr int kEach = 40;
    std::vector<std::string> bodies[2];
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < kEach; ++i) {
            char trans[17];
            snprintf(trans, sizeof trans, "W%d-%04d", t, i);
            // Lengths 37*i + 11*t give the two writers entries of different sizes. TransIds such
            // as "W1-0007" are all distinct.
            bodies[t].push_back(SignedBody(37 * i + 11 * t, trans, unsigned(100 * t + i)));
        }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                FzxyBuf buf;
                const std::string& b = bodies[t][size_t(i)];
                if (buf.SetSize(int64_t(9 + b.size())) < 0 ||
                    buf.MemcpyToFzxy(9, b.data(), int64_t(b.size())) < 0) {
                    ++failures;
                    continue;
                }
                int logged = 0;
                // Bytes 2..17 of a body are its padded TransId from the head.
                if (VerifyAndLogSignedBody(log_, buf, 9, 37 * i + 11 * t, info_,
                                           b.substr(2, 16).c_str(), &logged) != kSigOk ||
                    !logged)
                    ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    auto entries = TiledEntries();
    // 80 distinct TransIds: every body written by either thread appears exactly once.
    ASSERT_EQ(entries.size(), size_t(2 * kEach));
    for (int t = 0; t < 2; ++t)
        for (const auto& b : bodies[t]) {
            auto it = entries.find(b.substr(2, 16));
            ASSERT_NE(it, entries.end());
            EXPECT_TRUE(it->second == b) << it->first;
        }
}

// A write that fails part-way leaves neither the entry nor an index record.
struct FaultCase {
    const char* what;
    const char* path_part;
    int64_t data_size;
    // FAILED's verdict with the fault on. Only the temporary-file case changes it, because the
    // check itself needs that file.
    int verdict;  // what the check still reports
    const char* gate_log_text;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.what;
}

class SigLogFaultTest : public SigLogTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SigLogFaultTest, FailedWriteLeavesNoDanglingIndexRecord) {
    const FaultCase& c = GetParam();
    SetGateLogPath(gate_.c_str());
    // The gate log must be open so the write failure and its errno get recorded.
    ASSERT_GT(OpenGateLog((dir_ / "Log/TarnGate.log").c_str()), 0);
    FzxyBuf a, b, d;
    Load(a, 9, SignedBody(500, "FIRST", 1));
    ASSERT_EQ(VerifyAndLogSignedBody(log_, a, 9, 500, info_, "FIRST", nullptr), kSigOk);
    const int64_t dsize = FileSize(DataFile().c_str()), isize = FileSize(IndexFile().c_str());

    Load(b, 9, SignedBody(c.data_size, "FAILED", 2));
    // 28 is ENOSPC on Linux, which the expected gate-log text shows as "error=28".
    SetLogWriteFault(c.path_part, ENOSPC);
    int logged = -1;
    EXPECT_EQ(VerifyAndLogSignedBody(log_, b, 9, c.data_size, info_, "FAILED", &logged), c.verdict);
    EXPECT_EQ(logged, 0);
    // A partial data write is cut back and no index record is added, so both sizes stay as they
    // were after FIRST.
    EXPECT_EQ(FileSize(DataFile().c_str()), dsize);
    EXPECT_EQ(FileSize(IndexFile().c_str()), isize);
    EXPECT_FALSE(FileExists(SigTempName(b).c_str()));
    EXPECT_NE(dir_.Read("Log/Gate20120302.log").find(c.gate_log_text), std::string::npos) << c.what;

    SetLogWriteFault("", 0);
    Load(d, 9, SignedBody(c.data_size, "AFTER", 3));
    ASSERT_EQ(VerifyAndLogSignedBody(log_, d, 9, c.data_size, info_, "AFTER", &logged), kSigOk);
    EXPECT_EQ(logged, 1);
    auto entries = TiledEntries();
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.count("FAILED          "), 0u);
    SigIndexRecord r;
    ASSERT_EQ(ReadSigIndex(IndexFile(), 1, &r), 1);
    // AFTER's record starts where FIRST ended, which shows no bytes of FAILED were left in the
    // data file.
    EXPECT_EQ(r.offset, dsize);
}

INSTANTIATE_TEST_SUITE_P(Faults, SigLogFaultTest,
                         ::testing::Values(FaultCase{"data file", "SigData", 1000, kSigOk,
                                                     "SigData.dat failed,error=28"},
                                           FaultCase{"data file, spilled body", "SigData", k3MiB,
                                                     kSigOk, "SigData.dat failed,error=28"},
                                           FaultCase{"index file", "SigIndex", 1000, kSigOk,
                                                     "SigIndex.dat failed,error=28"},
                                           FaultCase{"index file, spilled body", "SigIndex", k3MiB,
                                                     kSigOk, "SigIndex.dat failed,error=28"},
                                           FaultCase{"temporary file", ".sig", k3MiB, kSigTempIo,
                                                     ""}),
                         [](const auto& info) {
                             // Turns each case's text into a valid test name, so "data file,
                             // spilled body" becomes "data_file__spilled_body".
                             std::string n = info.param.what;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

TEST_F(SigLogTest, RealFullDeviceLeavesNoIndexRecord) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    // The data file becomes a link to /dev/full, so every write to it fails as a full disk does.
    ASSERT_EQ(symlink("/dev/full", DataFile().c_str()), 0);
    FzxyBuf b;
    Load(b, 9, SignedBody(300, "FULL", 4));
    int logged = -1;
    EXPECT_EQ(VerifyAndLogSignedBody(log_, b, 9, 300, info_, "FULL", &logged), kSigOk);
    EXPECT_EQ(logged, 0);
    // The data write failed, so no index record was written.
    EXPECT_EQ(FileSize(IndexFile().c_str()), 0);
}

TEST_F(SigLogTest, RangesAndRecordsAreChecked) {
    FzxyBuf buf;
    Load(buf, 9, SignedBody(100, "RANGE", 5));
    int logged = -1;
    // A DataSize that reaches past the frame, or that the index cannot hold.
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, 101, info_, "RANGE", &logged), kSigBadRange);
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, -1, info_, "RANGE", &logged), kSigBadRange);
    // 999999999 + 256 does not fit the nine-digit length field.
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, 999999999, info_, "RANGE", &logged),
              kSigBadRange);
    EXPECT_EQ(logged, 0);
    unsigned char sig[SIG_LEN] = {0};
    // 100 + 128 + 128 + 1 = 357, one byte past the 356 available after the header. Nothing is
    // created.
    EXPECT_EQ(SigLogAppend(log_, buf, 9, 100 + 128 + 128 + 1, sig, "RANGE", 1), kSigBadRange);
    EXPECT_FALSE(FileExists(DataFile().c_str()));

    // A torn index record (a crash mid-write) is cut before the next one.
    ASSERT_EQ(VerifyAndLogSignedBody(log_, buf, 9, 100, info_, "RANGE", &logged), kSigOk);
    {
        std::string idx = dir_.Read("Log/20120302SigIndex.dat");
        // Adds the first 20 bytes of a record again, as a write cut off mid-record would leave
        // them.
        dir_.Write("Log/20120302SigIndex.dat", idx + idx.substr(0, 20));
    }
    SigIndexRecord r;
    EXPECT_EQ(ReadSigIndex(IndexFile(), 1, &r), 0);
    ASSERT_EQ(VerifyAndLogSignedBody(log_, buf, 9, 100, info_, "RANGE2", &logged), kSigOk);
    // The next append first cuts the torn 20 bytes, so the index is exactly two records.
    EXPECT_EQ(FileSize(IndexFile().c_str()), 2 * 57);
    ASSERT_EQ(ReadSigIndex(IndexFile(), 1, &r), 1);
    // RANGE2's entry starts right after RANGE's 356-byte entry.
    EXPECT_EQ(r.offset, 356);

    // Reading entries: records pointing past the data file, or longer than the room given.
    unsigned char out[1024];
    EXPECT_EQ(ReadSigEntry(DataFile(), r, out, sizeof out), 356);
    SigIndexRecord past = r;
    past.offset = 357;
    // Offset 357 with 356 bytes reaches one byte past the 712-byte data file.
    EXPECT_EQ(ReadSigEntry(DataFile(), past, out, sizeof out), -1);
    past = r;
    past.length = 999999999;
    EXPECT_EQ(ReadSigEntry(DataFile(), past, out, sizeof out), -1);
    // Room for 355 bytes is one short of the entry's length.
    EXPECT_EQ(ReadSigEntry(DataFile(), r, out, 355), -1);
    past.length = 255;  // shorter than a head and a signature
    EXPECT_EQ(ReadSigEntry(DataFile(), past, out, sizeof out), -1);
    EXPECT_EQ(ReadSigIndex(IndexFile(), 2, &r), 0);
    EXPECT_EQ(ReadSigIndex(IndexFile(), -1, &r), 0);

    // A data file past what a nine-digit offset can name takes no more entries.
    ASSERT_EQ(truncate(DataFile().c_str(), 1000000000), 0);
    // The signature still checks as valid, but logged is 0 and neither file grows.
    EXPECT_EQ(VerifyAndLogSignedBody(log_, buf, 9, 100, info_, "RANGE3", &logged), kSigOk);
    EXPECT_EQ(logged, 0);
    EXPECT_EQ(FileSize(IndexFile().c_str()), 2 * 57);
    EXPECT_EQ(FileSize(DataFile().c_str()), 1000000000);
}

}  // namespace
}  // namespace tarn
