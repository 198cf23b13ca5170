// FAC public-key scheme: encryption and verification run the public automaton;
// decryption and signing run the two private automata one after the other.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include "cardrw/cardrw.h"
#include "cardrw/cardrw_types.h"
#include "cardrw/fac_automata.h"

namespace cardrw {
namespace {

// Upper bound for input lengths; computed outputs must stay below it.
constexpr int kMaxLen = 0xFFFF;
// With these bounds, DigestModeValid rejects H = 0 and H = 21 through 64.
constexpr int kDigestMax = 20, kMessageMode = 64;

// Digest length H: 1..20 signs that many digest bytes, above 64 the message itself.
bool DigestModeValid(int h) { return (h >= 1 && h <= kDigestMax) || h > kMessageMode; }

// After the header bytes H, R, P, A come E (A + P start bytes), V (A + P - R bytes used by
// verification) and the matrices at mp. The pointers point into the caller's key.
struct PublicKey {
    int h, r, p, a;
    const unsigned char *e, *v, *mp;
};

bool ParsePublic(const unsigned char* key, PublicKey* k) {
    if (!key) return false;
    k->h = key[0];
    k->r = key[1];
    k->p = key[2];
    k->a = key[3];
    // P >= 2 and A >= 1 meet the input-quadratic automaton's limits as d and f; R <= A + P keeps
    // V's length non-negative.
    if (!DigestModeValid(k->h) || k->p < 2 || k->a < 1 || k->r > k->a + k->p) return false;
    k->e = key + 4;
    k->v = k->e + k->a + k->p;
    k->mp = k->v + (k->a + k->p - k->r);
    return true;
}

// After six size bytes: S1 (K3 + K5), S2 (K3 + K1 + K5), M1 (K1 + K5 + 1 + K3 matrices of 8
// bytes), S4 (K4), S5 (K4 + K2), then M2.
struct PrivateKey {
    int h, k1, k2, k3, k4, k5;
    const unsigned char *s1, *s2, *m1, *s4, *s5, *m2;
};

bool ParsePrivate(const unsigned char* key, PrivateKey* k) {
    if (!key) return false;
    k->h = key[0];
    k->k1 = key[1];
    k->k2 = key[2];
    k->k3 = key[3];
    k->k4 = key[4];
    k->k5 = key[5];
    // Stage 1 is linear with d = K1 + K5 and f = K3; stage 2 is output-quadratic with d = K2 and f
    // = K4. These checks are those automata's minimums.
    if (!DigestModeValid(k->h) || k->k1 + k->k5 < 1 || k->k3 < 1 || k->k2 < 1 || k->k4 < 2)
        return false;
    k->s1 = key + 6;
    k->s2 = k->s1 + k->k3 + k->k5;
    k->m1 = k->s2 + k->k3 + k->k1 + k->k5;
    k->s4 = k->m1 + 8 * (k->k1 + k->k5 + 1 + k->k3);
    k->s5 = k->s4 + k->k4;
    k->m2 = k->s5 + k->k4 + k->k2;
    return true;
}

// Work buffer that is wiped before it is freed: it holds plaintext and key-dependent state.
class WorkBuffer {
  public:
    // Zero-filled; a zero size still asks for one byte. get() is null when allocation fails, and
    // every caller checks for it.
    explicit WorkBuffer(size_t n) : n_(n), p_(static_cast<unsigned char*>(calloc(n ? n : 1, 1))) {}
    ~WorkBuffer() {
        if (p_) OPENSSL_cleanse(p_, n_);
        free(p_);
    }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    unsigned char* get() { return p_; }

  private:
    size_t n_;
    unsigned char* p_;
};

// A count of zero or below succeeds without drawing any bytes.
bool RandomBytes(unsigned char* out, int n) { return n <= 0 || RAND_bytes(out, n) == 1; }

// The part that is signed: the first H digest bytes, or the message itself for H > 64.
// Returns its length; `part` must hold 20 bytes when H <= 64.
int SignedPart(int h, int len, const unsigned char* msg, const unsigned char** part,
               unsigned char* digest) {
    if (h > kMessageMode) {
        *part = msg;
        return len;
    }
    sha(len, msg, h, digest);
    *part = digest;
    return h;
}

}  // namespace
}  // namespace cardrw

using namespace cardrw;

extern "C" CARDRW_EXPORT int FACencrypt(const unsigned char* pubkey, int n,
                                        const unsigned char* plain, unsigned char* cipher) {
    PublicKey k;
    if (!ParsePublic(pubkey, &k) || n < 1 || !plain || !cipher) return kFacFail;
    const int out_len = 1 + n + k.r;
    if (out_len >= kMaxLen) return kFacFail;
    const int start = k.a + k.p;
    WorkBuffer buf(start + out_len);
    unsigned char* w = buf.get();
    if (!w) return kFacFail;
    // Layout: E's A + P history bytes, one random byte, the plaintext, then R random bytes.
    memcpy(w, k.e, start);
    memcpy(w + start + 1, plain, n);
    if (!RandomBytes(w + start, 1) || !RandomBytes(w + start + 1 + n, k.r)) return kFacFail;
    // Step t writes at t - P, so outputs start at index A. For example, with R = 10 a 3-byte
    // plaintext gives 14 cipher bytes.
    RunInputQuadraticAutomaton(w, start, out_len, k.p, k.a, k.mp);
    memcpy(cipher, w + k.a, out_len);
    return out_len;
}

extern "C" CARDRW_EXPORT int FACdecrypt(const unsigned char* privkey, int len,
                                        const unsigned char* cipher, unsigned char* plain) {
    PrivateKey k;
    if (!ParsePrivate(privkey, &k) || !cipher || !plain || len > kMaxLen ||
        len < k.k1 + k.k2 + 1)
        return kFacFail;
    const int c = k.k4 + k.k3 + k.k5;
    WorkBuffer buf(c + len);
    unsigned char* w = buf.get();
    if (!w) return kFacFail;
    // S1 starts at K4, which keeps K4 bytes in front free for S4 in stage 2; the ciphertext
    // follows directly after S1.
    memcpy(w + k.k4, k.s1, k.k3 + k.k5);
    memcpy(w + c, cipher, len);
    // Stage 1 writes its outputs from c - K5 on, over S1's input bytes and ciphertext it has
    // already read.
    RunLinearAutomaton(w, c + k.k1, len - k.k1, k.k1 + k.k5, k.k3, k.m1);
    // S4 goes just before stage 1's outputs, as the output history that stage 2 feeds back.
    memcpy(w + c - k.k5 - k.k4, k.s4, k.k4);
    RunOutputQuadraticAutomaton(w, c - k.k5 + k.k2, len - k.k1 - k.k2, k.k2, k.k4, k.m2);
    const int out_len = len - k.k1 - k.k2 - 1;
    // The first stage-2 output is encryption's random byte and is skipped. So a 14-byte ciphertext
    // with K1 = K2 = 5 yields 3 bytes, and len = K1 + K2 + 1 yields 0.
    if (out_len > 0) memcpy(plain, w + c - k.k5 + 1, out_len);
    return out_len;
}

extern "C" CARDRW_EXPORT int FACsign(const unsigned char* privkey, int len,
                                     const unsigned char* msg, unsigned char* sig) {
    PrivateKey k;
    if (!ParsePrivate(privkey, &k) || len < 1 || len > kMaxLen || !msg || !sig) return kFacFail;
    unsigned char digest[kDigestMax];
    const unsigned char* part;
    // m is H in digest mode and len in message mode.
    const int m = SignedPart(k.h, len, msg, &part, digest);
    const int n = 1 + m + k.k1 + k.k2;
    if (n >= kMaxLen) return kFacFail;
    const int t = k.k2 + k.k4 + k.k3 + k.k1 + k.k5;
    WorkBuffer buf(t + n);
    unsigned char* w = buf.get();
    if (!w) return kFacFail;
    // S2 follows K2 + K4 free bytes, which later receive S5.
    memcpy(w + k.k2 + k.k4, k.s2, k.k3 + k.k1 + k.k5);
    memcpy(w + t + 1, part, m);
    OPENSSL_cleanse(digest, sizeof digest);
    // The signed part is framed like a plaintext: one random byte before it and K1 + K2 random
    // bytes after it.
    if (!RandomBytes(w + t, 1) || !RandomBytes(w + t + 1 + m, k.k1 + k.k2)) return kFacFail;
    RunLinearAutomaton(w, t, n, k.k1 + k.k5, k.k3, k.m1);
    const int y = t - k.k1 - k.k5;
    // S5 overwrites stage 1's leftover history before y, giving stage 2 its output and input
    // prehistory.
    memcpy(w + y - k.k4 - k.k2, k.s5, k.k4 + k.k2);
    RunOutputQuadraticAutomaton(w, y, n, k.k2, k.k4, k.m2);
    // Stage 2's n outputs start at y - K2. With H = 8 and K1 = K2 = 5, a signature is 1 + 8 + 10 =
    // 19 bytes.
    memcpy(sig, w + y - k.k2, n);
    return n;
}

extern "C" CARDRW_EXPORT int FACverify(const unsigned char* pubkey, int len,
                                       const unsigned char* in, unsigned char* inout) {
    PublicKey k;
    if (!ParsePublic(pubkey, &k) || len < 1 || len > kMaxLen || !in || !inout) return kFacFail;
    const int vlen = k.a + k.p - k.r;
    if (k.h <= kMessageMode) {
        // (key, message length, message, signature): the signature's first R + H + 1 bytes.
        unsigned char digest[kDigestMax];
        sha(len, in, k.h, digest);
        const int siglen = k.r + k.h + 1;
        WorkBuffer buf(vlen + siglen);
        unsigned char* w = buf.get();
        if (!w) return kFacFail;
        memcpy(w, k.v, vlen);
        // The first R signature bytes complete the input history just before A + P, so output i
        // comes from signature byte R + i.
        memcpy(w + vlen, inout, siglen);
        // Only H + 1 steps run. Output 0 is the signer's random byte, so the comparison starts at
        // output 1.
        RunInputQuadraticAutomaton(w, k.a + k.p, k.h + 1, k.p, k.a, k.mp);
        // CRYPTO_memcmp takes the same time wherever the bytes differ; a return of 0 means the
        // digest matched.
        return CRYPTO_memcmp(w + k.a + 1, digest, k.h) == 0 ? 0 : kFacFail;
    }
    // (key, signature length, signature, output): recovers the signed message.
    if (len < k.r + 1) return kFacFail;
    WorkBuffer buf(vlen + len);
    unsigned char* w = buf.get();
    if (!w) return kFacFail;
    memcpy(w, k.v, vlen);
    memcpy(w + vlen, in, len);
    RunInputQuadraticAutomaton(w, k.a + k.p, len - k.r, k.p, k.a, k.mp);
    const int out_len = len - k.r - 1;
    // The first output is the random byte and is dropped, so a 19-byte signature with R = 10
    // returns 8 message bytes.
    if (out_len > 0) memcpy(inout, w + k.a + 1, out_len);
    return out_len;
}
