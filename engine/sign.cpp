// Security engine: certificate information records, signatures and their checks.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/engine_internal.h"

namespace pelt {
namespace {

// Files are read and hashed in pieces of 64 KiB.
constexpr size_t kFilePiece = 1 << 16;

// Converts an ASN1 time to UTC seconds through timegm, truncated to the 32 bits the record holds.
// Returns 0 for a missing or unparsable time.
uint32_t Seconds(const ASN1_TIME* t) {
    struct tm tm;
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return uint32_t(timegm(&tm));
}

int FillInfo(const X509* x, unsigned char* info) {
    // The record is zeroed first, so any field that cannot be filled reads as zero.
    memset(info, 0, PELT_CERTINFO_LEN);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn) return FailSsl(kErrCert);
    char* hex = BN_bn2hex(bn);
    // BN_bn2hex gives upper-case hex. snprintf keeps at most 39 characters and a terminating NUL.
    if (hex) snprintf(reinterpret_cast<char*>(info + PELT_CI_SERIAL), PELT_CI_SERIAL_LEN, "%s", hex);
    OPENSSL_free(hex);
    // Example: serial 0x80000001 gives 1. When a serial is longer than 8 bytes, the branch below
    // takes its last 4 bytes instead; for 0x0102030405060708090A that is 0x0708090A.
    uint32_t number = uint32_t(BN_get_word(bn) & 0x7FFFFFFF);
    if (BN_num_bytes(bn) > 8) {  // keep the low 31 bits of a long serial
        unsigned char tail[64];
        int n = BN_bn2bin(bn, tail);
        number = (uint32_t(tail[n - 4]) << 24 | uint32_t(tail[n - 3]) << 16 | uint32_t(tail[n - 2]) << 8 |
                  uint32_t(tail[n - 1])) & 0x7FFFFFFF;
    }
    BN_free(bn);
    memcpy(info + PELT_CI_CERT_NUMBER, &number, 4);

    // The name field is padded with spaces and has no NUL. "abc" becomes "abc" plus five spaces,
    // and "Gateway01" becomes "Gateway0". cn starts zeroed, so a certificate without a common name
    // leaves eight spaces.
    memset(info + PELT_CI_OWNER, ' ', 8);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    memcpy(info + PELT_CI_OWNER, cn, strnlen(cn, 8));

    uint32_t nb = Seconds(X509_get0_notBefore(x)), na = Seconds(X509_get0_notAfter(x));
    memcpy(info + PELT_CI_NOT_BEFORE, &nb, 4);
    memcpy(info + PELT_CI_NOT_AFTER, &na, 4);

    // The signer's public key travels in the record (RSA-1024: modulus split in two).
    EVP_PKEY* pk = X509_get0_pubkey(x);
    BIGNUM *n = nullptr, *e = nullptr;
    // Any RSA key records its bit count. The modulus and exponent are stored only for a 128-byte
    // modulus with an exponent of at most 4 bytes; 65537 is stored as 00 01 00 01. Other keys
    // leave those fields zero.
    if (pk && EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
        uint32_t bits = uint32_t(BN_num_bits(n));
        memcpy(info + PELT_CI_KEY_BITS, &bits, 4);
        unsigned char mod[128];
        if (BN_num_bytes(n) == 128 && BN_bn2binpad(n, mod, 128) == 128 && BN_num_bytes(e) <= 4) {
            memcpy(info + PELT_CI_MODULUS_A, mod, 80);
            memcpy(info + PELT_CI_MODULUS_B, mod + 80, 48);
            BN_bn2binpad(e, info + PELT_CI_EXPONENT, 4);
        }
    }
    BN_free(n);
    BN_free(e);
    // Clears errors queued when the key is not RSA. The record still counts as filled.
    ERR_clear_error();
    return 1;
}

// Rebuilds the public key held in a certificate information record.
EVP_PKEY* InfoKey(const unsigned char* info) {
    uint32_t bits;
    memcpy(&bits, info + PELT_CI_KEY_BITS, 4);
    // Only records that state 1024 bits give a key. Verify turns a null key into kErrCert.
    if (bits != 1024) return nullptr;
    unsigned char mod[128];
    memcpy(mod, info + PELT_CI_MODULUS_A, 80);
    memcpy(mod + 80, info + PELT_CI_MODULUS_B, 48);
    BIGNUM* n = BN_bin2bn(mod, 128, nullptr);
    BIGNUM* e = BN_bin2bn(info + PELT_CI_EXPONENT, 4, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* pk = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Each step runs only if the one before it succeeded. Any failure leaves pk null, and every
    // temporary is freed on every path.
    if (n && e && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
        EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    BN_free(n);
    BN_free(e);
    return pk;
}

// Feeds data or a file to a digest-sign or digest-verify context.
typedef int (*UpdateFn)(EVP_MD_CTX*, const void*, size_t);
bool FeedFile(EVP_MD_CTX* ctx, const char* file, UpdateFn update) {
    FILE* f = fopen(file, "rb");
    if (!f) return false;
    // On the heap: a thread-local array would be laid out (and zeroed) in every
    // thread of the process that loads the engine, whether it signs files or not.
    std::vector<unsigned char> piece(kFilePiece);
    unsigned char* const buf = piece.data();
    bool ok = true;
    size_t n;
    while (ok && (n = fread(buf, 1, piece.size(), f)) > 0) ok = update(ctx, buf, n) == 1;
    // A read error counts as failure even when every update succeeded.
    ok = ok && !ferror(f);
    fclose(f);
    return ok;
}

int Sign(void* key, const unsigned char* data, int len, const char* file, unsigned char* sig, int* siglen) {
    auto* pk = static_cast<EVP_PKEY*>(key);
    if (!pk || !sig || !siglen) return Fail(kErrArgument);
    // Example: an RSA-1024 key needs 128 bytes. Capacity is checked before any work, and *siglen
    // is left unchanged on every failure.
    size_t need = size_t(EVP_PKEY_get_size(pk));
    if (*siglen < int(need)) return Fail(kErrCapacity);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t out = need;
    // The hash is always SHA-256. The padding is whatever the key's defaults give.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pk) == 1;
    if (ok) ok = file ? FeedFile(ctx, file, EVP_DigestSignUpdate) : EVP_DigestSignUpdate(ctx, data, size_t(len)) == 1;
    ok = ok && EVP_DigestSignFinal(ctx, sig, &out) == 1;
    EVP_MD_CTX_free(ctx);
    // An OpenSSL error on the queue takes precedence. Otherwise a file signature reports kErrFile
    // and a data signature reports kErrKey.
    if (!ok) return FailSsl(file ? kErrFile : kErrKey);
    *siglen = int(out);
    return 1;
}

int Verify(const unsigned char* info, const unsigned char* data, int len, const char* file,
           const unsigned char* sig, int siglen, int* result) {
    // Cleared first, so *result reads 0 on every failure. The pointer is optional.
    if (result) *result = 0;
    if (!info || !sig || siglen <= 0) return Fail(kErrArgument);
    EVP_PKEY* pk = InfoKey(info);
    if (!pk) return Fail(kErrCert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk) == 1;
    if (ok) ok = file ? FeedFile(ctx, file, EVP_DigestVerifyUpdate) : EVP_DigestVerifyUpdate(ctx, data, size_t(len)) == 1;
    ok = ok && EVP_DigestVerifyFinal(ctx, sig, size_t(siglen)) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    // A bad signature, a read error and an OpenSSL failure all report kErrVerify, and the OpenSSL
    // queue is cleared.
    if (!ok) {
        ERR_clear_error();
        return Fail(kErrVerify);
    }
    if (result) *result = 1;
    return 1;
}

}  // namespace
}  // namespace pelt

using pelt::Fail;

// The flag is ignored. The certificate is read as DER, then as PEM, and freed once the record is
// filled.
extern "C" int PELT_GetCertInfo(const char* path, int, unsigned char* info) {
    if (!path || !info) return Fail(pelt::kErrArgument);
    FILE* f = fopen(path, "rb");
    if (!f) return Fail(pelt::kErrFile);
    X509* x = d2i_X509_fp(f, nullptr);
    if (!x) {
        rewind(f);
        x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    }
    fclose(f);
    if (!x) return pelt::FailSsl(pelt::kErrCert);
    int rc = pelt::FillInfo(x, info);
    X509_free(x);
    return rc;
}

extern "C" int PELT_GetCertInfoEx(const X509* cert, unsigned char* info) {
    // Borrows cert and does not free it.
    if (!cert || !info) return Fail(pelt::kErrArgument);
    return pelt::FillInfo(cert, info);
}

extern "C" int PELT_Sign(int alg, void* key, const unsigned char* data, int len, unsigned char* sig, int* siglen) {
    // Only algorithm 256 is accepted. Null data with length 0 signs the empty message.
    if (alg != PELT_SIGN_ALG || len < 0 || (!data && len > 0)) return Fail(pelt::kErrArgument);
    return pelt::Sign(key, data, len, nullptr, sig, siglen);
}

extern "C" int PELT_SignFile(int alg, void* key, const char* file, unsigned char* sig, int* siglen) {
    // The file must be named. It is read in pieces while it is signed.
    if (alg != PELT_SIGN_ALG || !file) return Fail(pelt::kErrArgument);
    return pelt::Sign(key, nullptr, 0, file, sig, siglen);
}

extern "C" int PELT_Verify(int alg, const unsigned char* certinfo, const unsigned char* data, int len,
                           const unsigned char* sig, int siglen, int* result) {
    // Only algorithm 1024 is accepted. Null data with length 0 verifies the empty message.
    if (alg != PELT_VERIFY_ALG || len < 0 || (!data && len > 0)) return Fail(pelt::kErrArgument);
    return pelt::Verify(certinfo, data, len, nullptr, sig, siglen, result);
}

extern "C" int PELT_VerifyFile(int alg, const unsigned char* certinfo, const char* file, const unsigned char* sig,
                               int siglen, int* result) {
    // The file is hashed in pieces, as for signing.
    if (alg != PELT_VERIFY_ALG || !file) return Fail(pelt::kErrArgument);
    return pelt::Verify(certinfo, nullptr, 0, file, sig, siglen, result);
}
