// Bit matrices over bytes and the three finite automata of the FAC public-key scheme.
// Library-internal: the exported FAC functions and the key generator are built on these.
#pragma once

namespace cardrw {

// A bit matrix is 8 bytes m0..m7: bit 7 - j of the result is the parity of (v AND mj).
unsigned char ApplyBitMatrix(const unsigned char* m, unsigned char v);

// Each automaton works in place over `steps` steps from position `start` of `buf`: step s
// at t = start + s computes one byte from the bytes at and before t and writes it at t - d
// after all reads of the step. The buffer holds, just before `start`, d earlier inputs and
// before those the earlier outputs the feedback reads. `m` points to the matrices,
// 8 bytes each, in the order of the equations below.
//
// Linear (d >= 1, f >= 1, d + 1 + f matrices):
//   y = XOR M[r]·buf[t-r] (r = 0..d) ^ XOR M[d+r]·buf[t-d-r] (r = 1..f)
void RunLinearAutomaton(unsigned char* buf, int start, int steps, int d, int f,
                        const unsigned char* m);
// Quadratic in the outputs (d >= 1, f >= 2, d + 2f matrices):
//   y = XOR M[r]·buf[t-r] (r = 0..d)
//     ^ XOR M[d+1+r]·(buf[t-d-1-r] & buf[t-d-2-r]) (r = 0..f-2)
//     ^ XOR M[d+f-1+r]·buf[t-d-r] (r = 1..f)
void RunOutputQuadraticAutomaton(unsigned char* buf, int start, int steps, int d, int f,
                                 const unsigned char* m);
// Quadratic in the inputs (d >= 2, f >= 1, 2d + f matrices):
//   y = XOR M[r]·(buf[t-1-r] & buf[t-2-r]) (r = 0..d-2)
//     ^ XOR M[d-1+r]·buf[t-r] (r = 0..d)
//     ^ XOR M[2d-1+r]·buf[t-d-r] (r = 1..f)
void RunInputQuadraticAutomaton(unsigned char* buf, int start, int steps, int d, int f,
                                const unsigned char* m);

}  // namespace cardrw
