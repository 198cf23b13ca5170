// halvor-sim frame codec and records, checked against frames and records built
// here byte by byte from the frame rules, and against zlib's own compress,
// uncompress, gzwrite and gzread (what the gateway uses on its side).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string>

#include "sim/halvor/frame.h"
#include "sim/halvor/records.h"
#include "tests/support/param_names.h"
#include "tests/support/tempdir.h"

namespace halvor {
namespace {

namespace test = tarn::test;

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 97) & 0xFF);
    return s;
}

std::string ZlibCompress(const std::string& in) {
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &n,
                       reinterpret_cast<const Bytef*>(in.data()), uLong(in.size())),
              Z_OK);
    out.resize(n);
    return out;
}

// Uncompresses into exactly `len` bytes; false when zlib refuses.
bool ZlibUncompress(const std::string& in, size_t len, std::string* out) {
    out->assign(len + 1, '\0');
    uLongf n = uLongf(len + 1);
    if (uncompress(reinterpret_cast<Bytef*>(&(*out)[0]), &n,
                   reinterpret_cast<const Bytef*>(in.data()), uLong(in.size())) != Z_OK)
        return false;
    out->resize(n);
    return true;
}

// A gzip file image made the gateway's way: gzwrite in pieces into a file.
std::string GzipImage(const test::TempDir& dir, const std::string& in, size_t piece) {
    std::string path = dir / "image.gz";
    gzFile f = gzopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    for (size_t off = 0; off < in.size(); off += piece)
        EXPECT_GT(gzwrite(f, in.data() + off, unsigned(std::min(piece, in.size() - off))), 0);
    gzclose(f);
    return dir.Read("image.gz");
}

// Reads a gzip image the gateway's way: into a file, then gzread. Returns
// false when gzread fails before `len` bytes.
bool GunzipImage(const test::TempDir& dir, const std::string& image, size_t len, std::string* out) {
    std::string path = dir.Write("in.gz", image);
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    out->assign(len, '\0');
    size_t got = 0;
    while (got < len) {
        int k = gzread(f, &(*out)[got], unsigned(std::min<size_t>(len - got, 1 << 20)));
        if (k <= 0) break;
        got += size_t(k);
    }
    gzclose(f);
    return got == len;
}

TEST(HalvorSimFrame, HeaderMatchesTheWireLayout) {
    // BodyLen 0x00000102, Flag '1', PlainLen 0x00001001, lengths big-endian.
    const std::string wire = Bytes({0x00, 0x00, 0x01, 0x02, '1', 0x00, 0x00, 0x10, 0x01});
    FrameHeader h = DecodeHeader(reinterpret_cast<const unsigned char*>(wire.data()));
    EXPECT_EQ(h.body_len, 0x102u);
    EXPECT_EQ(h.flag, '1');
    EXPECT_EQ(h.plain_len, 0x1001u);
    unsigned char out[kFrameHeaderLen];
    EncodeHeader(h, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), wire);
}

struct SizeCase {
    size_t n;
    char flag;
};
class HalvorSimFrameSize : public ::testing::TestWithParam<SizeCase> {};

// The sending rules by body size, and each packed body decoded by zlib's own
// functions the way the gateway decodes it.
TEST_P(HalvorSimFrameSize, PacksByTheSizeRules) {
    const SizeCase c = GetParam();
    const std::string plain = Pattern(c.n);
    std::string frame, err;
    ASSERT_EQ(BuildFrame(plain, &frame, &err), 1) << err;
    ASSERT_GE(frame.size(), kFrameHeaderLen);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame.data());
    const uint32_t body_len = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    const uint32_t plain_len = uint32_t(p[5]) << 24 | p[6] << 16 | p[7] << 8 | p[8];
    EXPECT_EQ(char(p[4]), c.flag);
    EXPECT_EQ(body_len, frame.size() - kFrameHeaderLen);
    EXPECT_EQ(plain_len, c.n);
    const std::string body = frame.substr(kFrameHeaderLen);
    std::string back;
    test::TempDir dir;
    if (c.flag == '0') {
        back = body;
    } else if (c.flag == '1') {
        ASSERT_TRUE(ZlibUncompress(body, c.n, &back));
    } else {
        ASSERT_EQ(body.compare(0, 2, "\x1f\x8b"), 0) << "not a gzip image";
        ASSERT_TRUE(GunzipImage(dir, body, c.n, &back));
    }
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(HalvorSim, HalvorSimFrameSize,
                         ::testing::Values(SizeCase{0, '0'}, SizeCase{128, '0'},
                                           SizeCase{4096, '0'}, SizeCase{4097, '1'},
                                           SizeCase{16384, '1'}, SizeCase{16385, '2'},
                                           SizeCase{5u << 20, '2'}),
                         test::IndexName());

// Bodies compressed by the gateway's means expand to the same bytes; the
// header after expansion is the caller's business, the body is exact.
TEST(HalvorSimFrame, ExpandsZlibAndGzipMadeByZlib) {
    test::TempDir dir;
    const std::string plain = Pattern(3u << 20);
    std::string out, err;
    const std::string z = ZlibCompress(plain.substr(0, 10000));
    ASSERT_EQ(ExpandBody({uint32_t(z.size()), '1', 10000}, z, 1u << 24, &out, &err), 1) << err;
    EXPECT_EQ(out, plain.substr(0, 10000));
    // gzwrite in 2 MiB pieces, as the gateway writes bodies above 16384 bytes.
    const std::string g = GzipImage(dir, plain, 2u << 20);
    ASSERT_EQ(
        ExpandBody({uint32_t(g.size()), '2', uint32_t(plain.size())}, g, 1u << 24, &out, &err), 1)
        << err;
    EXPECT_EQ(out, plain);
    // Two gzip members in one image still give the whole body.
    const std::string g2 = GzipImage(dir, plain.substr(0, 20000), 20000) +
                           GzipImage(dir, plain.substr(20000, 30000), 30000);
    ASSERT_EQ(ExpandBody({uint32_t(g2.size()), '2', 50000}, g2, 1u << 24, &out, &err), 1) << err;
    EXPECT_EQ(out, plain.substr(0, 50000));
}

struct BadCase {
    const char* what;
    char flag;
    int body;  // 0 zlib of 10000 bytes, 1 gzip of 20000 bytes, 2 corrupt zlib, 3 corrupt gzip, 4
               // truncated zlib
    int64_t plain_delta;
};
class HalvorSimFrameBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(HalvorSimFrameBad, RefusesBodiesThatDoNotExpandToPlainLen) {
    const BadCase c = GetParam();
    test::TempDir dir;
    const std::string plain = Pattern(c.body == 1 ? 20000 : 10000);
    std::string body;
    switch (c.body) {
        case 0:
            body = ZlibCompress(plain);
            break;
        case 1:
            body = GzipImage(dir, plain, plain.size());
            break;
        case 2:
            body = CorruptZlibBody();
            break;
        case 3:
            body = CorruptGzipBody();
            break;
        default:
            body = ZlibCompress(plain).substr(0, 40);
            break;
    }
    std::string out, err;
    const uint32_t plain_len = uint32_t(int64_t(plain.size()) + c.plain_delta);
    EXPECT_EQ(ExpandBody({uint32_t(body.size()), c.flag, plain_len}, body, 1u << 24, &out, &err), 0)
        << c.what;
    EXPECT_FALSE(err.empty());
}

INSTANTIATE_TEST_SUITE_P(HalvorSim, HalvorSimFrameBad,
                         ::testing::Values(BadCase{"zlib PlainLen one too many", '1', 0, 1},
                                           BadCase{"zlib PlainLen one too few", '1', 0, -1},
                                           BadCase{"gzip PlainLen one too many", '2', 1, 1},
                                           BadCase{"gzip PlainLen one too few", '2', 1, -1},
                                           BadCase{"corrupt zlib", '1', 2, 0},
                                           BadCase{"corrupt gzip", '2', 3, 0},
                                           BadCase{"truncated zlib", '1', 4, 0},
                                           BadCase{"gzip flag on a zlib stream", '2', 0, 0}),
                         test::IndexName());

TEST(HalvorSimFrame, BoundsPlainLenBeforeAllocatingAndPassesOtherFlags) {
    std::string out = "unchanged", err;
    const std::string z = ZlibCompress("abc");
    EXPECT_EQ(ExpandBody({uint32_t(z.size()), '1', 0xFFFFFFFFu}, z, 1u << 20, &out, &err), 0);
    EXPECT_NE(err.find("above the limit"), std::string::npos) << err;
    // Within the limit, but more than deflate can make of 11 bytes.
    EXPECT_EQ(ExpandBody({uint32_t(z.size()), '1', 1u << 20}, z, 1u << 24, &out, &err), 0);
    EXPECT_NE(err.find("cannot come from"), std::string::npos) << err;
    // '0' and any other flag: the body as it stands, whatever PlainLen says.
    for (char flag : {'0', '7', '\0'}) {
        ASSERT_EQ(ExpandBody({3, flag, 99}, "xyz", 16, &out, &err), 1);
        EXPECT_EQ(out, "xyz");
    }
}

// The fault bodies must make the gateway's own decoders fail, not just ours.
TEST(HalvorSimFrame, CorruptBodiesDefeatZlibAndGzread) {
    test::TempDir dir;
    std::string out;
    EXPECT_FALSE(ZlibUncompress(CorruptZlibBody(), 128, &out));
    EXPECT_FALSE(GunzipImage(dir, CorruptGzipBody(), 128, &out));
}

TEST(HalvorSimFrame, PatternFramesExpandToThePattern) {
    for (char flag : {'1', '2'}) {
        std::string wire, err, out;
        ASSERT_EQ(PackPattern(100000, flag, &wire, &err), 1) << err;
        ASSERT_EQ(ExpandBody({uint32_t(wire.size()), flag, 100000}, wire, 1u << 20, &out, &err), 1)
            << err;
        for (size_t i : {size_t(0), size_t(250), size_t(251), size_t(99999)})
            EXPECT_EQ(uint8_t(out[i]), i % 251);
    }
    std::string wire, err;
    EXPECT_EQ(PackPattern(10, '0', &wire, &err), 0);
}

struct WidthCase {
    const WireField* table;
    size_t width;
};
class HalvorSimRecordWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(HalvorSimRecordWidth, TablesHaveTheRecordWidths) {
    EXPECT_EQ(RecordWidth(GetParam().table), GetParam().width);
}

INSTANTIATE_TEST_SUITE_P(
    HalvorSim, HalvorSimRecordWidth,
    ::testing::Values(WidthCase{kServerLogonRecord, 126}, WidthCase{kServerLogonReply, 126},
                      WidthCase{kTransIdRequest, 126}, WidthCase{kTransIdReply, 126},
                      WidthCase{kReqHead, 126}, WidthCase{kRepHead, 126},
                      WidthCase{kUserInfoRecord, 296}, WidthCase{kServerUserRecord, 288},
                      WidthCase{kVersionRecord, 28}, WidthCase{kDeviceInfoRecord, 186},
                      WidthCase{kHallRequest, 343}, WidthCase{kWsyytRep, 96}),
    test::IndexName());

TEST(HalvorSimRecords, FieldsArePaddedCutAndRaw) {
    WireRecord r(kReqHead);
    EXPECT_EQ(r.bytes().size(), 126u);
    // A blank record: spaces, the raw SigFlag a zero byte at offset 16+10+16+16+2+8+8+9 = 85.
    EXPECT_EQ(r.bytes()[85], '\0');
    EXPECT_EQ(r.bytes().substr(0, 85), std::string(85, ' '));
    r.Set("ServiceName", "ECHO");
    r.Set("DataSize", "000000005");
    r.Set("SigFlag", "1");
    r.Set("Note", std::string(50, 'n'));
    const std::string& b = r.bytes();
    EXPECT_EQ(b.substr(42, 16), "ECHO            ");
    EXPECT_EQ(b.substr(76, 9), "000000005");
    EXPECT_EQ(b[85], '1');
    EXPECT_EQ(b.substr(86), std::string(40, 'n'));
    EXPECT_EQ(r.Get("ServiceName"), "ECHO");
    EXPECT_EQ(r.Raw("ServiceName"), "ECHO            ");
    EXPECT_EQ(r.Get("SigFlag"), "1");
    WireRecord q(kReqHead);
    EXPECT_EQ(q.Parse(b.data(), 125), 0);
    EXPECT_EQ(q.Parse(b.data(), 126), 1);
    EXPECT_EQ(q.Get("Note"), std::string(40, 'n'));
}

TEST(HalvorSimRecords, CodesCompareAsEightUpperCaseCharacters) {
    EXPECT_TRUE(CodeEquals("tg000001", "TG000001"));
    EXPECT_TRUE(CodeEquals("AB", "ab      "));
    EXPECT_TRUE(CodeEquals("TG0000019", "TG000001"));
    EXPECT_FALSE(CodeEquals("TG000002", "TG000001"));
    unsigned long long v = 0;
    EXPECT_TRUE(ParseDecimal("000000128", 1000, &v));
    EXPECT_EQ(v, 128u);
    EXPECT_FALSE(ParseDecimal("00000-128", 1000, &v));
    EXPECT_FALSE(ParseDecimal("000001001", 1000, &v));
    EXPECT_FALSE(ParseDecimal("         ", 1000, &v));
}

}  // namespace
}  // namespace halvor
