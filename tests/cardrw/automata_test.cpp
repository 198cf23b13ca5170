// Bit matrices and the three automata of the FAC scheme: which buffer bytes each matrix
// reads, where the output goes, and that later steps read earlier outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cardrw/fac_automata.h"

namespace cardrw_test {
namespace {

const unsigned char kIdentity[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

TEST(CardrwBitMatrix, IdentityMapsEveryByteToItself) {
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(cardrw::ApplyBitMatrix(kIdentity, static_cast<unsigned char>(v)), v);
}

TEST(CardrwBitMatrix, RowsGiveParityOfMaskedBits) {
    // Row j = 0xFF: bit 7 - j is the parity of the whole byte; other rows zero.
    unsigned char m[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0x03};
    EXPECT_EQ(cardrw::ApplyBitMatrix(m, 0x01), 0x81);  // one bit set, low two bits odd
    EXPECT_EQ(cardrw::ApplyBitMatrix(m, 0x03), 0x00);
    EXPECT_EQ(cardrw::ApplyBitMatrix(m, 0x07), 0x80);  // three bits odd, low two even
}

using Runner = void (*)(unsigned char*, int, int, int, int, const unsigned char*);

// One step at t = 8 with one identity matrix at `index` and all others zero: the output at
// t - d must be the byte (or AND of two bytes) at the positions the equation names.
struct TapCase {
    const char* automaton;
    Runner run;
    int d, f, count, index;
    int pos_a, pos_b;  // pos_b < 0: a linear tap
};

class CardrwAutomatonTap : public ::testing::TestWithParam<TapCase> {};

TEST_P(CardrwAutomatonTap, ReadsTheNamedPositions) {
    const TapCase& c = GetParam();
    unsigned char buf[12];
    for (int i = 0; i < 12; ++i) buf[i] = static_cast<unsigned char>(0x11 * (i + 1) ^ (i << 5));
    unsigned char want = c.pos_b < 0 ? buf[c.pos_a] : buf[c.pos_a] & buf[c.pos_b];
    std::vector<unsigned char> m(8 * c.count, 0);
    memcpy(&m[8 * c.index], kIdentity, 8);
    const int t = 8;
    c.run(buf, t, 1, c.d, c.f, m.data());
    EXPECT_EQ(buf[t - c.d], want) << c.automaton << " matrix " << c.index;
}

// t = 8. Linear d=2 f=2: M0..M2 read t, t-1, t-2; M3, M4 read t-3, t-4.
// Output-quadratic d=2 f=3: M0..M2 inputs; M3, M4 the pairs (5,4), (4,3); M5..M7 read 5, 4, 3.
// Input-quadratic d=3 f=2: M0, M1 the pairs (7,6), (6,5); M2..M5 read 8..5; M6, M7 read 4, 3.
INSTANTIATE_TEST_SUITE_P(
    CardrwEquations, CardrwAutomatonTap,
    ::testing::Values(
        TapCase{"linear", cardrw::RunLinearAutomaton, 2, 2, 5, 0, 8, -1},
        TapCase{"linear", cardrw::RunLinearAutomaton, 2, 2, 5, 1, 7, -1},
        TapCase{"linear", cardrw::RunLinearAutomaton, 2, 2, 5, 2, 6, -1},
        TapCase{"linear", cardrw::RunLinearAutomaton, 2, 2, 5, 3, 5, -1},
        TapCase{"linear", cardrw::RunLinearAutomaton, 2, 2, 5, 4, 4, -1},
        TapCase{"outquad", cardrw::RunOutputQuadraticAutomaton, 2, 3, 8, 0, 8, -1},
        TapCase{"outquad", cardrw::RunOutputQuadraticAutomaton, 2, 3, 8, 2, 6, -1},
        TapCase{"outquad", cardrw::RunOutputQuadraticAutomaton, 2, 3, 8, 3, 5, 4},
        TapCase{"outquad", cardrw::RunOutputQuadraticAutomaton, 2, 3, 8, 4, 4, 3},
        TapCase{"outquad", cardrw::RunOutputQuadraticAutomaton, 2, 3, 8, 5, 5, -1},
        TapCase{"outquad", cardrw::RunOutputQuadraticAutomaton, 2, 3, 8, 7, 3, -1},
        TapCase{"inquad", cardrw::RunInputQuadraticAutomaton, 3, 2, 8, 0, 7, 6},
        TapCase{"inquad", cardrw::RunInputQuadraticAutomaton, 3, 2, 8, 1, 6, 5},
        TapCase{"inquad", cardrw::RunInputQuadraticAutomaton, 3, 2, 8, 2, 8, -1},
        TapCase{"inquad", cardrw::RunInputQuadraticAutomaton, 3, 2, 8, 5, 5, -1},
        TapCase{"inquad", cardrw::RunInputQuadraticAutomaton, 3, 2, 8, 6, 4, -1},
        TapCase{"inquad", cardrw::RunInputQuadraticAutomaton, 3, 2, 8, 7, 3, -1}));

// With only the first feedback matrix set, each step copies the previous step's output:
// outputs are written in place after the step's reads and feed the next step.
TEST(CardrwAutomaton, LaterStepsReadEarlierOutputs) {
    unsigned char buf[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    std::vector<unsigned char> m(8 * 3, 0);
    memcpy(&m[8 * 2], kIdentity, 8);  // d = 1, f = 1: M2 reads t - 2
    cardrw::RunLinearAutomaton(buf, 2, 5, 1, 1, m.data());
    // Step 0 at t = 2 writes buf[0] at 1; every later step copies it one place on.
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 8),
              (std::vector<unsigned char>{0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x70, 0x80}));
}

}  // namespace
}  // namespace cardrw_test
