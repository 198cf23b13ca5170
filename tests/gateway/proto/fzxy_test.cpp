// FzxyBuf and frame compression: memory/file limits, thresholds, expansion rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/trans_halv.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

class FzxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetFzxyDir(dir_.path() + "/Tmp/");
        mkdir((dir_ / "Tmp").c_str(), 0700);
        mkdir((dir_ / "Log").c_str(), 0700);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    void TearDown() override {
        CloseGateLog();
        SetGateLogConsole(true);
        SetMaxFrameSize(0);
    }
    std::string Log() {
        char d[9];
        DateText(d);
        return dir_.Read(std::string("Log/Gate") + d + ".log");
    }
    // A frame of a plain body of n bytes (pseudo-random but compressible).
    static void Frame(FzxyBuf& f, uint32_t n, char flag = 'x') {
        ASSERT_EQ(f.SetSize(int64_t(n) + HALV_HEAD_LEN), int64_t(n) + HALV_HEAD_LEN);
        ASSERT_TRUE(PutHalvHeader(f, HalvHeader{n, flag, n}));
        std::string piece(1 << 16, 0);
        uint32_t x = n;
        for (int64_t off = 0; off < n; off += int64_t(piece.size())) {
            for (auto& c : piece) c = char('a' + ((x = x * 1103515245 + 12345) >> 16) % 7);
            int64_t k = std::min<int64_t>(int64_t(piece.size()), n - off);
            ASSERT_EQ(f.MemcpyToFzxy(HALV_HEAD_LEN + off, piece.data(), k), k);
        }
    }
    static std::string Body(FzxyBuf& f) {
        std::string out(size_t(f.GetSize() - HALV_HEAD_LEN), 0);
        EXPECT_EQ(f.FzxyToMemcpy(out.data(), HALV_HEAD_LEN, int64_t(out.size())), int64_t(out.size()));
        return out;
    }
    test::TempDir dir_;
};

TEST_F(FzxyTest, MemoryUpToTheLimitThenFile) {
    FzxyBuf a;
    ASSERT_EQ(a.SetSize(2097151), 2097151);
    EXPECT_TRUE(a.InMemory());
    EXPECT_NE(a.GetData(), nullptr);
    EXPECT_FALSE(FileExists(a.FileName().c_str()));
    FzxyBuf b;
    ASSERT_EQ(b.SetSize(2097152), 2097152);
    EXPECT_FALSE(b.InMemory());
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_TRUE(FileExists(b.FileName().c_str()));
    EXPECT_NE(a.FileName(), b.FileName());  // names are unique per buffer

    // File mode stores at the position asked for, also out of order.
    ASSERT_EQ(b.MemcpyToFzxy(100, "world", 5), 5);
    ASSERT_EQ(b.MemcpyToFzxy(95, "hello", 5), 5);
    char got[10];
    ASSERT_EQ(b.FzxyToMemcpy(got, 95, 10), 10);
    EXPECT_EQ(std::string(got, 10), "helloworld");
    // Out of range: refused in memory, cut in file mode.
    EXPECT_EQ(a.MemcpyToFzxy(2097150, "xy", 2), -1);
    EXPECT_EQ(b.MemcpyToFzxy(2097151, "xy", 2), -1);
    EXPECT_EQ(b.FzxyToMemcpy(got, 2097148, 10), 4);
    EXPECT_EQ(a.FzxyToMemcpy(got, 2097148, 10), -1);
    EXPECT_NE(Log().find("out of range"), std::string::npos);

    std::string name = b.FileName();
    b.Release();
    EXPECT_FALSE(FileExists(name.c_str()));
    EXPECT_EQ(b.GetSize(), 0);

    // Leftovers of an earlier run are removed at start-up.
    FILE* f = fopen((dir_ / "Tmp/fzxy000000042.tmp").c_str(), "w");
    fclose(f);
    EXPECT_EQ(RemoveFzxyFiles(), 1);
}

TEST_F(FzxyTest, CompressionThresholdsAndRoundTrips) {
    struct {
        uint32_t n;
        char flag;
    } cases[] = {{0, '0'}, {4096, '0'}, {4097, '1'}, {16384, '1'}, {16385, '2'}, {5u << 20, '2'}};
    for (auto c : cases) {
        FzxyBuf f;
        Frame(f, c.n);
        std::string plain = Body(f);
        ASSERT_EQ(TransToHalv(f), 1) << c.n;
        HalvHeader h;
        ASSERT_TRUE(GetHalvHeader(f, &h));
        EXPECT_EQ(h.Flag, c.flag) << c.n;
        EXPECT_EQ(h.PlainLen, c.n);
        EXPECT_EQ(int64_t(h.BodyLen) + HALV_HEAD_LEN, f.GetSize());
        if (c.flag != '0') {
            EXPECT_LT(h.BodyLen, c.n);
        }
        ASSERT_EQ(TransFromHalv(f), 1) << c.n;
        ASSERT_TRUE(GetHalvHeader(f, &h));
        EXPECT_EQ(h.BodyLen, c.n);  // both lengths hold the plain length
        EXPECT_EQ(h.PlainLen, c.n);
        EXPECT_EQ(h.Flag, c.flag);  // the received flag stays
        EXPECT_EQ(Body(f) == plain, true) << c.n;
    }
}

// A received frame built by hand: header, then a body compressed by zlib itself.
void Received(FzxyBuf& f, char flag, const std::string& body, uint32_t plain_len) {
    f.SetSize(int64_t(body.size()) + HALV_HEAD_LEN);
    PutHalvHeader(f, HalvHeader{uint32_t(body.size()), flag, plain_len});
    f.MemcpyToFzxy(HALV_HEAD_LEN, body.data(), int64_t(body.size()));
}

std::string Zlib(const std::string& s) {
    uLongf n = compressBound(uLong(s.size()));
    std::string out(n, 0);
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), uLong(s.size()));
    out.resize(n);
    return out;
}

std::string Gzip(const std::string& s) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, uLong(s.size())), 0);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    zs.avail_in = uInt(s.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST_F(FzxyTest, ExpansionRefusals) {
    const std::string text(10000, 'q');
    FzxyBuf f;
    // A zlib body whose expanded length differs from PlainLen.
    // Both ways (more bytes, fewer bytes) give the length text.
    for (uint32_t plain : {9999u, 10001u}) {
        const size_t log_before = Log().size();
        Received(f, '1', Zlib(text), plain);
        std::string before = Body(f);
        EXPECT_EQ(TransFromHalv(f), 0) << plain;
        EXPECT_EQ(Body(f), before) << plain;  // unchanged on failure
        const std::string logged = Log().substr(log_before);
        EXPECT_NE(logged.find("Unzip error:Unziplen!=SrcSize!\r\n"), std::string::npos) << plain;
        EXPECT_EQ(logged.find("Unzip error!"), std::string::npos) << plain;
    }
    // A corrupt zlib body.
    std::string bad = Zlib(text);
    bad[bad.size() / 2] ^= 0x55;
    Received(f, '1', bad, 10000);
    EXPECT_EQ(TransFromHalv(f), 0);
    EXPECT_NE(Log().find("Unzip error!\r\n"), std::string::npos);
    // A gzip image of two members expands whole; a truncated one is refused.
    Received(f, '2', Gzip(text) + Gzip("tail"), 10004);
    ASSERT_EQ(TransFromHalv(f), 1);
    EXPECT_EQ(Body(f), text + "tail");
    std::string gz = Gzip(text);
    Received(f, '2', gz.substr(0, gz.size() - 10), 10000);
    EXPECT_EQ(TransFromHalv(f), 0);
    EXPECT_NE(Log().find("gzread file return"), std::string::npos);
    // Any other flag is left alone.
    Received(f, '7', "abc", 3);
    EXPECT_EQ(TransFromHalv(f), 1);
    EXPECT_EQ(Body(f), "abc");
    // A PlainLen above the ceiling is refused before anything is allocated.
    SetMaxFrameSize(1 << 20);
    Received(f, '2', Gzip(text), 0xFFFFFFF0u);
    EXPECT_EQ(TransFromHalv(f), 0);
    EXPECT_NE(Log().find("PlainLen=4294967280 above MaxFrameSize"), std::string::npos);
}

}  // namespace
}  // namespace tarn
