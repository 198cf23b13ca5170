// Small PKI helpers on OpenSSL.
#include "tools/provision/pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace tarn::pki {
namespace {

// Adds one X.509v3 extension, built from an OpenSSL config-style string such as
// "critical,CA:TRUE", to the end of the certificate's list. With a null issuer, the certificate
// acts as its own issuer in the context, so a self-signed certificate's key identifiers come from
// its own key. Returns false when the string cannot be turned into an extension or cannot be
// added. The built extension is freed in both cases, because X509_add_ext stores its own copy.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Copies a memory BIO's contents into a string and frees the BIO, so the caller gives up the BIO
// here. A zero or negative length gives an empty string.
std::string FromBio(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n > 0 ? n : 0));
    BIO_free(bio);
    return out;
}

}  // namespace

// EVP_RSA_gen uses the public exponent 65537 and returns nullptr on failure. The caller owns the
// returned key.
EVP_PKEY* NewRsaKey(int bits) { return EVP_RSA_gen(static_cast<unsigned>(bits)); }

// Each step runs only while ok is still true, so the first failure skips every later step, and the
// half-built certificate is freed before nullptr is returned. With a null issuer, the issuer name
// is the certificate's own subject and `key` signs it.
X509* IssueCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    if (!cert) return nullptr;
    // The version value 2 encodes X.509 v3, which the extensions added below need.
    bool ok = X509_set_version(cert, 2) == 1;
    unsigned char serial[32];
    // Clamps the serial length to 1 to 20 bytes. For example 0 gives 1, 16 stays 16, and 32 gives
    // 20, the X.509 limit for serials.
    int n = spec.serial_bytes < 1 ? 1 : spec.serial_bytes > 20 ? 20 : spec.serial_bytes;
    ok = ok && RAND_bytes(serial, n) == 1;
    serial[0] = (serial[0] & 0x7F) | 0x10;  // positive, and exactly n bytes long
    BIGNUM* bn = BN_bin2bn(serial, n, nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Validity is set as offsets in seconds from the current time. The CertSpec defaults start one
    // hour back and end about ten years ahead.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before_offset) &&
         X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after_offset);
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(spec.org.c_str()), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    ok = ok && X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1 &&
         X509_set_pubkey(cert, key) == 1;
    if (spec.ca) {
        ok = ok && AddExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExt(cert, issuer, NID_ext_key_usage, spec.server ? "serverAuth" : "clientAuth");
        if (spec.server) ok = ok && AddExt(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // "hash" derives the subject key identifier from the certificate's public key. An issued
    // certificate also gets an authority key identifier taken from its issuer.
    ok = ok && AddExt(cert, issuer, NID_subject_key_identifier, "hash");
    if (issuer) ok = ok && AddExt(cert, issuer, NID_authority_key_identifier, "keyid:always");
    // Signs with the issuer's key, or with the certificate's own key when it is self-signed.
    // X509_sign returns the signature size, so any value of zero or below is a failure.
    ok = ok && X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

std::string CertDer(X509* cert) {
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer, which must be released with OPENSSL_free.
    int n = i2d_X509(cert, &der);
    if (n <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
}

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        return "";
    }
    return FromBio(bio);
}

std::string RsaPrivateDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);  // an RSA key gives the PKCS#1 RSAPrivateKey form
    if (n <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    // Zeroes the private key's bytes before their buffer is freed.
    OPENSSL_clear_free(der, size_t(n));
    return out;
}

std::string RsaPublicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key, &der);  // RSAPublicKey
    if (n <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
}

std::string PrivatePem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Writes the key unencrypted: no cipher and no passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        return "";
    }
    return FromBio(bio);
}

}  // namespace tarn::pki
