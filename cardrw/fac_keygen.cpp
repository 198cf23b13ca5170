// FAC key pair generation. The public automaton is the composition A∘B of a nonlinear
// automaton B and a linear automaton A; the private key holds their delayed inverses.
//
// Streams are bytes indexed by time; a polynomial matrix X(z) = Σ X_i z^i acts on a stream
// as (X·s)_j = Σ X_i s_{j-i}. With U(u)_j = u_j + U1 u_{j-1} + U2 u_{j-2} + UQ (u_{j-1} & u_{j-2}):
//   B:  w = B'(z)·U(u)              (input memory 7, quadratic pairs up to (j-6, j-7))
//   A:  c + G1 c_{-1} + G2 c_{-2} = A(z)·w   (input memory 5, output feedback 2)
// B' and A are products of five steps S·(Π + zΠ̄) with random invertible S and random
// coordinate projections Π; the steps' delayed inverses (zΠ + Π̄)·S⁻¹ multiply to N(z)
// and M'(z) with N·B' = B'·N = z^5 I and M'·A = A·M' = z^5 I. Hence
//   decryption stage 1 (linear):  z = M'(z)·G(z)·c   gives z_s = w_s   (delay K1 = 5)
//   decryption stage 2 (output-quadratic):  v_s = (N·z)_{s+5} + U-feedback(v) = u_s (delay K2 = 5)
// and signing runs the same two stages forwards, the verifier's public automaton undoing
// them (B'·N = z^5 I, A·M' = z^5 I). The start states are taken from one consistent
// prehistory of each stream, so both round trips hold from the first byte.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cardrw/cardrw.h"
#include "cardrw/cardrw_types.h"
#include "cardrw/fac_automata.h"
#include "cardrw/reader_internal.h"

namespace cardrw {
namespace {

using Mat = std::array<unsigned char, 8>;  // rows m0..m7 as in ApplyBitMatrix
using Poly = std::vector<Mat>;             // coefficient of z^i at index i

Mat Identity() {
    Mat m{};
    for (int j = 0; j < 8; ++j) m[j] = static_cast<unsigned char>(0x80 >> j);
    return m;
}

// (a·b)·v = a·(b·v): row j of the product is the XOR of the rows of b that row j of a selects.
Mat Mul(const Mat& a, const Mat& b) {
    Mat p{};
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k)
            if (a[j] & (0x80 >> k)) p[j] ^= b[k];
    return p;
}

void AddTo(Mat& acc, const Mat& x) {
    for (int j = 0; j < 8; ++j) acc[j] ^= x[j];
}

// Gauss-Jordan over GF(2). False when `a` is singular.
bool Invert(const Mat& a, Mat* inv) {
    Mat m = a, r = Identity();
    for (int col = 0; col < 8; ++col) {
        const unsigned char bit = static_cast<unsigned char>(0x80 >> col);
        int pivot = -1;
        for (int j = col; j < 8; ++j)
            if (m[j] & bit) {
                pivot = j;
                break;
            }
        if (pivot < 0) return false;
        std::swap(m[col], m[pivot]);
        std::swap(r[col], r[pivot]);
        for (int j = 0; j < 8; ++j)
            if (j != col && (m[j] & bit)) {
                m[j] ^= m[col];
                r[j] ^= r[col];
            }
    }
    *inv = r;
    return true;
}

Poly PolyMul(const Poly& a, const Poly& b) {
    Poly p(a.size() + b.size() - 1, Mat{});
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) AddTo(p[i + j], Mul(a[i], b[j]));
    return p;
}

// Key material: SHA-256 blocks over a 32-byte secret from the system's random source,
// the seed text and a counter, so the seed is mixed in but never weakens the randomness.
class KeyRandom {
  public:
    explicit KeyRandom(const char* seed) {
        ok_ = RAND_priv_bytes(secret_, sizeof secret_) == 1;
        if (seed) seed_.assign(seed, strnlen(seed, 32));
    }
    ~KeyRandom() {
        OPENSSL_cleanse(secret_, sizeof secret_);
        OPENSSL_cleanse(block_, sizeof block_);
        if (!seed_.empty()) OPENSSL_cleanse(&seed_[0], seed_.size());
    }
    bool ok() const { return ok_; }
    unsigned char Byte() {
        if (pos_ == sizeof block_) Refill();
        return block_[pos_++];
    }
    Mat AnyMatrix() {
        Mat m;
        for (auto& row : m) row = Byte();
        return m;
    }
    Mat InvertibleMatrix(Mat* inverse) {
        for (;;) {
            Mat m = AnyMatrix();
            if (Invert(m, inverse)) return m;
        }
    }

  private:
    void Refill() {
        std::vector<unsigned char> in(secret_, secret_ + sizeof secret_);
        in.insert(in.end(), seed_.begin(), seed_.end());
        for (int i = 0; i < 8; ++i) in.push_back(static_cast<unsigned char>(counter_ >> (8 * i)));
        ++counter_;
        unsigned int len = 0;
        if (EVP_Digest(in.data(), in.size(), block_, &len, EVP_sha256(), nullptr) != 1) ok_ = false;
        OPENSSL_cleanse(in.data(), in.size());
        pos_ = 0;
    }
    unsigned char secret_[32];
    std::string seed_;
    unsigned char block_[32];
    size_t pos_ = sizeof block_;
    uint64_t counter_ = 0;
    bool ok_;
};

// A linear automaton with delay `steps` and its delayed inverse: forward(z) is a product of
// S_k·(Π_k + zΠ̄_k), inverse(z) of (zΠ_k + Π̄_k)·S_k⁻¹ in reverse order, and
// inverse·forward = forward·inverse = z^steps I.
void DelayPair(KeyRandom& rnd, int steps, Poly* forward, Poly* inverse) {
    Mat s_inv;
    Mat s = rnd.InvertibleMatrix(&s_inv);
    *forward = Poly{s};
    *inverse = Poly{s_inv};
    for (int k = 0; k < steps; ++k) {
        unsigned char sel;
        do sel = rnd.Byte();
        while (sel == 0x00 || sel == 0xFF);  // both halves non-empty: a true delay step
        Mat pi{}, pi_bar{};
        for (int j = 0; j < 8; ++j) {
            const unsigned char bit = static_cast<unsigned char>(0x80 >> j);
            (sel & bit ? pi : pi_bar)[j] = bit;
        }
        Mat t_inv;
        Mat t = rnd.InvertibleMatrix(&t_inv);
        *forward = PolyMul(Poly{t}, PolyMul(Poly{pi, pi_bar}, *forward));
        *inverse = PolyMul(PolyMul(*inverse, Poly{pi_bar, pi}), Poly{t_inv});
    }
}

void PutMatrices(unsigned char*& out, const Poly& p, size_t count) {
    for (size_t i = 0; i < count; ++i, out += 8) {
        if (i < p.size()) memcpy(out, p[i].data(), 8);
        else memset(out, 0, 8);
    }
}

void PutBytes(unsigned char*& out, const unsigned char* src, int n) {
    memcpy(out, src, n);
    out += n;
}

// y = XOR over r of m[r]·s[j - r] for the polynomial m (an FIR step of a stream).
unsigned char ApplyPoly(const Poly& m, const unsigned char* s_at_j) {
    unsigned char y = 0;
    for (size_t r = 0; r < m.size(); ++r) y ^= ApplyBitMatrix(m[r].data(), s_at_j[-static_cast<int>(r)]);
    return y;
}

}  // namespace
}  // namespace cardrw

using namespace cardrw;

namespace {

int MakeKeyPair(const char* seed, int* privlen, unsigned char* privkey, int* publen,
                unsigned char* pubkey) {
    constexpr int H = kFacH, K1 = kFacK1, K2 = kFacK2, K3 = kFacK3, K4 = kFacK4, K5 = kFacK5;
    constexpr int R = K1 + K2, P = K3 + K4, A = K5;
    static_assert(K2 + 2 <= K4 && K1 == K3, "the construction needs these sizes");
    KeyRandom rnd(seed);
    if (!rnd.ok()) return 0;

    // Linear automaton A and its inverse M', output feedback G (public).
    Poly a_fwd, a_inv, b_fwd, b_inv;
    DelayPair(rnd, K1, &a_fwd, &a_inv);
    Poly g{Identity(), rnd.AnyMatrix(), rnd.AnyMatrix()};
    Poly m1 = PolyMul(a_inv, g);  // decryption stage 1: K1 + K5 + 1 input matrices

    // Nonlinear automaton B = B'∘U and the inverse N of B'.
    DelayPair(rnd, K2, &b_fwd, &b_inv);
    const Mat u1 = rnd.AnyMatrix(), u2 = rnd.AnyMatrix();
    Mat uq_inv;
    const Mat uq = rnd.InvertibleMatrix(&uq_inv);
    Poly b_lin = PolyMul(b_fwd, Poly{Identity(), u1, u2});  // degree K4
    Poly b_quad = PolyMul(b_fwd, Poly{uq});                 // degree K4 - 2

    // Public automaton: quadratic, linear and feedback matrices.
    Poly pub_quad = PolyMul(a_fwd, b_quad);  // P - 1 matrices
    Poly pub_lin = PolyMul(a_fwd, b_lin);    // P + 1 matrices

    // Encryption prehistory: inputs u_{-12..-1}, outputs c_{-2..-1}.
    unsigned char u_hist[P], c_hist[A];
    for (auto& b : u_hist) b = rnd.Byte();
    for (auto& b : c_hist) b = rnd.Byte();
    // Signing prehistory: inputs x_{-12..-1}, stage-1 outputs y_{-5..-1} = (M1·x)_j,
    // stage-2 outputs sigma_{-7..-1}.
    unsigned char x_hist[K2 + K1 + K5], y_hist[K2], sig_hist[K4];
    for (auto& b : x_hist) b = rnd.Byte();
    for (int j = 0; j < K2; ++j) {
        const int at = static_cast<int>(sizeof x_hist) - K2 + j;  // x_{j-5}
        y_hist[j] = ApplyPoly(m1, x_hist + at);
    }
    for (auto& b : sig_hist) b = rnd.Byte();
    // Feedback states of stage 1, whose feedback matrices are zero: any bytes will do.
    unsigned char unused1[K3], unused2[K3];
    for (auto& b : unused1) b = rnd.Byte();
    for (auto& b : unused2) b = rnd.Byte();

    // Private key.
    unsigned char* out = privkey;
    const unsigned char sizes[] = {H, K1, K2, K3, K4, K5};
    PutBytes(out, sizes, sizeof sizes);
    PutBytes(out, unused1, K3);                                     // S1 outputs
    PutBytes(out, c_hist, K5);                                      // S1 inputs c_{-2..-1}
    PutBytes(out, unused2, K3);                                     // S2 outputs
    PutBytes(out, x_hist + sizeof x_hist - (K1 + K5), K1 + K5);     // S2 inputs x_{-7..-1}
    PutMatrices(out, m1, K1 + K5 + 1 + K3);                         // M1
    PutBytes(out, u_hist + P - K4, K4);                             // S4 = u_{-7..-1}
    PutBytes(out, sig_hist, K4);                                    // S5 outputs
    PutBytes(out, y_hist, K2);                                      // S5 inputs y_{-5..-1}
    Poly m2 = b_inv;                                                // N: K2 + 1 matrices
    m2.resize(K2 + 1 + K4 - 1 + K4, Mat{});
    m2[K2 + 1] = uq;          // (v_{s-1} & v_{s-2})
    m2[K2 + K4] = u1;         // v_{s-1}
    m2[K2 + K4 + 1] = u2;     // v_{s-2}
    PutMatrices(out, m2, m2.size());
    *privlen = static_cast<int>(out - privkey);

    // Public key.
    out = pubkey;
    const unsigned char head[] = {H, R, P, A};
    PutBytes(out, head, sizeof head);
    PutBytes(out, c_hist, A);                                       // E outputs
    PutBytes(out, u_hist, P);                                       // E inputs
    PutBytes(out, x_hist + sizeof x_hist - A, A);                   // V: verifier outputs
    PutBytes(out, sig_hist + K4 - (P - R), P - R);                  // V: sigma_{-2..-1}
    PutMatrices(out, pub_quad, P - 1);
    PutMatrices(out, pub_lin, P + 1);
    PutMatrices(out, Poly{g[1], g[2]}, A);
    *publen = static_cast<int>(out - pubkey);

    OPENSSL_cleanse(u_hist, sizeof u_hist);
    OPENSSL_cleanse(x_hist, sizeof x_hist);
    OPENSSL_cleanse(y_hist, sizeof y_hist);
    OPENSSL_cleanse(sig_hist, sizeof sig_hist);
    return 1;
}

}  // namespace

extern "C" CARDRW_EXPORT int CreateKey(const char* seed, int* privlen, unsigned char* privkey,
                                       int* publen, unsigned char* pubkey) {
    return Guarded(0, [&] { return MakeKeyPair(seed, privlen, privkey, publen, pubkey); });
}
