// Bit matrices over bytes and the three finite automata of the FAC public-key scheme.
#include "cardrw/fac_automata.h"

namespace cardrw {

unsigned char ApplyBitMatrix(const unsigned char* m, unsigned char v) {
    unsigned out = 0;
    // Row m[0] gives the top output bit; rows 0x80, 0x40, down to 0x01 return v unchanged.
    for (int j = 0; j < 8; ++j) out = out << 1 | __builtin_parity(v & m[j]);
    return static_cast<unsigned char>(out);
}

void RunLinearAutomaton(unsigned char* buf, int start, int steps, int d, int f,
                        const unsigned char* m) {
    for (int s = 0; s < steps; ++s) {
        const int t = start + s;
        unsigned char y = 0;
        for (int r = 0; r <= d; ++r) y ^= ApplyBitMatrix(m + 8 * r, buf[t - r]);
        for (int r = 1; r <= f; ++r) y ^= ApplyBitMatrix(m + 8 * (d + r), buf[t - d - r]);
        // The output lands at t - d, the oldest input read in this step. The output stream
        // therefore trails the input by d, and later steps read it back there as feedback.
        buf[t - d] = y;
    }
}

void RunOutputQuadraticAutomaton(unsigned char* buf, int start, int steps, int d, int f,
                                 const unsigned char* m) {
    for (int s = 0; s < steps; ++s) {
        const int t = start + s;
        unsigned char y = 0;
        for (int r = 0; r <= d; ++r) y ^= ApplyBitMatrix(m + 8 * r, buf[t - r]);
        for (int r = 0; r <= f - 2; ++r)
            y ^= ApplyBitMatrix(m + 8 * (d + 1 + r), buf[t - d - 1 - r] & buf[t - d - 2 - r]);
        for (int r = 1; r <= f; ++r) y ^= ApplyBitMatrix(m + 8 * (d + f - 1 + r), buf[t - d - r]);
        buf[t - d] = y;
    }
}

void RunInputQuadraticAutomaton(unsigned char* buf, int start, int steps, int d, int f,
                                const unsigned char* m) {
    for (int s = 0; s < steps; ++s) {
        const int t = start + s;
        unsigned char y = 0;
        for (int r = 0; r <= d - 2; ++r)
            y ^= ApplyBitMatrix(m + 8 * r, buf[t - 1 - r] & buf[t - 2 - r]);
        for (int r = 0; r <= d; ++r) y ^= ApplyBitMatrix(m + 8 * (d - 1 + r), buf[t - r]);
        for (int r = 1; r <= f; ++r) y ^= ApplyBitMatrix(m + 8 * (2 * d - 1 + r), buf[t - d - r]);
        buf[t - d] = y;
    }
}

}  // namespace cardrw
