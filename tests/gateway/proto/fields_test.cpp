// ConvertFields: every kind pair, alignment from the record start, bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "gateway/proto/fields.h"

namespace tarn {
namespace {

// A record using every memory kind at positions that need alignment.
struct Mixed {
    char Code[4];     // "AC" 3
    int32_t Count;    // "AN" 4 (aligned to 4)
    char Flag;        // "AA" 1
    int16_t Small;    // "AS" 5 (aligned to 2)
    double Amount;    // "AM" 16 (aligned to 8)
    int32_t Number;   // "AL" 9
    char Note[6];     // "AC" 5
};

constexpr FieldDesc kMixedIn[] = {{3, 'A', 'C'}, {4, 'A', 'N'}, {1, 'A', 'A'}, {5, 'A', 'S'},
                                  {16, 'A', 'M'}, {9, 'A', 'L'}, {5, 'A', 'C'}, {0, 0, 0}};
constexpr FieldDesc kMixedOut[] = {{3, 'C', 'A'}, {4, 'L', 'B'}, {1, 'A', 'A'}, {5, 'S', 'A'},
                                   {16, 'M', 'A'}, {9, 'L', 'A'}, {5, 'C', 'A'}, {0, 0, 0}};

TEST(ConvertFieldsTest, EveryPairRoundTrips) {
    const std::string wire = std::string("AB ") + std::string("\x00\x00\x01\x02", 4) + "Y" +
                             "00042" + "0000000000012345" + "-00000017" + "note ";
    Mixed m;
    memset(&m, 0x5A, sizeof m);
    int n = ConvertFields(kMixedIn, wire.data(), wire.size(), &m, sizeof m);
    ASSERT_EQ(n, int(offsetof(Mixed, Note) + 6));
    EXPECT_STREQ(m.Code, "AB ");
    EXPECT_EQ(m.Count, 0x102);
    EXPECT_EQ(m.Flag, 'Y');
    EXPECT_EQ(m.Small, 42);
    EXPECT_DOUBLE_EQ(m.Amount, 123.45);
    EXPECT_EQ(m.Number, -17);
    EXPECT_STREQ(m.Note, "note ");

    // Writing back: the "B" integer goes out as its raw memory bytes, so a
    // host-order count is put into network order first, as the callers do.
    m.Count = int32_t(htonl(uint32_t(m.Count)));
    char out[64];
    int w = ConvertFields(kMixedOut, &m, sizeof m, out, sizeof out);
    ASSERT_EQ(w, int(wire.size()));
    EXPECT_EQ(std::string(out, size_t(w)), wire);

    size_t s = 0, d = 0;
    FieldsSizes(kMixedIn, &s, &d);
    EXPECT_EQ(s, wire.size());
    EXPECT_EQ(d, offsetof(Mixed, Note) + 6);
}

TEST(ConvertFieldsTest, TextPaddingAndCuts) {
    // "CA" pads with spaces; a text of exactly the width fills it; a longer one is cut.
    struct {
        char A[5];
        char B[4];
        char C[3];
    } m = {"ab", "xyz", "q"};
    memcpy(m.C, "qrs", 3);  // no terminator within the width: only 2 bytes are taken
    constexpr FieldDesc out[] = {{4, 'C', 'A'}, {3, 'C', 'A'}, {2, 'C', 'A'}, {0, 0, 0}};
    char wire[9];
    ASSERT_EQ(ConvertFields(out, &m, sizeof m, wire, sizeof wire), 9);
    EXPECT_EQ(std::string(wire, 9), "ab  xyzqr");
}

TEST(ConvertFieldsTest, NumbersOutOfRangeAndNegative) {
    struct {
        int32_t L;
        int16_t S;
        double M;
    } m = {-5, 7, 1.5};
    constexpr FieldDesc out[] = {{4, 'L', 'A'}, {3, 'S', 'A'}, {6, 'M', 'A'}, {0, 0, 0}};
    char wire[13];
    ASSERT_EQ(ConvertFields(out, &m, sizeof m, wire, sizeof wire), 13);
    EXPECT_EQ(std::string(wire, 13), "-005007000150");
    // A number with more digits than its field keeps its last digits.
    m.L = 123456;
    ConvertFields(out, &m, sizeof m, wire, sizeof wire);
    EXPECT_EQ(std::string(wire, 4), "3456");
}

TEST(ConvertFieldsTest, RefusesUnknownPairsAndShortRecords) {
    constexpr FieldDesc bad[] = {{4, 'C', 'N'}, {0, 0, 0}};
    char buf[16] = {0};
    EXPECT_EQ(ConvertFields(bad, buf, sizeof buf, buf, sizeof buf), -1);
    constexpr FieldDesc wide_n[] = {{5, 'A', 'N'}, {0, 0, 0}};
    EXPECT_EQ(ConvertFields(wide_n, buf, sizeof buf, buf, sizeof buf), -1);
    constexpr FieldDesc text[] = {{10, 'A', 'C'}, {0, 0, 0}};
    char dst[11];
    EXPECT_EQ(ConvertFields(text, buf, 9, dst, sizeof dst), -1);   // short source
    EXPECT_EQ(ConvertFields(text, buf, 10, dst, 10), -1);          // no room for the NUL
    EXPECT_EQ(ConvertFields(text, "0123456789", 10, dst, sizeof dst), 11);
}

}  // namespace
}  // namespace tarn
