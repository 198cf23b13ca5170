// DER SEQUENCE / INTEGER coding: length forms, the leading-zero rules and every failure
// number with its error row.
#include <gtest/gtest.h>

#include <string>

#include "plugins/common/cdip_errors.h"
#include "plugins/common/der.h"
#include "tests/plugins/common/plug_test_util.h"

using namespace cdip;
using plugtest::Bytes;
using plugtest::FromHex;
using plugtest::ToHex;

namespace {

std::string Hex(const DerItem& item) {
    return ToHex(item.data, item.len);
}

TEST(PlugDer, LengthByteCountsFollowTheFiveForms) {
    const struct {
        uint32_t len;
        int bytes;
    } cases[] = {{0, 1},      {127, 1},     {128, 2},      {255, 2},       {256, 3},
                 {0xFFFF, 3}, {0x10000, 4}, {0xFFFFFF, 4}, {0x1000000, 5}, {0xFFFFFFFF, 5}};
    // Lengths up to 127 take one byte; larger ones take a 0x8n byte followed by n bytes, e.g. 256
    // is 82 01 00, three bytes, and 0xFFFFFFFF takes five.
    for (const auto& c : cases) EXPECT_EQ(DerLengthBytes(c.len), c.bytes) << c.len;
}

TEST(PlugDer, IntegerWithTopBitGetsZeroAndLongLength) {
    // A 128-byte modulus starting with 0x80: 129 content bytes, length form 81 81.
    Bytes mod(128, 0x11);
    mod[0] = 0x80;
    DerItem out = {0, nullptr};
    // The top bit forces a zero byte, so the content is 129 bytes; 129 is above 127, so the length
    // is 81 81 and the total is 1 + 2 + 129 = 132.
    ASSERT_EQ(DerEncodeInteger(mod.data(), 128, &out), 0);
    ASSERT_EQ(out.len, 132u);
    EXPECT_EQ(ToHex(out.data, 5), "0281810080");
    EXPECT_EQ(0, memcmp(out.data + 4, mod.data(), 128));
    // DerFreeItem also resets the length and the pointer, which the two checks below require.
    DerFreeItem(&out);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(out.data, nullptr);
}

// "80" gains a zero (02 02 00 80); "00" stays one byte; 127 bytes fit the short form; 200 needs 81
// C8 (total 203); 300 needs 82 01 2C (total 304).
TEST(PlugDer, IntegerEncodingTable) {
    const struct {
        std::string in, expect_prefix;
        uint32_t total;
    } cases[] = {
        {"01", "020101", 3},
        {"7F", "02017F", 3},
        {"80", "02020080", 4},
        {"00", "020100", 3},
        {std::string(127 * 2, '1'), "027F11", 129},
        {std::string(200 * 2, '2'), "0281C822", 203},
        {std::string(300 * 2, '3'), "0282012C33", 304},
    };
    for (const auto& c : cases) {
        Bytes in = FromHex(c.in);
        DerItem out = {0, nullptr};
        ASSERT_EQ(DerEncodeInteger(in.data(), static_cast<uint32_t>(in.size()), &out), 0);
        EXPECT_EQ(out.len, c.total) << c.in;
        EXPECT_EQ(Hex(out).substr(0, c.expect_prefix.size()), c.expect_prefix);
        DerItem back = {0, nullptr};
        // Decoding drops the zero the encoder added, so each value comes back as it went in.
        ASSERT_EQ(DerDecodeInteger(out.data, out.len, &back), 0);
        EXPECT_EQ(Hex(back), ToHex(in.data(), in.size()));
        DerFreeItem(&out);
        DerFreeItem(&back);
    }
}

TEST(PlugDer, DecodeIntegerDropsOneLeadingZeroOnly) {
    const struct {
        std::string der, content;
    } cases[] = {{"020100", "00"}, {"02020080", "80"}, {"0203000001", "0001"}, {"0201FF", "FF"}};
    for (const auto& c : cases) {
        Bytes der = FromHex(c.der);
        DerItem out = {0, nullptr};
        ASSERT_EQ(DerDecodeInteger(der.data(), static_cast<uint32_t>(der.size()), &out), 0);
        EXPECT_EQ(Hex(out), c.content) << c.der;
        DerFreeItem(&out);
    }
}

TEST(PlugDer, SequenceRoundTripAndEmpty) {
    DerItem empty = {0, nullptr};
    // A null list encodes as an empty sequence, 30 00.
    ASSERT_EQ(DerEncodeSequence(nullptr, &empty), 0);
    EXPECT_EQ(Hex(empty), "3000");
    // The pointer starts non-null, so the check below proves that decoding an empty sequence
    // writes null.
    DerList* none = reinterpret_cast<DerList*>(1);
    ASSERT_EQ(DerDecodeSequence(empty.data, empty.len, &none), 0);
    EXPECT_EQ(none, nullptr);
    DerFreeItem(&empty);

    // Three elements, one needing the 0x81 length form for the whole sequence.
    Bytes a = FromHex("020101"), b = FromHex("0203010001"), c = FromHex("0481C8");
    // c becomes the header 04 81 C8 plus 200 content bytes, 203 bytes that agree with their
    // declared length.
    c.resize(3 + 200, 0x44);
    DerList* list = DerNewNode(a.data(), 3);
    list->next = DerNewNode(b.data(), 5);
    list->next->next = DerNewNode(c.data(), static_cast<uint32_t>(c.size()));
    DerItem seq = {0, nullptr};
    ASSERT_EQ(DerEncodeSequence(list, &seq), 0);
    // The content is 3 + 5 + 203 = 211 bytes, 0xD3, which is over 127, so the header is 30 81 D3
    // and the total is 214.
    EXPECT_EQ(seq.len, 3u + 3 + 5 + 203);
    EXPECT_EQ(ToHex(seq.data, 3), "3081D3");
    // DerFreeList frees every node and sets the head pointer to null.
    DerFreeList(&list);
    EXPECT_EQ(list, nullptr);

    DerList* back = nullptr;
    ASSERT_EQ(DerDecodeSequence(seq.data, seq.len, &back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Hex(back->item), "020101");
    ASSERT_NE(back->next, nullptr);
    EXPECT_EQ(Hex(back->next->item), "0203010001");
    ASSERT_NE(back->next->next, nullptr);
    // Decoded elements keep their own tag and length bytes, so this one is 203, not 200.
    EXPECT_EQ(back->next->next->item.len, 203u);
    EXPECT_EQ(back->next->next->next, nullptr);
    DerFreeList(&back);
    DerFreeItem(&seq);
}

struct FailCase {
    const char* name;
    bool sequence;  // decode SEQUENCE, else decode INTEGER
    const char* der;
    int func_no, err_no;
    const char* msg;
};

class PlugDerFailure : public testing::TestWithParam<FailCase> {};

// Every failure must return 1, leave the output empty and leave exactly one error row with its
// function and error number.
TEST_P(PlugDerFailure, FailsWithItsNumberAndWritesNothing) {
    const FailCase& c = GetParam();
    Bytes der = FromHex(c.der);
    int r;
    if (c.sequence) {
        DerList* out = nullptr;
        r = DerDecodeSequence(der.data(), static_cast<uint32_t>(der.size()), &out);
        EXPECT_EQ(out, nullptr);
    } else {
        DerItem out = {0, nullptr};
        r = DerDecodeInteger(der.data(), static_cast<uint32_t>(der.size()), &out);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.len, 0u);
    }
    EXPECT_EQ(r, 1);
    // Exactly one row: the row buffer starts empty for each routine, and decoding stops at the
    // first error.
    ASSERT_EQ(ErrRowsCount(), 1);
    char want[128];
    snprintf(want, sizeof want, "func_no = %d err_no = %d err_msg = %s\n", c.func_no, c.err_no,
             c.msg);
    EXPECT_STREQ(ErrRow(0), want);
}

// Function 108 in every sequence case and 112 in every integer case; "30800000" is the indefinite
// form, and in "300402010005" a stray byte follows the one element inside the declared length.
INSTANTIATE_TEST_SUITE_P(
    Table, PlugDerFailure,
    testing::Values(FailCase{"SeqShort", true, "30", 108, 1, "data length less than 2"},
                    FailCase{"SeqTag", true, "3100", 108, 2, "tag type error"},
                    FailCase{"SeqLenForm", true, "30850000000000", 108, 3, "data length"},
                    FailCase{"SeqIndefinite", true, "30800000", 108, 3, "data length"},
                    FailCase{"SeqDeclaredLonger", true, "3005020100", 108, 4, "data length"},
                    FailCase{"SeqDeclaredShorter", true, "300102010000", 108, 4, "data length"},
                    FailCase{"ElemFiveLenBytes", true, "300702850000000000", 108, 8, "data length"},
                    FailCase{"ElemPastSequence", true, "3003020500", 108, 9, "data length"},
                    FailCase{"ElemLenBytesPastSequence", true, "3003028300", 108, 9, "data length"},
                    FailCase{"TrailingByte", true, "300402010005", 108, 11, "data length"},
                    FailCase{"IntShort", false, "02", 112, 1, "data length less than 2"},
                    FailCase{"IntTag", false, "040100", 112, 2, "tag type"},
                    FailCase{"IntLenForm", false, "0285000000000001", 112, 3, "data length"},
                    FailCase{"IntDeclaredLonger", false, "020301", 112, 4, "data length"},
                    FailCase{"IntEmpty", false, "0200", 112, 5, "data length"}),
    [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST(PlugDer, EncodeFailuresAndRowReset) {
    DerItem out = {0, nullptr};
    unsigned char one = 1;
    // Encoding a zero-length integer fails as function 111, error 1.
    EXPECT_EQ(DerEncodeInteger(&one, 0, &out), 1);
    ASSERT_EQ(ErrRowsCount(), 1);
    EXPECT_STREQ(ErrRow(0), "func_no = 111 err_no = 1 err_msg = data length equal zero\n");
    EXPECT_EQ(DerEncodeInteger(nullptr, 4, &out), 1);
    // Row 0 now holds the second failure, so the first one's row was cleared when this call began.
    EXPECT_STREQ(ErrRow(0), "func_no = 111 err_no = 4 err_msg = data length\n");
    // The next routine starts with an empty buffer.
    ASSERT_EQ(DerEncodeInteger(&one, 1, &out), 0);
    EXPECT_EQ(ErrRowsCount(), 0);
    DerFreeItem(&out);
}

TEST(PlugDer, ErrorRowsStopAtSixteen) {
    ErrRowsReset();
    // Twenty rows are added but only kErrRowCount are kept; row 15 is the last one stored and row
    // 16 reads as an empty string.
    for (int i = 0; i < 20; ++i) ErrRowsAdd(1, i, "x");
    EXPECT_EQ(ErrRowsCount(), kErrRowCount);
    EXPECT_STREQ(ErrRow(15), "func_no = 1 err_no = 15 err_msg = x\n");
    EXPECT_STREQ(ErrRow(16), "");
    // The rows are cleared so no later test sees them.
    ErrRowsReset();
}

}  // namespace
